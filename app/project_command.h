#pragma once
// The project commands, run by the same program without a window:
//   velmora-update-server [--data-dir DIR] project list [--json]
//   ... project show NAME | add NAME [...] | set NAME [...] | remove NAME
// They work on the same database file as the window and the server, through
// ProjectEditor, holding the TableLock for the length of a change. Names and
// texts come in as UTF-8 and are stored as GBK; output is UTF-8.
#include <ostream>
#include <string>
#include <vector>

namespace velmora {

// True when argv[1..] asks for a project command (the first argument that
// is neither an option nor an option's value is "project").
bool isProjectCommand(const std::vector<std::string>& args);

// Runs it; the exit code: 0 done, 1 refused or failed with the table
// unchanged, 2 wrong usage.
int runProjectCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace velmora
