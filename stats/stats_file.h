#pragma once
// The statistics file: the counts kept across restarts, in a small file of
// their own beside the project table (the table's file and format are not
// touched). Written whole and atomically: a temporary file in the same
// folder (mode 0600, locked while it is written), fsync, rename over the old
// one, fsync of the folder. The folder is opened as platform/file_beside.h
// says and every name in it relative to it: no link is followed, nothing but
// a regular file is read, a FIFO is never waited on.
//
// Format (version 1): ASCII text, lines ended by LF, fields by one space.
//
//   line                                   meaning
//   velmora-update-stats 1                 first line: the format and its version
//   total                                  starts the section of all days together
//   day YYYY-MM-DD                         starts the section of one local date;
//                                          dates rise from one section to the next
//   u N                                    queries naming no project (once per section)
//   p NAME SFGX ZXBBH GXDZ GXWJ BYTES UK   one project: answered queries per key, body
//                                          bytes of its gxwj answers, unknown keys
//   f NAME C200 C206 C304 BYTES DONE       one public file: answers by status, body
//                                          bytes, downloads that reached the file's end
//   end CRC                                last line: CRC-32 (zlib's) of every byte
//                                          before it, 8 lower-case hex digits
//
// NAME is the name's bytes (a project's GBK name, a file's path below the
// public folder), each byte outside "!".."~" and each "%" written as "%XX"
// (upper-case hex); an empty name is "%" alone. N and the counts are
// unsigned decimal numbers below 2^64 without leading zeros. Each section
// names a project or file at most once, and "total" comes first. The file
// holds at most 64 MiB, a line at most 64 KiB. A file that breaks any of this, also one cut short
// (no end line) or with a changed byte (CRC), is not read at all.
//
// Worked example: project 测试 (GBK B2 E2 CA D4) asked 3 times for sfgx and
// once for gxwj (1000 bytes) on 2024-03-05, plus one query for a project
// that does not exist:
//
//   velmora-update-stats 1
//   total
//   u 1
//   p %B2%E2%CA%D4 3 0 0 1 1000 0
//   day 2024-03-05
//   u 1
//   p %B2%E2%CA%D4 3 0 0 1 1000 0
//   end 6214188b
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/fs_path.h"
#include "stats/stats_history.h"

namespace velmora {

// The statistics file in the folder of `tableFile`.
FsPath statsFileBeside(const FsPath& tableFile);

// Which names a read keeps. Records of the others are read (the file must
// be sound all the same) and dropped, so that reading costs the counts kept,
// not what the file holds: give the table's projects and the public
// folder's files. An empty test keeps every name; kOtherFiles is always kept.
struct StatsNameFilter {
    std::function<bool(std::string_view)> project;
    std::function<bool(std::string_view)> file;

    bool keepsProject(std::string_view name) const { return !project || project(name); }
    bool keepsFile(std::string_view name) const { return name == kOtherFiles || !file || file(name); }
};

// The file's bytes for `history`.
std::string encodeStatsFile(const StatsHistory& history);
// Reads the bytes of a file; false with `why` (and `out` unspecified) when
// they break the format.
bool decodeStatsFile(std::string_view bytes, StatsHistory& out, std::string* why,
                     const StatsNameFilter& keep = {});

enum class StatsFileState {
    Loaded,    // read whole
    Missing,   // no file yet: counting starts from zero
    Unusable,  // present but not a statistics file (damaged, foreign, not a regular file, unreadable)
};

struct StatsFileRead {
    StatsFileState state = StatsFileState::Missing;
    StatsHistory history;  // when Loaded
    uint64_t dropped = 0;  // records the filter dropped, when Loaded
    std::string why;       // when Unusable
};

// Reads the file and changes nothing (for readers beside the server, such
// as a command that prints the counts).
StatsFileRead readStatsFile(const FsPath& file, const StatsNameFilter& keep = {});

struct StatsFileOpen {
    StatsHistory history;  // what there was to continue (empty unless loaded)
    // For the log when the file could not be used: what was wrong, and where
    // it was set aside (or that it could not be); or how many records the
    // filter dropped. Empty otherwise.
    std::string message;
    FsPath setAsideAs;     // the file's new name when it was set aside
};

// The server's start: reads the file; one that cannot be used is renamed
// to FILE.damaged-YYYYMMDD-HHMMSS (local time; "-2", "-3", ... when taken)
// so that the next save does not overwrite it, and counting starts afresh.
// Never a reason not to start.
StatsFileOpen openStatsFile(const FsPath& file, const StatsNameFilter& keep = {});

// Replaces the file with `history`, atomically; false with `why`.
bool writeStatsFile(const FsPath& file, const StatsHistory& history, std::string* why);

// Removes the temporary files ("FILE.tmp-...") that saves ended by a crash
// left; the temporary file of a save under way, in any process, is locked
// and stays. Returns how many were removed.
int removeStatsLeftovers(const FsPath& file);

}  // namespace velmora
