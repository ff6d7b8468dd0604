// Fuzz target: arbitrary words (the input split at NUL bytes) as the
// program's arguments: the choice between a project command and the
// headless server, the headless options, and the project command itself,
// run on a data folder that cannot exist (under /proc), so that whatever the
// words say, nothing is written anywhere. Options naming another data or
// public folder are dropped for the same reason.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "app/headless_args.h"
#include "app/project_command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args = {"--data-dir", "/proc/velmora-fuzz/none"};
    std::string word;
    for (size_t i = 0; i <= size; ++i) {
        if (i < size && data[i] != 0) {
            word.push_back(static_cast<char>(data[i]));
            continue;
        }
        if (word.rfind("--data-dir", 0) != 0 && word.rfind("--public-dir", 0) != 0 && word.rfind("--file", 0) != 0) {
            args.push_back(word);
        }
        word.clear();
        if (args.size() > 64) break;
    }
    std::string error;
    velmora::parseHeadlessArgs(args, &error);
    if (velmora::isProjectCommand(args)) {
        std::ostringstream out;
        std::ostringstream err;
        const int code = velmora::runProjectCommand(args, out, err);
        if (code < 0 || code > 2) __builtin_trap();
    }
    return 0;
}
