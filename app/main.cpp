// The program. Without arguments it opens the window (when built with one);
// with --headless it runs the server alone and never touches Qt:
//   velmora-update-server --headless [--port N] [--data-dir DIR] ...
// or one project command:
//   velmora-update-server [--data-dir DIR] project list|show|add|set|remove ...
#include <iostream>
#include <string>
#include <vector>

#include "app/headless.h"
#include "app/project_command.h"
#include "app/stop_signals.h"
#if VELMORA_HAS_WINDOW
#include "app/window/run_window.h"
#endif

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
#if VELMORA_HAS_WINDOW
    if (args.empty()) return velmora::runWindow(argc, argv);
#endif
    // A command keeps the default signal actions: Ctrl-C ends it even while
    // it waits for another command's change.
    if (velmora::isProjectCommand(args)) return velmora::runProjectCommand(args, std::cout, std::cerr);
    // Before any thread exists, so every engine thread inherits the mask.
    velmora::StopSignals signals;
    return velmora::runHeadless(args, [&signals] { return signals.wait(); }, std::cout, std::cerr);
}
