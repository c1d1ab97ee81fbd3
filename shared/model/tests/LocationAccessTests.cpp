#include "shared/model/LocationAccess.h"

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/VirtualClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace brisel {
namespace {

using Status = LocationManager::Status;

struct Shared {
    std::atomic<Status> status{Status::notDetermined};
    std::atomic<int> prompts{0};
    LocationManager* manager = nullptr;
};

class FakeManager final : public LocationManager {
public:
    explicit FakeManager(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) { m_shared->manager = this; }
    Status authorizationStatus() const override { return m_shared->status; }
    void requestWhenInUseAuthorization() override { ++m_shared->prompts; }

private:
    std::shared_ptr<Shared> m_shared;
};

struct Outcome {
    std::mutex mutex;
    std::vector<bool> answers;
};

class LocationAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        LocationAccess::setManagerFactory([s = shared] { return std::make_unique<FakeManager>(s); });
    }
    void TearDown() override { LocationAccess::setManagerFactory(nullptr); }
    void ask() {
        dispatch::spawn(dispatch::main(), LocationAccess::answer(), [o = outcome](dispatch::Result<bool> result) {
            std::lock_guard lock(o->mutex);
            o->answers.push_back(result.value());
        });
        dispatch::settle();
    }
    std::vector<bool> answers() {
        std::lock_guard lock(outcome->mutex);
        return outcome->answers;
    }
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
};

TEST_F(LocationAccessTest, DecidedAnswersComeAtOnceWithoutAPrompt) {
    for (auto [status, expected] : {std::pair{Status::authorized, true}, {Status::denied, false}, {Status::restricted, false}}) {
        shared->status = status;
        outcome->answers.clear();
        ask();
        EXPECT_EQ(answers(), std::vector<bool>{expected});
    }
    EXPECT_EQ(shared->prompts, 0);
}

TEST_F(LocationAccessTest, AsksAndAnswersOnceWhateverTheReports) {
    ask();
    EXPECT_EQ(shared->prompts, 1);
    EXPECT_TRUE(answers().empty());
    // A report while still undecided keeps it waiting.
    std::thread([&] { shared->manager->onAuthorizationChange(); }).join();
    dispatch::settle();
    EXPECT_TRUE(answers().empty());
    // The user allows it; two reports arrive from another thread.
    shared->status = Status::authorized;
    auto report = shared->manager->onAuthorizationChange;
    std::thread([&] {
        report();
        report();
    }).join();
    dispatch::settle();
    EXPECT_EQ(answers(), std::vector<bool>{true});
}

TEST(LocationAccess, ServicesOffOnThisHostUnlessToldOtherwise) {
    auto run = [] {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<bool> value;
        dispatch::spawn(dispatch::global(), LocationAccess::servicesEnabled(),
                        [&](dispatch::Result<bool> result) {
                            std::lock_guard lock(mutex);
                            value = result.value();
                            done.notify_all();
                        },
                        dispatch::Queue("location result"));
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return value.has_value(); });
        return *value;
    };
    EXPECT_FALSE(run());
    LocationAccess::setServicesEnabledProvider([] { return true; });
    EXPECT_TRUE(run());
    LocationAccess::setServicesEnabledProvider(nullptr);
    EXPECT_EQ(std::string(LocationAccess::settingsURL),
              "x-apple.systempreferences:com.apple.preference.security?Privacy_LocationServices");
}

}  // namespace
}  // namespace brisel
