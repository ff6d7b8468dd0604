#pragma once
// Texts of the server tab that come from the start: the start time as
// "启动时间:YYYY-MM-DD hh:mm:ss" and the running time in whole hours.
// Pure functions; the window writes the results into its boxes.
#include <ctime>

#include "platform/text.h"

namespace velmora {

// "启动时间:" followed by the date (GBK). Each number is brought to its width
// (4 for the year, 2 for the rest): padded on the left with "0", or cut to
// its rightmost digits when longer.
Text startTimeText(const std::tm& start);

// Whole hours from `start` to `now` (elapsed time truncated); 0 before any
// start (start 0) or when the clock went back.
long runningHours(std::time_t start, std::time_t now);

// "运行时间:" + runningHours + "小时" (GBK).
Text runningTimeText(std::time_t start, std::time_t now);

}  // namespace velmora
