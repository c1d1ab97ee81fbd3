#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/Queue.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(MainQueue, WorkFromAnyThreadRunsInsideTheEventLoopOnTheMainThread) {
    std::atomic<int> ran{0};
    bool onMain = false;
    std::thread poster([&] {
        dispatch::main().async([&] {
            onMain = dispatch::isMainThread();
            ++ran;
            QCoreApplication::exit(0);
        });
    });
    poster.join();
    QTimer::singleShot(5000, [] { QCoreApplication::exit(1); });
    EXPECT_EQ(QCoreApplication::exec(), 0) << "the main queue's work never ran inside the loop";
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(onMain);
}

TEST(MainQueue, WorkPostedFromAQtEventRunsAfterIt) {
    std::vector<int> order;
    dispatch::main().async([&] { order.push_back(1); });
    QTimer::singleShot(0, [&] {
        order.push_back(2);
        dispatch::main().async([&] {
            order.push_back(3);
            QCoreApplication::exit(0);
        });
    });
    QTimer::singleShot(5000, [] { QCoreApplication::exit(1); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order.back(), 3);  // posted by the timer's handler, so after it
}

}  // namespace
