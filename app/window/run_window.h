#pragma once
// The program with its window: creates the application's objects, shows the
// main window and runs its event loop until the window closes.
namespace velmora {

// Returns the exit code. When the server still runs as the window closes,
// the process ends at once after the window has saved the table and the
// settings (the server is not stopped first).
int runWindow(int argc, char** argv);

}  // namespace velmora
