#include "platform/dispatch/Task.h"

#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/VirtualClock.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

class TaskTest : public ::testing::Test {
protected:
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};

    // Spawns `task` on `queue` and keeps its result once it is handed back on the main queue.
    template <class T>
    std::shared_ptr<std::optional<dispatch::Result<T>>> start(dispatch::Task<T> task,
                                                              dispatch::TaskHandle* handle = nullptr,
                                                              dispatch::Queue queue = dispatch::main()) {
        auto result = std::make_shared<std::optional<dispatch::Result<T>>>();
        auto spawned = dispatch::spawn(queue, std::move(task), [result](dispatch::Result<T> r) {
            EXPECT_TRUE(dispatch::main().isCurrent());
            result->emplace(std::move(r));
        });
        if (handle) *handle = spawned;
        dispatch::settle();
        return result;
    }
};

dispatch::Task<int> sleepThenAnswer(dispatch::Duration delay, int answer) {
    co_await dispatch::sleep(delay);
    co_return answer;
}

dispatch::Task<int> sleepThenFail(dispatch::Duration delay) {
    co_await dispatch::sleep(delay);
    throw std::runtime_error("the machine did not answer");
}

// Records, when destroyed, that its frame unwound.
struct Unwound {
    std::vector<std::string>* log;
    std::string name;
    ~Unwound() { log->push_back(name); }
};

}  // namespace

TEST_F(TaskTest, SleepFollowsTheVirtualClock) {
    auto result = start(sleepThenAnswer(5s, 42));
    clock->advance(4999ms);
    EXPECT_FALSE(result->has_value());
    clock->advance(1ms);
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->value(), 42);
}

TEST_F(TaskTest, TimeoutGivesTheValueOrNothing) {
    const struct {
        const char* name;
        dispatch::Duration work;
        std::optional<int> expected;
        dispatch::Duration finishedAfter;
    } cases[] = {
        {"in time", 3s, 7, 3s},
        {"just in time", 5s - 1ns, 7, 5s - 1ns},
        {"too slow", 10s, std::nullopt, 5s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dispatch::Time began = dispatch::now();
        auto body = [](dispatch::Duration work) -> dispatch::Task<std::optional<int>> {
            co_return co_await dispatch::withTimeout(5s, sleepThenAnswer(work, 7));
        };
        auto result = start(body(c.work));
        clock->advance(c.finishedAfter - 1ns);
        EXPECT_FALSE(result->has_value());
        clock->advance(1ns);
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->value(), c.expected);
        EXPECT_EQ(dispatch::now() - began, c.finishedAfter);
        EXPECT_EQ(clock->pendingTimers(), 0u);
    }
}

TEST_F(TaskTest, TimeoutPassesOnTheChildsError) {
    auto body = []() -> dispatch::Task<bool> {
        auto answer = co_await dispatch::withTimeout(5s, sleepThenFail(1s));
        co_return answer.has_value();
    };
    auto result = start(body());
    clock->advance(1s);
    ASSERT_TRUE(result->has_value());
    EXPECT_FALSE((*result)->succeeded());
    EXPECT_FALSE((*result)->wasCancelled());
    EXPECT_THROW((*result)->value(), std::runtime_error);
}

TEST_F(TaskTest, CancellationReachesTheInnermostAwaitAndUnwindsEveryFrame) {
    std::vector<std::string> log;
    auto grandchild = [](std::vector<std::string>& log) -> dispatch::Task<int> {
        Unwound guard{&log, "grandchild"};
        co_await dispatch::sleep(100s);
        log.push_back("grandchild woke");
        co_return 1;
    };
    auto child = [&](std::vector<std::string>& log) -> dispatch::Task<int> {
        Unwound guard{&log, "child"};
        int value = co_await grandchild(log);
        log.push_back("child went on");
        co_return value;
    };
    auto parent = [&](std::vector<std::string>& log) -> dispatch::Task<void> {
        Unwound guard{&log, "parent"};
        co_await child(log);
        log.push_back("parent went on");
    };
    dispatch::TaskHandle handle;
    auto result = start(parent(log), &handle);
    clock->advance(1s);
    EXPECT_TRUE(log.empty());
    handle.cancel();
    dispatch::settle();
    ASSERT_TRUE(result->has_value());
    EXPECT_TRUE((*result)->wasCancelled());
    EXPECT_EQ(log, (std::vector<std::string>{"grandchild", "child", "parent"}));
    EXPECT_EQ(clock->pendingTimers(), 0u);  // the sleep's timer went with it
}

TEST_F(TaskTest, CompletionResumesOnTheTasksQueueFromAnyThread) {
    std::thread worker;
    auto body = [&]() -> dispatch::Task<std::string> {
        std::string answer = co_await dispatch::completion<std::string>([&](dispatch::Resume<std::string> resume) {
            worker = std::thread([resume] {
                resume("from the worker");
                resume("a second answer is ignored");
            });
        });
        EXPECT_TRUE(dispatch::main().isCurrent());
        co_return answer;
    };
    auto result = start(body());
    worker.join();
    dispatch::settle();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->value(), "from the worker");
}

TEST_F(TaskTest, CompletionThatNeverComesTimesOutAndIsToldToStop) {
    std::optional<dispatch::Resume<void>> kept;
    bool stopped = false;
    auto body = [&]() -> dispatch::Task<bool> {
        co_return co_await dispatch::withTimeout(
            5s, dispatch::completion<void>([&](dispatch::Resume<void> resume) { kept.emplace(resume); },
                                           [&] { stopped = true; }));
    };
    auto result = start(body());
    clock->advance(5s);
    ASSERT_TRUE(result->has_value());
    EXPECT_FALSE((*result)->value());
    EXPECT_TRUE(stopped);
    (*kept)();  // a late answer goes nowhere
    dispatch::settle();
}

TEST_F(TaskTest, CompletionCanFail) {
    auto body = []() -> dispatch::Task<int> {
        co_return co_await dispatch::completion<int>([](dispatch::Resume<int> resume) {
            resume.fail(std::make_exception_ptr(std::runtime_error("refused")));
        });
    };
    auto result = start(body());
    ASSERT_TRUE(result->has_value());
    EXPECT_THROW((*result)->value(), std::runtime_error);
}

TEST_F(TaskTest, HopsBetweenQueuesAndReturnsToTheAwaitersQueue) {
    dispatch::Queue gpu("test gpu");
    std::vector<std::string> where;
    auto onGPU = [&]() -> dispatch::Task<void> {
        co_await dispatch::resumeOn(gpu);
        where.push_back(gpu.isCurrent() ? "gpu" : "elsewhere");
        co_await dispatch::sleep(1s);
        where.push_back(gpu.isCurrent() ? "gpu after sleep" : "elsewhere after sleep");
    };
    auto body = [&]() -> dispatch::Task<void> {
        co_await onGPU();
        where.push_back(dispatch::main().isCurrent() ? "main" : "elsewhere");
    };
    auto result = start(body());
    clock->advance(1s);
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(where, (std::vector<std::string>{"gpu", "gpu after sleep", "main"}));
}

TEST_F(TaskTest, ParentCancelledDuringATimeoutEndsCancelledNotTimedOut) {
    auto body = []() -> dispatch::Task<int> {
        auto answer = co_await dispatch::withTimeout(5s, sleepThenAnswer(10s, 1));
        co_return answer ? 1 : 0;
    };
    dispatch::TaskHandle handle;
    auto result = start(body(), &handle);
    clock->advance(2s);
    handle.cancel();
    dispatch::settle();
    ASSERT_TRUE(result->has_value());
    EXPECT_TRUE((*result)->wasCancelled());
}

TEST_F(TaskTest, CancellationCanBeCheckedWithoutWaiting) {
    std::vector<bool> seen;
    auto body = [&]() -> dispatch::Task<void> {
        seen.push_back(co_await dispatch::isCancelled());
        bool woken = false;
        try {
            co_await dispatch::sleep(10s);
        } catch (const dispatch::Cancelled&) {
            woken = true;
        }
        if (woken) seen.push_back(co_await dispatch::isCancelled());
        co_await dispatch::checkCancellation();
        seen.push_back(false);  // not reached
    };
    dispatch::TaskHandle handle;
    auto result = start(body(), &handle);
    handle.cancel();
    dispatch::settle();
    ASSERT_TRUE(result->has_value());
    EXPECT_TRUE((*result)->wasCancelled());
    EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

TEST_F(TaskTest, AnErrorNobodyAwaitsIsReported) {
    testing::internal::CaptureStderr();
    dispatch::spawn(dispatch::main(), sleepThenFail(1s));
    clock->advance(1s);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("the machine did not answer"), std::string::npos);
}

TEST_F(TaskTest, RunsOnAGlobalQueueAndHandsTheResultToMain) {
    auto body = []() -> dispatch::Task<bool> {
        co_await dispatch::sleep(1s);
        co_return dispatch::isMainThread();
    };
    auto result = start(body(), nullptr, dispatch::global());
    clock->advance(1s);
    ASSERT_TRUE(result->has_value());
    EXPECT_FALSE((*result)->value());
}

TEST(TaskRealClock, SleepsOnTheRealClock) {
    auto body = []() -> dispatch::Task<dispatch::Duration> {
        dispatch::Time before = dispatch::now();
        co_await dispatch::sleep(20ms);
        co_return dispatch::now() - before;
    };
    std::optional<dispatch::Duration> slept;
    dispatch::spawn(dispatch::global(), body(), [&](dispatch::Result<dispatch::Duration> result) {
        slept = result.value();
        dispatch::stopMain();
    });
    dispatch::runMain();
    ASSERT_TRUE(slept.has_value());
    EXPECT_GE(*slept, 20ms);
    EXPECT_LT(*slept, 5s);
}
