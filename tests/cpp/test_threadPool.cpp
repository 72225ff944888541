// The thread pool's passes: every task of a pass runs once, its results seen
// by the caller when forEach() returns, whatever workers are late. Passes in
// quick succession with fewer tasks than threads leave workers behind that
// wake during a later pass.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "core/threadPool.h"

namespace {

TEST(ThreadPool, EveryTaskOfEveryPassRunsOnceAndIsSeen) {
  ThreadPool pool(8);
  std::vector<int> out(64);
  for (int pass = 1; pass <= 20000; pass++) {
    const int nTasks = 1 + pass % 9;
    auto f = [&](int t, int) { out[t] += pass; };
    std::vector<int> before(out.begin(), out.begin() + nTasks);
    pool.forEach(nTasks, f);
    for (int t = 0; t < nTasks; t++) ASSERT_EQ(out[t], before[t] + pass) << "pass " << pass;
  }
}

TEST(ThreadPool, TasksWaitingForTheLeadSeeItsValues) {
  ThreadPool pool(4);
  for (int pass = 0; pass < 2000; pass++) {
    const int nTasks = 1 + pass % 5;
    std::vector<int> lead(nTasks, 0), out(nTasks, 0);
    std::atomic<int> published{0};
    auto leadAll = [&] {
      for (int t = 0; t < nTasks; t++) {
        lead[t] = pass + t;
        published.store(t + 1, std::memory_order_release);
      }
    };
    auto task = [&](int t, int) {
      while (published.load(std::memory_order_acquire) <= t) {
      }
      out[t] = 2 * lead[t];
    };
    pool.forEachAfter(nTasks, task, leadAll);
    for (int t = 0; t < nTasks; t++) ASSERT_EQ(out[t], 2 * (pass + t));
  }
}

TEST(ThreadPool, SlotsAreNeverShared) {
  ThreadPool pool(6);
  std::vector<std::atomic<int>> inUse(pool.size());
  std::atomic<int> clashes{0};
  auto f = [&](int, int slot) {
    if (inUse[slot].fetch_add(1) != 0) clashes++;
    inUse[slot].fetch_sub(1);
  };
  for (int pass = 0; pass < 5000; pass++) pool.forEach(1 + pass % 13, f);
  EXPECT_EQ(clashes.load(), 0);
}

}  // namespace
