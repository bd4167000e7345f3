// Calendar periods: hand-checked dates and a day-by-day walk across leap
// years, centuries and the years before 1970.
#include <gtest/gtest.h>

#include <cstdint>

#include "Calendar.h"

namespace {

using Calendar::Unit;

TEST(Calendar, KnownDates) {
    struct DateCase {
        std::int64_t day;
        std::int64_t year;
        int month;
        int mday;
    };
    const DateCase cases[] = {
        {0, 1970, 1, 1},      {-1, 1969, 12, 31},   {59, 1970, 3, 1},
        {11016, 2000, 2, 29}, {19813, 2024, 3, 31}, {-25508, 1900, 3, 1},
        {-719468, 0, 3, 1},   {-719469, 0, 2, 29},  {2932896, 9999, 12, 31},
    };
    for (const DateCase& c : cases) {
        const Calendar::Civil got = Calendar::FromDays(c.day);
        EXPECT_EQ(got.year, c.year) << "day " << c.day;
        EXPECT_EQ(got.month, c.month) << "day " << c.day;
        EXPECT_EQ(got.day, c.mday) << "day " << c.day;
    }
    // 2024-03-31 is month 650 (54 years and 2 months after January 1970),
    // quarter 216, year 54; 1969-12-31 is month, quarter and year -1.
    EXPECT_EQ(Calendar::Period(19813, Unit::kMonth), 650);
    EXPECT_EQ(Calendar::Period(19813, Unit::kQuarter), 216);
    EXPECT_EQ(Calendar::Period(19813, Unit::kYear), 54);
    for (Unit u : {Unit::kMonth, Unit::kQuarter, Unit::kYear})
        EXPECT_EQ(Calendar::Period(-1, u), -1);
    // Weeks run Monday to Sunday: 1969-12-29 (a Monday) to 1970-01-04.
    EXPECT_EQ(Calendar::Period(-4, Unit::kWeek), -1);
    EXPECT_EQ(Calendar::Period(-3, Unit::kWeek), 0);
    EXPECT_EQ(Calendar::Period(3, Unit::kWeek), 0);
    EXPECT_EQ(Calendar::Period(4, Unit::kWeek), 1);
    EXPECT_EQ(Calendar::Period(-7, Unit::kDay), -7);
}

TEST(Calendar, DayByDayDatesAdvanceByOneAndPeriodsNeverSkip) {
    // From 1600-03-01 on, through centuries that are and are not leap years.
    std::int64_t year = 1600;
    int month = 3;
    int mday = 1;
    const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    std::int64_t last[] = {0, 0, 0, 0, 0};
    for (std::int64_t day = -135080; day <= 40000; ++day) {
        const Calendar::Civil c = Calendar::FromDays(day);
        ASSERT_EQ(c.year, year) << "day " << day;
        ASSERT_EQ(c.month, month) << "day " << day;
        ASSERT_EQ(c.day, mday) << "day " << day;
        const Unit units[] = {Unit::kDay, Unit::kWeek, Unit::kMonth, Unit::kQuarter, Unit::kYear};
        for (int u = 0; u < 5; ++u) {
            const std::int64_t p = Calendar::Period(day, units[u]);
            if (day > -135080) {
                ASSERT_TRUE(p == last[u] || p == last[u] + 1) << "day " << day;
            }
            last[u] = p;
        }
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        const int length = month == 2 && leap ? 29 : lengths[month - 1];
        if (++mday > length) {
            mday = 1;
            if (++month > 12) {
                month = 1;
                ++year;
            }
        }
    }
    // The extremes the callers allow stay exact and ordered.
    EXPECT_LT(Calendar::Period(-Calendar::kMaxDay, Unit::kMonth),
              Calendar::Period(-Calendar::kMaxDay + 31, Unit::kMonth));
    EXPECT_EQ(Calendar::Period(Calendar::kMaxDay, Unit::kYear),
              Calendar::FromDays(Calendar::kMaxDay).year - 1970);
}

}  // namespace
