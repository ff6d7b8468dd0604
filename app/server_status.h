#pragma once
// Texts of the server tab that come from the start: the running state, the
// start time as "启动时间:YYYY-MM-DD hh:mm:ss" and the running time (whole
// minutes in the first hour, whole hours after).
// Pure functions; the window writes the results into its boxes.
#include <cstdint>
#include <ctime>
#include <string>

#include "net/tcp_server.h"
#include "platform/text.h"

namespace velmora {

// "编辑框_服务器_状态" while the server runs: "运行状态:服务运行,监听 " and
// the address and port the listening socket is bound to (GBK).
Text runningStateText(const std::string& address, int port);
// "运行状态:服务关闭" (GBK): the form's text, and the text after a stop.
const Text& stoppedStateText();

// "启动时间:" followed by the date (GBK). Each number is brought to its width
// (4 for the year, 2 for the rest): padded on the left with "0", or cut to
// its rightmost digits when longer.
Text startTimeText(const std::tm& start);

// Whole hours from `start` to `now` (elapsed time truncated); 0 before any
// start (start 0) or when the clock went back.
long runningHours(std::time_t start, std::time_t now);

// "运行时间:" + runningHours + "小时" (GBK); in the first hour of a run the
// whole minutes instead ("运行时间:12分钟"), so that a fresh start does not
// read as nothing.
Text runningTimeText(std::time_t start, std::time_t now);

// The four boxes that a status refresh writes (GBK).
struct ServerStatusTexts {
    Text idleSlots;       // "监听总数:" + idle slot count
    Text connectedSlots;  // "连接总数:" + connected slot count
    Text online;          // "在线总数:" + live connections
    Text runningTime;     // runningTimeText(start, now)
};

// Reads the engine's two counters of `server` (under the engine's own lock,
// so any thread may call it; the caller passes its own copy of the server
// object and of the values that the window thread owns).
ServerStatusTexts serverStatusTexts(TcpServer server, int32_t online, std::time_t start, std::time_t now);

}  // namespace velmora
