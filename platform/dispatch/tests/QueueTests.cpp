#include "platform/dispatch/Queue.h"

#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/Thread.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/dispatch/WorkItem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <poll.h>

using namespace std::chrono_literals;

TEST(Queue, SerialQueueRunsBlocksInOrderOneAtATime) {
    dispatch::Queue queue("test serial");
    std::vector<int> seen;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    // Several producers: each one's blocks keep their order, and no two blocks overlap.
    std::vector<std::thread> producers;
    std::mutex seenMutex;
    std::vector<std::vector<int>> perProducer(4);
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < 500; ++i) {
                queue.async([&, p, i] {
                    if (inside.fetch_add(1) != 0) overlapped = true;
                    perProducer[p].push_back(i);
                    inside.fetch_sub(1);
                });
            }
        });
    }
    for (auto& producer : producers) producer.join();
    queue.sync([] {});
    EXPECT_FALSE(overlapped);
    for (auto& list : perProducer) {
        ASSERT_EQ(list.size(), 500u);
        for (int i = 0; i < 500; ++i) EXPECT_EQ(list[i], i);
    }
}

TEST(Queue, GlobalQueueRunsBlocksAtTheSameTime) {
    // Two blocks that each wait for the other: only a concurrent queue finishes them.
    dispatch::Semaphore first, second, done;
    dispatch::global().async([&] {
        first.signal();
        second.wait();
        done.signal();
    });
    dispatch::global(dispatch::QoS::utility).async([&] {
        first.wait();
        second.signal();
        done.signal();
    });
    EXPECT_EQ(done.wait(dispatch::realClock()->uptime() + 10s), dispatch::WaitResult::success);
    EXPECT_EQ(done.wait(dispatch::realClock()->uptime() + 10s), dispatch::WaitResult::success);
}

TEST(Queue, SyncReturnsValuesAndExceptionsAndRefusesItsOwnQueue) {
    dispatch::Queue queue("test sync");
    EXPECT_EQ(queue.sync([] { return 7; }), 7);
    EXPECT_THROW(queue.sync(std::function<void()>([] { throw std::runtime_error("inside"); })), std::runtime_error);
    bool refused = false;
    queue.sync([&] {
        EXPECT_TRUE(queue.isCurrent());
        try {
            queue.sync([] {});
        } catch (const std::logic_error&) {
            refused = true;
        }
    });
    EXPECT_TRUE(refused);
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_THROW(dispatch::main().sync([] {}), std::logic_error);  // this is the main thread
}

TEST(Queue, SyncOntoAnIdleQueueRunsInlineAndKeepsOrder) {
    dispatch::Queue queue("test inline");
    EXPECT_EQ(queue.sync([] { return std::this_thread::get_id(); }), std::this_thread::get_id());
    // Blocks queued while a sync runs inline wait behind it.
    std::vector<int> seen;
    queue.sync([&] {
        queue.async([&] { seen.push_back(2); });
        std::this_thread::sleep_for(5ms);
        seen.push_back(1);
    });
    queue.sync([] {});
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(Queue, CopiesReferToTheSameQueue) {
    dispatch::Queue queue("test copies");
    dispatch::Queue copy = queue;
    EXPECT_TRUE(copy == queue);
    EXPECT_FALSE(dispatch::Queue("test copies") == queue);
    EXPECT_EQ(copy.label(), "test copies");
    EXPECT_TRUE(copy.isSerial());
    EXPECT_FALSE(dispatch::global().isSerial());
    EXPECT_TRUE(dispatch::global() == dispatch::global(dispatch::QoS::standard));
}

TEST(Queue, SerialQueueNamesItsThreadAfterTheShortenedLabel) {
    dispatch::Queue queue("Korvane battery watcher queue");
    std::string name;
    dispatch::Semaphore done;
    queue.async([&] {
        name = dispatch::Thread::currentName();
        done.signal();
    });
    done.wait();
    EXPECT_EQ(name, "Korvane battery");
    EXPECT_EQ(queue.label(), "Korvane battery watcher queue");
}

TEST(MainQueue, DrainRunsWaitingWorkOnTheCallingThread) {
    std::vector<int> seen;
    std::thread::id ranOn;
    dispatch::main().async([&] {
        seen.push_back(1);
        ranOn = std::this_thread::get_id();
        EXPECT_TRUE(dispatch::main().isCurrent());
        // Queued from main-queue work: runs on the next turn, not inside this drain.
        dispatch::main().async([&] { seen.push_back(3); });
    });
    dispatch::main().async([&] { seen.push_back(2); });
    pollfd readable{dispatch::mainDescriptor(), POLLIN, 0};
    EXPECT_EQ(poll(&readable, 1, 0), 1);
    EXPECT_TRUE(dispatch::drainMain());
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(poll(&readable, 1, 0), 1);  // the block queued meanwhile still waits
    EXPECT_TRUE(dispatch::drainMain());
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(dispatch::drainMain());
    EXPECT_EQ(poll(&readable, 1, 0), 0);
}

TEST(MainQueue, RunMainServesOtherThreadsUntilStopped) {
    std::atomic<int> total{0};
    std::thread helper([&] {
        for (int i = 1; i <= 100; ++i) dispatch::main().async([&, i] { total += i; });
        EXPECT_EQ(dispatch::main().sync([] { return dispatch::isMainThread(); }), true);
        dispatch::stopMain();
    });
    dispatch::runMain();
    helper.join();
    EXPECT_EQ(total.load(), 5050);
}

TEST(Queue, AsyncAfterAndWorkItemsFollowTheVirtualClock) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed(clock);
    dispatch::Queue queue("test after");
    std::vector<std::string> seen;
    queue.asyncAfter(2s, [&] { seen.push_back("2s"); });
    queue.asyncAfter(1s, [&] { seen.push_back("1s"); });
    dispatch::WorkItem replaced([&] { seen.push_back("replaced"); });
    dispatch::WorkItem update([&] { seen.push_back("update"); });
    queue.asyncAfter(500ms, replaced);
    queue.asyncAfter(1500ms, update);
    replaced.cancel();
    clock->advance(999ms);
    EXPECT_TRUE(seen.empty());
    clock->advance(1ms);
    EXPECT_EQ(seen, (std::vector<std::string>{"1s"}));
    clock->advance(1s);
    EXPECT_EQ(seen, (std::vector<std::string>{"1s", "update", "2s"}));
    EXPECT_TRUE(replaced.isCancelled());
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST(Queue, AsyncAfterWithAPastDeadlineRunsWithoutAdvancing) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed(clock);
    std::atomic<bool> ran{false};
    dispatch::global().asyncAfter(dispatch::now() - 1s, [&] { ran = true; });
    dispatch::settle();
    EXPECT_TRUE(ran);
}

TEST(QueueDeathTest, AnExceptionEscapingABlockEndsTheProcessAndSaysWhere) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            dispatch::Queue queue("doomed queue");
            queue.async([] { throw std::runtime_error("nobody caught this"); });
            for (;;) std::this_thread::sleep_for(10ms);
        },
        "uncaught exception in a block on queue \"doomed queue\": nobody caught this");
}
