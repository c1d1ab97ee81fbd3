#include "platform/dispatch/Task.h"

#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/VirtualClock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace std::chrono_literals;

namespace {

class TaskTest : public ::testing::Test {
protected:
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};

    // Spawns `task` on the main queue and keeps its result once it is handed back there.
    template <class T>
    std::shared_ptr<std::optional<dispatch::Result<T>>> start(dispatch::Task<T> task,
                                                              dispatch::TaskHandle* handle = nullptr) {
        auto result = std::make_shared<std::optional<dispatch::Result<T>>>();
        auto spawned = dispatch::spawn<T>(dispatch::main(), std::move(task),
                                          [result](dispatch::Result<T> r) { result->emplace(std::move(r)); });
        if (handle) *handle = spawned;
        dispatch::settle();
        return result;
    }
};

dispatch::Task<int> sleepThenAnswer(dispatch::Duration delay, int answer) {
    co_await dispatch::sleep(delay);
    co_return answer;
}

}  // namespace

TEST_F(TaskTest, SleepFollowsTheVirtualClock) {
    auto result = start(sleepThenAnswer(5s, 42));
    clock->advance(4999ms);
    EXPECT_FALSE(result->has_value());
    clock->advance(1ms);
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->value(), 42);
}
