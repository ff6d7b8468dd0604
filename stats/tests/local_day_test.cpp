// Day numbers and their dates, and the local day against the C library's.
#include "stats/local_day.h"

#include <gtest/gtest.h>

#include <ctime>

namespace velmora {
namespace {

TEST(LocalDay, DatesAndDayNumbers) {
    struct Case {
        const char* text;
        DayNumber day;
    };
    const Case cases[] = {
        {"1970-01-01", 0},     {"1969-12-31", -1},    {"2000-02-29", 11016},
        {"2000-03-01", 11017}, {"2024-03-05", 19787}, {"2100-03-01", 47541},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseDayText(c.text), c.day);
        EXPECT_EQ(dayText(c.day), c.text);
    }
    // Every day of four centuries goes there and back.
    for (DayNumber d = -146097; d < 146097; ++d) {
        const CalendarDate date = dateFromDay(d);
        ASSERT_EQ(dayFromDate(date.year, date.month, date.day), d);
    }
}

TEST(LocalDay, TextsThatNameNoDate) {
    for (const char* bad : {"", "2024-3-5", "2024-02-30", "2023-02-29", "2024-13-01", "2024-00-10", "2024-01-00",
                            "2024/01/01", "20240101xx", "2024-01-1a", " 2024-01-01"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseDayText(bad).has_value());
    }
}

TEST(LocalDay, TodayIsTheLocalDate) {
    // Around the call, so a midnight in between cannot fail it.
    auto libc = [] {
        const time_t now = std::time(nullptr);
        std::tm local{};
        ::localtime_r(&now, &local);
        return dayFromDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    };
    const DayNumber before = libc();
    const DayNumber today = localToday();
    const DayNumber after = libc();
    EXPECT_TRUE(today == before || today == after) << today << " " << before << " " << after;
}

}  // namespace
}  // namespace velmora
