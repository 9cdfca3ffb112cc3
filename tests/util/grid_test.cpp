/*
 * Checks the rounding of times to a grid that is counted from the clock's zero, here with points
 * two seconds apart. Fixed time points stand in for the current time, so the results do not depend
 * on when the tests run.
 */
#include "util/grid.h"

#include <gtest/gtest.h>

#include <chrono>

namespace util {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TimePoint at(milliseconds since) { return TimePoint{since}; }

TEST(Clock, GridPoints) {
  // nextGridPoint: strictly after, even from a point on the grid.
  EXPECT_EQ(nextGridPoint(at(milliseconds(0)), seconds(2)), at(seconds(2)));
  EXPECT_EQ(nextGridPoint(at(milliseconds(3999)), seconds(2)), at(seconds(4)));
  EXPECT_EQ(nextGridPoint(at(milliseconds(4000)), seconds(2)), at(seconds(6)));

  struct Case {
    const char* name;
    milliseconds now;
    seconds within;
    TimePoint expected;
  };
  // In the first case the limit is 10.1 s + 5 s = 15.1 s, and the last even second up to it is 14
  // s. A limit that is itself a grid point counts, so 11 s + 5 s gives 16 s.
  const Case cases[] = {
      {"the last grid point before the limit", milliseconds(10'100), seconds(5), at(seconds(14))},
      {"the limit itself on the grid", milliseconds(11'000), seconds(5), at(seconds(16))},
      {"just after a grid point: two points inside, the later", milliseconds(10'001), seconds(5),
       at(seconds(14))},
      {"as long as the grid: never now, never later than the limit", milliseconds(10'000), seconds(2),
       at(seconds(12))},
      {"shorter than the grid, no point in between: the limit", milliseconds(10'100), seconds(1),
       at(milliseconds(11'100))},
      {"shorter than the grid, a point in between", milliseconds(11'500), seconds(1), at(seconds(12))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TimePoint due = lastGridPointWithin(at(c.now), c.within, seconds(2));
    EXPECT_EQ(due, c.expected);
    // These bounds hold for every case, including those where the limit replaces a missing grid
    // point: the result lies after now and no later than now plus the window.
    EXPECT_GT(due, at(c.now));
    EXPECT_LE(due, at(c.now) + c.within);
  }
}

}  // namespace
}  // namespace util
