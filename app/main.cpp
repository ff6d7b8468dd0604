// The program. Until the window exists it runs the server headless:
//   velmora-update-server --headless [--port N]
#include <iostream>
#include <string>
#include <vector>

#include "app/headless.h"
#include "app/stop_signals.h"

int main(int argc, char** argv) {
    // Before any thread exists, so every engine thread inherits the mask.
    velmora::StopSignals stopSignals;
    std::vector<std::string> args(argv + 1, argv + argc);
    return velmora::runHeadless(args, [&stopSignals] { stopSignals.wait(); }, std::cout, std::cerr);
}
