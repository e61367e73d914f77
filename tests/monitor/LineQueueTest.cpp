// The queue between the thread that says the lines and the writer, on its own: what the writer
// takes out of a full queue, and what it takes while the other thread pushes as fast as it can.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "LineQueue.h"

namespace {

using SmallQueue = standard_output::LineQueue<uint32_t, 4>;

// A row's steps: a number pushes that line, 0 takes one out (written down, if any).
struct Steps {
  const char* name;
  std::vector<uint32_t> steps;
  std::vector<uint32_t> taken;
};

void PrintTo(const Steps& row, std::ostream* out) { *out << row.name; }

class FullQueue : public testing::TestWithParam<Steps> {};

TEST_P(FullQueue, KeepsTheOldestInOrderAndTheNewestLast) {
  SmallQueue queue;
  std::vector<uint32_t> taken;
  auto take = [&] {
    if (uint32_t line = queue.pop(); line != 0) taken.push_back(line);
  };
  for (uint32_t step : GetParam().steps) {
    if (step == 0) {
      take();
    } else {
      queue.push(step);
    }
  }
  while (!queue.empty()) take();
  EXPECT_EQ(taken, GetParam().taken);
  EXPECT_EQ(queue.pop(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FullQueue,
    testing::Values(
        Steps{"AsManyAsItHolds", {1, 2, 3, 4}, {1, 2, 3, 4}},
        Steps{"TheNewestTakesTheLastPlace", {1, 2, 3, 4, 5, 6}, {1, 2, 3, 6}},
        // Room made after a line took the last place: the line it took it from stays, and so
        // does it, ahead of the next.
        Steps{"RoomAfterAReplacement", {1, 2, 3, 4, 5, 0, 6}, {1, 2, 3, 4, 6}},
        Steps{"RoomForBothAfterAReplacement", {1, 2, 3, 4, 5, 0, 0, 6}, {1, 2, 3, 4, 5, 6}},
        Steps{"EmptiedAfterAReplacement", {1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 7}, {1, 2, 3, 5, 7}},
        Steps{"AroundTheRingMoreThanOnce",
              {1, 2, 3, 0, 0, 4, 5, 6, 0, 7, 8, 9, 10},
              {1, 2, 3, 4, 5, 6, 10}}),
    [](const testing::TestParamInfo<Steps>& info) { return info.param.name; });

// The writer takes out as fast as the other pushes, so that the queue is full, refilled and
// emptied again and again, each line number telling when it was pushed: every line taken is
// taken once and after the ones pushed before it, and the last pushed comes last.
TEST(LineQueueUnderLoad, TakesEachLineOnceInOrderAndTheLastPushedLast) {
  constexpr uint32_t kPushed = 2'000'000;
  SmallQueue queue;
  std::atomic<bool> pushedAll{false};
  std::vector<uint32_t> taken;
  taken.reserve(kPushed);
  std::thread writer([&] {
    for (;;) {
      bool last = pushedAll.load();
      uint32_t line = queue.pop();
      if (line != 0) {
        taken.push_back(line);
      } else if (last) {
        return;
      }
    }
  });
  for (uint32_t line = 1; line <= kPushed; ++line) queue.push(line);
  pushedAll = true;
  writer.join();
  size_t again = 0, early = 0;
  for (size_t index = 1; index < taken.size(); ++index) {
    again += taken[index] == taken[index - 1];
    early += taken[index] < taken[index - 1];
  }
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(again, 0u) << "lines taken twice";
  EXPECT_EQ(early, 0u) << "lines taken before older ones";
  EXPECT_EQ(taken.back(), kPushed);
}

}  // namespace
