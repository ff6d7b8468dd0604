// The start-time and running-time texts of the server tab.
#include <gtest/gtest.h>

#include "app/server_status.h"
#include "platform/text_codec.h"

namespace velmora {
namespace {

std::tm at(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

TEST(ServerStatus, StartTimeIsPaddedOrCutToItsWidth) {
    struct Case {
        std::tm time;
        std::string want;
    };
    const std::vector<Case> cases = {
        {at(2024, 3, 5, 9, 5, 3), "启动时间:2024-03-05 09:05:03"},
        {at(1999, 12, 31, 23, 59, 59), "启动时间:1999-12-31 23:59:59"},
        {at(812, 1, 1, 0, 0, 0), "启动时间:0812-01-01 00:00:00"},
        {at(12345, 1, 1, 0, 0, 0), "启动时间:2345-01-01 00:00:00"},  // rightmost digits kept
    };
    for (const Case& c : cases) EXPECT_EQ(gbkToUtf8(startTimeText(c.time)), c.want);
}

TEST(ServerStatus, RunningTimeCountsWholeHours) {
    const std::time_t start = 1'700'000'000;
    EXPECT_EQ(gbkToUtf8(runningTimeText(start, start + 90 * 60)), "运行时间:1小时");
    EXPECT_EQ(runningHours(start, start + 3599), 0);
    EXPECT_EQ(runningHours(start, start + 7200), 2);
    EXPECT_EQ(runningHours(0, start), 0);          // never started
    EXPECT_EQ(runningHours(start, start - 10), 0); // clock went back
}

}  // namespace
}  // namespace velmora
