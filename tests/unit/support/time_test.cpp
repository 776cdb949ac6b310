/*
 * Checks the conversions between day counts from 1970-01-01 and calendar dates against
 * std::chrono, then against fixed values at edges chosen by hand.
 */
#include "support/time.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using qm::support::civil_from_days;
using qm::support::CivilDate;
using qm::support::days_from_civil;
using qm::support::days_in_month;
using qm::support::floor_div;

// Checked against the standard library's own calendar over a wide span, both ways.
TEST(Time, CivilDaysAgreeWithChrono) {
  using namespace std::chrono;
  // About 2190 years each way, so the span takes in negative years, and the step of 97 days lands
  // on varied months and days.
  for (std::int64_t z = -800'000; z <= 800'000; z += 97) {
    const year_month_day ymd{sys_days{days{z}}};
    const CivilDate date{int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day())};
    ASSERT_EQ(civil_from_days(z), date) << z;
    ASSERT_EQ(days_from_civil(date.year, date.month, date.day), z) << z;
  }
}

TEST(Time, EdgesOfTheCalendar) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(civil_from_days(-1), (CivilDate{1969, 12, 31}));
  // These years lie beyond what std::chrono::year can hold, so here the two conversions check each
  // other.
  EXPECT_EQ(civil_from_days(days_from_civil(-262143, 1, 1)), (CivilDate{-262143, 1, 1}));
  EXPECT_EQ(civil_from_days(days_from_civil(262142, 12, 31)), (CivilDate{262142, 12, 31}));
  EXPECT_EQ(days_in_month(2000, 2), 29u);
  EXPECT_EQ(days_in_month(1900, 2), 28u);
  EXPECT_EQ(days_in_month(2024, 2), 29u);
  EXPECT_EQ(days_in_month(2023, 12), 31u);
  EXPECT_EQ(floor_div(-1, 1000), -1);
  EXPECT_EQ(floor_div(-1000, 1000), -1);
  EXPECT_EQ(floor_div(999, 1000), 0);
  // Truncating division would give 0 here.
  EXPECT_EQ(floor_div(1, -1000), -1);
}

}  // namespace
