// The start-time and running-time texts of the server tab.
#include <gtest/gtest.h>

#include "app/server_status.h"
#include "platform/text_codec.h"

namespace velmora {
namespace {

// Builds a std::tm from plain calendar values. tm_year counts from 1900 and tm_mon from 0, so
// at(2024, 3, 5, ...) gives tm_year 124 and tm_mon 2; the other fields stay zero.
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
    // The year is shown four digits wide: 812 is padded to 0812, and 12345 keeps only its
    // rightmost four digits, 2345.
    const std::vector<Case> cases = {
        {at(2024, 3, 5, 9, 5, 3), "启动时间:2024-03-05 09:05:03"},
        {at(1999, 12, 31, 23, 59, 59), "启动时间:1999-12-31 23:59:59"},
        {at(812, 1, 1, 0, 0, 0), "启动时间:0812-01-01 00:00:00"},
        {at(12345, 1, 1, 0, 0, 0), "启动时间:2345-01-01 00:00:00"},  // rightmost digits kept
    };
    for (const Case& c : cases) EXPECT_EQ(gbkToUtf8(startTimeText(c.time)), c.want);
}

TEST(ServerStatus, RunningTimeCountsMinutesInTheFirstHourThenWholeHours) {
    // Any nonzero epoch second works here; a start of 0 stands for a server that never started.
    const std::time_t start = 1'700'000'000;
    // Under an hour the text counts whole minutes, cut down: 12 min 30 s shows 12 and 3599 s shows
    // 59. From 3600 s it counts whole hours, so 90 min shows 1. A zero start or a clock that went
    // back gives the 0-hour text.
    const struct {
        std::time_t start, now;
        const char* want;
    } cases[] = {
        {start, start, "运行时间:0分钟"},
        {start, start + 59, "运行时间:0分钟"},
        {start, start + 12 * 60 + 30, "运行时间:12分钟"},
        {start, start + 3599, "运行时间:59分钟"},
        {start, start + 3600, "运行时间:1小时"},
        {start, start + 90 * 60, "运行时间:1小时"},
        {start, start + 26 * 3600, "运行时间:26小时"},
        {0, start, "运行时间:0小时"},            // never started: the form's text
        {start, start - 10, "运行时间:0小时"},   // the clock went back
    };
    // Streaming now minus start names the failing case.
    for (const auto& c : cases) EXPECT_EQ(gbkToUtf8(runningTimeText(c.start, c.now)), c.want) << c.now - c.start;
    // runningHours also cuts down: 3599 s is 0 hours and 7200 s is 2.
    EXPECT_EQ(runningHours(start, start + 3599), 0);
    EXPECT_EQ(runningHours(start, start + 7200), 2);
    EXPECT_EQ(runningHours(0, start), 0);          // never started
    EXPECT_EQ(runningHours(start, start - 10), 0); // clock went back
}

}  // namespace
}  // namespace velmora
