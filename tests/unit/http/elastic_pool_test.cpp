/*
 * Checks how the pool's thread count follows its load and what happens to queued tasks at
 * shutdown. One test blocks tasks on a shared future to force growth, then releases them and polls
 * for the shrink; the other queues more short tasks than there can be threads and counts them
 * afterwards.
 */
#include "http/elastic_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace velunor::http {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 300; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

TEST(ElasticPool, GrowsWhileEveryThreadIsBusyAndShrinksBackWhenIdle) {
    ElasticPool pool(2, 8, 100ms);
    EXPECT_EQ(pool.threads(), 2u);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    // Six stalled tasks must not keep a seventh waiting.
    for (int i = 0; i < 6; ++i) {
        pool.enqueue([&, released] {
            ++started;
            released.wait();
        });
    }
    std::atomic<bool> quick{false};
    pool.enqueue([&] { quick = true; });
    EXPECT_TRUE(eventually([&] { return quick.load() && started == 6; }));
    EXPECT_GE(pool.threads(), 7u);
    EXPECT_LE(pool.threads(), 8u);

    // The six stalled tasks can only return once this value is set, so the count cannot fall back
    // to 2 before it.
    release.set_value();
    EXPECT_TRUE(eventually([&] { return pool.threads() == 2; }));
}

TEST(ElasticPool, NeverPassesItsMaximumAndRunsQueuedTasksAtShutdown) {
    std::atomic<int> done{0};
    {
        ElasticPool pool(1, 3, 1s);
        for (int i = 0; i < 20; ++i) {
            pool.enqueue([&] {
                std::this_thread::sleep_for(5ms);
                ++done;
            });
        }
        EXPECT_LE(pool.threads(), 3u);
        pool.shutdown();
        EXPECT_EQ(pool.threads(), 0u);
    }
    // Twenty tasks of 5 ms on three threads need about 35 ms, so shutdown normally starts with
    // many still queued.
    EXPECT_EQ(done, 20);
}

}  // namespace
}  // namespace velunor::http
