#include "app/library/ImportProgress.h"
#include "app/library/MachineStore.h"
#include "app/library/tests/LibraryFixture.h"

#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/VirtualClock.h"

namespace brisel {
namespace {

using testing::LibraryFixture;

class ImportTest : public LibraryFixture {};

TEST_F(ImportTest, OneJobAtATime) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    MachineStore store(paths);
    std::shared_ptr<ImportProgress> first, second;
    dispatch::spawn(dispatch::main(), store.beginImport("Importing “A” from Parallels Desktop", std::nullopt),
                    [&](dispatch::Result<std::shared_ptr<ImportProgress>> r) { first = r.value(); });
    for (int i = 0; i < 10; ++i) dispatch::drainMain();
    ASSERT_TRUE(first);
    EXPECT_EQ(store.importing(), first);
    dispatch::spawn(dispatch::main(), store.beginImport("Compressing “B”", std::nullopt),
                    [&](dispatch::Result<std::shared_ptr<ImportProgress>> r) { second = r.value(); });
    for (int i = 0; i < 10; ++i) {
        clock->advance(std::chrono::milliseconds(250));
        dispatch::drainMain();
    }
    EXPECT_FALSE(second);
    store.setImporting(nullptr);  // the first job ends
    clock->advance(std::chrono::milliseconds(250));
    for (int i = 0; i < 10; ++i) dispatch::drainMain();
    ASSERT_TRUE(second);
    EXPECT_EQ(store.importing(), second);
    EXPECT_EQ(second->title, "Compressing “B”");
    EXPECT_FALSE(second->cancellation->isCancelled());
    second->cancellation->cancel();
    EXPECT_TRUE(second->cancellation->isCancelled());
}

TEST_F(ImportTest, ThrottledProgress) {
    auto progress = std::make_shared<ImportProgress>("Job", std::nullopt);
    double last = 0;
    std::vector<double> seen;
    auto token = progress->observe([&] { seen.push_back(progress->fraction()); });
    for (double x : {0.004, 0.005, 0.5, 0.5049, 0.505, 0.999, 1.0}) reportThrottled(x, last, progress);
    for (int i = 0; i < 20; ++i) dispatch::drainMain();
    EXPECT_EQ(seen, (std::vector<double>{0.005, 0.5, 0.505, 0.999, 1.0}));
    reportFraction(3, 4, progress);
    for (int i = 0; i < 20; ++i) dispatch::drainMain();
    EXPECT_EQ(progress->fraction(), 0.75);
}

}  // namespace
}  // namespace brisel
