#include "platform/dispatch/Queue.h"

#include "platform/dispatch/Group.h"

#include <gtest/gtest.h>

#include <vector>

using namespace std::chrono_literals;

TEST(Queue, SerialQueueRunsBlocksInOrder) {
    dispatch::Queue queue("test serial");
    std::vector<int> seen;
    for (int i = 0; i < 1000; ++i) queue.async([&seen, i] { seen.push_back(i); });
    queue.sync([] {});
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);
}
