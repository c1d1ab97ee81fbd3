#include "shared/observation/ObservedUpdate.h"

#include "shared/observation/Observable.h"

#include "platform/dispatch/MainLoop.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace brisel {
namespace {

// Runs every main-queue task that is waiting, including those the tasks add.
void drain() {
    while (dispatch::drainMain()) {
    }
}

TEST(ObservedUpdate, ReactsOnlyToWhatItsLastRunRead) {
    Observable<bool> useFirst(true);
    Observable<int> first(1), second(2);
    int runs = 0, seen = 0;
    ObservedUpdate update([&] {
        ++runs;
        seen = useFirst.get() ? first.get() : second.get();
    });
    EXPECT_EQ(runs, 1);
    second.set(20);
    drain();
    EXPECT_EQ(runs, 1);  // never read
    first.set(10);
    drain();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(seen, 10);  // the change that triggered it is visible
    useFirst.set(false);
    drain();
    EXPECT_EQ(seen, 20);
    first.set(100);  // no longer read
    drain();
    EXPECT_EQ(runs, 3);
    second.set(200);
    drain();
    EXPECT_EQ(runs, 4);
    EXPECT_EQ(seen, 200);
}

TEST(ObservedUpdate, ABurstGivesOneRerun) {
    Observable<int> a(0), b(0);
    int runs = 0;
    ObservedUpdate update([&] {
        ++runs;
        (void)a.get();
        (void)b.get();
    });
    for (int i = 0; i < 10; ++i) {
        a.set(i);
        b.set(i);
    }
    drain();
    EXPECT_EQ(runs, 2);
}

TEST(ObservedUpdate, AChangeOnAnotherThreadRerunsOnTheMainQueue) {
    Observable<int> value(0);
    int runs = 0;
    bool onMain = true;
    ObservedUpdate update([&] {
        ++runs;
        onMain = onMain && dispatch::isMainThread();
        (void)value.get();
    });
    std::thread([&] { value.set(5); }).join();
    drain();
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(onMain);
}

TEST(ObservedUpdate, CancelledOrReleasedItNeverRunsAgain) {
    Observable<int> value(0);
    int runs = 0;
    auto update = std::make_unique<ObservedUpdate>([&] {
        ++runs;
        (void)value.get();
    });
    value.set(1);  // queued, then released before it runs
    update.reset();
    drain();
    EXPECT_EQ(runs, 1);

    ObservedUpdate cancelled([&] {
        ++runs;
        (void)value.get();
    });
    cancelled.cancel();
    EXPECT_TRUE(cancelled.isCancelled());
    value.set(2);
    drain();
    EXPECT_EQ(runs, 2);
}

TEST(ObservedUpdate, AWriteInsideTheUpdateDoesNotLoop) {
    Observable<int> counter(0), input(0);
    int runs = 0;
    ObservedUpdate update([&] {
        ++runs;
        counter.set(counter.get() + input.get());
    });
    drain();
    EXPECT_EQ(runs, 1);
    input.set(1);
    drain();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(counter.peek(), 1);
}

TEST(ObservedUpdate, NestedUpdatesCountTheirOwnReads) {
    Observable<int> outerValue(0), innerValue(0);
    int outerRuns = 0, innerRuns = 0;
    std::unique_ptr<ObservedUpdate> inner;
    ObservedUpdate outer([&] {
        ++outerRuns;
        (void)outerValue.get();
        if (!inner)
            inner = std::make_unique<ObservedUpdate>([&] {
                ++innerRuns;
                (void)innerValue.get();
            });
    });
    innerValue.set(1);
    drain();
    EXPECT_EQ(innerRuns, 2);
    EXPECT_EQ(outerRuns, 1);  // the inner read is not the outer's
    outerValue.set(1);
    drain();
    EXPECT_EQ(outerRuns, 2);
    EXPECT_EQ(innerRuns, 2);
}

}  // namespace
}  // namespace brisel
