#pragma once
// Logger: daily log files below the log folder ("c:\log\<name>\2024-03-05.txt").
// Constructing one prepares the log folder and its marker file.
//
// A log line is a local time stamp ("2024/3/5 9:7:3 45": year/month/day
// hour:minute:second milliseconds, no leading zeros), ":  ", the text and
// CR LF. Opening a file writes the start line " -- 启动软件 -- "; closing it
// writes the stop line " -- 关闭软件 -- " followed by two empty lines.
//
// Owns the open log file. Not thread-safe: one thread uses a Logger.
#include <ctime>
#include <functional>

#include "platform/text.h"
#include "platform/unique_fd.h"

namespace velmora {

struct LocalTimestamp {
    std::tm time{};  // local calendar time, to the second
    int millis = 0;  // 0..999
};

// The local clock with milliseconds; tests hand the Logger a fixed one.
using LocalClock = std::function<LocalTimestamp()>;
LocalTimestamp localNowWithMillis();

Text logDateText(const std::tm& time);       // "2024-03-05"
Text logTimestamp(const LocalTimestamp& at); // "2024/3/5 9:7:3 45"

class Logger {
public:
    // An empty clock means the local clock.
    explicit Logger(LocalClock clock = localNowWithMillis);
    ~Logger();  // close()
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Opens today's file of the log `logName`: in `*folder` when that is
    // given and not empty, else in kLogRoot + logName + "\"; inside the
    // optional subfolder; named by today's date + ".txt". Creates the folders
    // (one level each) and the file when missing. On success `*folder`
    // receives the file's path. Paths are GBK in Windows form.
    bool open(const Text& logName, Text* folder = nullptr, const Text& subfolder = {});

    // Appends one log line to the open file; false without one or when the
    // write fails.
    bool writeLine(const Text& text);

    // Closes the current file (with its stop line), then opens `path` for
    // appending, creating it when missing, and writes the start line. The
    // file is opened through its folder's descriptor and never through a
    // link; anything but a regular file is refused (false).
    bool openFile(const Text& path);

    // Writes the stop line and closes the file; without an open file it
    // does nothing.
    void close();

    bool isOpen() const { return fd_ >= 0; }
    // The file opened last (still its name after close).
    const Text& logPath() const { return logPath_; }
    const Text& dateText() const { return dateText_; }

private:
    // Closes the current file and takes `fd` (the file `path`) in its place
    // with the start line; false, changing nothing, when `fd` is invalid.
    bool adopt(UniqueFd fd, const Text& path);

    LocalClock clock_;
    Text logPath_;
    Text dateText_;
    int fd_ = -1;  // the open log file; -1 when closed
};

}  // namespace velmora
