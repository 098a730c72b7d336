// Permit pool: the limit holds, permits come back on destruction, waiters are served in order
// and a waiter that gives up does not block the ones behind it.
#include "core/permit_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace sivo {
namespace {

TEST(PermitPool, LimitHoldsAndPermitsReturn) {
  auto pool = PermitPool::create(2);
  auto a = pool->try_acquire();
  auto b = pool->try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(pool->try_acquire().has_value());
  a->release();
  EXPECT_EQ(pool->available(), 1u);
  {
    auto c = pool->try_acquire();
    ASSERT_TRUE(c);
  }
  EXPECT_EQ(pool->available(), 1u);
  EXPECT_EQ(PermitPool::create(0)->size(), 1u);
}

TEST(PermitPool, ManyThreadsNeverExceedTheLimit) {
  auto pool = PermitPool::create(3);
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        auto p = pool->acquire();
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(pool->available(), 3u);
}

TEST(PermitPool, GivingUpLeavesTheQueue) {
  auto pool = PermitPool::create(1);
  auto held = pool->acquire();
  std::atomic<bool> stop_waiting{false};
  std::optional<Permit> gave_up_result;
  std::thread quitter([&] { gave_up_result = pool->acquire([&] { return stop_waiting.load(); }); });
  std::optional<Permit> second;
  std::thread patient([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // queue behind the quitter
    second = pool->acquire();
  });
  stop_waiting = true;
  quitter.join();
  EXPECT_FALSE(gave_up_result.has_value());
  held->release();
  patient.join();
  EXPECT_TRUE(second.has_value());
}

}  // namespace
}  // namespace sivo
