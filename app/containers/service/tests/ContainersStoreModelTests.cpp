#include "app/containers/service/ContainersStoreModel.h"

#include "app/containers/ContainersStoreFailure.h"
#include "app/containers/ContainersStorePull.h"
#include "app/containers/DockerConnection.h"
#include "app/containers/tests/ScriptedEngine.h"
#include "app/containers/service/tests/ServiceWorld.h"
#include "foundation/AtomicFile.h"
#include "foundation/tests/TestSupport.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/Semaphore.h"
#include "shared/observation/ObservedUpdate.h"

#include <gtest/gtest.h>

#include <deque>

namespace brisel {
namespace {

using namespace std::chrono_literals;
using testing::World;
using Store = ContainersStore::Store;

// The store over a service whose engine the test answers for, with lists and event streams of the
// test's own. A read can be held at its gate, so that reads overlap as the test wants.
class ContainersStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};
    testing::TemporaryFolder folder;
    std::unique_ptr<defaults::Store> settings = std::make_unique<defaults::Store>(folder / "settings", "com.dravik.Brisel");
    std::shared_ptr<World> world = std::make_shared<World>();
    std::shared_ptr<ContainerService> service;
    std::shared_ptr<Store> store;

    struct Reads {
        std::mutex mutex;
        int started = 0;
        std::deque<std::function<ContainersStore::Lists()>> answers;  // one per read; the last repeats
        std::map<int, dispatch::Semaphore> gates;                       // reads that wait to be let go
    };
    std::shared_ptr<Reads> reads = std::make_shared<Reads>();
    std::vector<std::shared_ptr<DockerStreamHandle>> streams;
    std::vector<ContainersStore::EventReports> reports;
    std::filesystem::path pullSocket;
    bool imagePresent = true;
    int conflicts = 0;
    std::vector<std::string> createdNames, createdImages, removedContainers;
    std::function<DockerResponse()> startAnswer = [] { return DockerResponse{204, {}, {}}; };

    void SetUp() override {
        const std::filesystem::path engineProgram = folder / "BriselMachine";
        writeFileAtomically(engineProgram, "");
        service = ContainerService::make(ContainerPaths{folder / "Containers"},
                                         world->hooks(settings.get(), engineProgram, [] { return true; }, 4, uint64_t(16) << 30, clock,
                                                      std::chrono::system_clock::now(), clock->continuous()));
        Store::Hooks hooks;
        auto r = reads;
        hooks.readLists = [r](const std::filesystem::path&) {
            std::function<ContainersStore::Lists()> answer;
            std::optional<dispatch::Semaphore> gate;
            {
                std::lock_guard lock(r->mutex);
                const int number = ++r->started;
                answer = r->answers.size() > 1 ? r->answers.front() : r->answers.back();
                if (r->answers.size() > 1) r->answers.pop_front();
                if (auto it = r->gates.find(number); it != r->gates.end()) gate = it->second;
            }
            if (gate) gate->wait();
            return answer();
        };
        hooks.startEvents = [this](const std::filesystem::path&, ContainersStore::EventReports eventReports) {
            streams.push_back(std::make_shared<DockerStreamHandle>());
            reports.push_back(std::move(eventReports));
            return streams.back();
        };
        hooks.pull = [this](const std::string& reference, const std::filesystem::path& socket, DockerStreamHandle& handle,
                            const std::function<void(const DockerProgressMessage&)>& onMessage) {
            ContainersStore::pull(reference, pullSocket.empty() ? socket : pullSocket, handle, onMessage);
        };
        hooks.defaultTag = [](const std::string&) { return std::string("latest"); };
        hooks.inspectImage = [this](const std::filesystem::path&, const std::string& image) -> DockerImageDetails {
            std::lock_guard lock(reads->mutex);
            if (!imagePresent) throw DockerAPIError(404, "No such image: " + image);
            DockerImageDetails details;
            details.id = "sha256:img";
            return details;
        };
        hooks.createContainer = [this](const std::string& name, const ContainerCreation::Body& body, const std::filesystem::path&) {
            std::lock_guard lock(reads->mutex);
            createdNames.push_back(name);
            createdImages.push_back(body.image);
            if (conflicts > 0) {
                --conflicts;
                throw DockerAPIError(409, "Conflict. The container name \"/" + name + "\" is already in use");
            }
            return DockerIDResponse{"c-" + name, {}};
        };
        hooks.stop = [](const std::filesystem::path&, const std::string&, bool) { return DockerResponse{204, {}, {}}; };
        hooks.forceRemove = [this](const std::filesystem::path&, const std::string& id, bool) {
            std::lock_guard lock(reads->mutex);
            removedContainers.push_back(id);
            return DockerResponse{204, {}, {}};
        };
        hooks.portIsFree = [](int64_t, bool) { return true; };
        hooks.start = [this](const std::filesystem::path&, const std::string&) { return startAnswer(); };
        store = Store::make(service, hooks);
        answer({container("a", 10)});
    }

    static DockerContainerSummary container(const std::string& id, int64_t created, std::vector<DockerContainerSummary::Mount> mounts = {}) {
        DockerContainerSummary summary;
        summary.id = id;
        summary.names = std::vector<std::string>{"/" + id};
        summary.created = created;
        summary.state = "running";
        summary.imageID = "sha256:image-" + id;
        summary.mounts = std::move(mounts);
        return summary;
    }
    void answer(std::vector<DockerContainerSummary> containers) {
        std::lock_guard lock(reads->mutex);
        reads->answers.push_back([containers] { return ContainersStore::Lists{containers, {}, {}}; });
    }
    void fail(std::exception_ptr error) {
        std::lock_guard lock(reads->mutex);
        reads->answers.push_back([error]() -> ContainersStore::Lists { std::rethrow_exception(error); });
    }
    dispatch::Semaphore gate(int read) {
        std::lock_guard lock(reads->mutex);
        return reads->gates.emplace(read, dispatch::Semaphore()).first->second;
    }
    int started() {
        std::lock_guard lock(reads->mutex);
        return reads->started;
    }
    void run() {
        service->setEnabled(true);
        world->answers(ContainerEngineStatus{BRISEL_SHORT_VERSION, (folder / "BriselMachine").string(), 10});
        clock->advance(1s);
        ASSERT_EQ(service->phase(), ContainerService::Phase(ContainerService::Running{}));
    }
    std::vector<std::string> ids() const {
        std::vector<std::string> result;
        for (const auto& c : store->containers()) result.push_back(c.id);
        return result;
    }
};

TEST_F(ContainersStoreTest, ShowingFollowsThePhaseAndOnlyTheLastViewStopsIt) {
    run();
    store->beginShowing();
    dispatch::settle();
    EXPECT_EQ(started(), 1);
    EXPECT_EQ(streams.size(), 1u);
    EXPECT_EQ(ids(), std::vector<std::string>{"a"});
    EXPECT_TRUE(store->isLoaded());
    store->beginShowing();
    dispatch::settle();
    EXPECT_EQ(started(), 2);
    store->endShowing();
    EXPECT_TRUE(store->followsEvents());
    store->endShowing();
    EXPECT_FALSE(store->followsEvents());
    EXPECT_TRUE(streams[0]->isCancelled());
    store->endShowing();
    EXPECT_EQ(store->showing(), 0);
    EXPECT_EQ(ids(), std::vector<std::string>{"a"}) << "the lists keep what they hold";
}

TEST_F(ContainersStoreTest, NothingIsReadWhileContainersDoesntRunAndAStopEmptiesTheLists) {
    store->refresh();
    store->beginShowing();
    dispatch::settle();
    EXPECT_EQ(started(), 0);
    EXPECT_FALSE(store->followsEvents());
    run();
    dispatch::settle();
    EXPECT_EQ(started(), 1);
    store->setBusy("a", ContainersStore::Busy::stopping);
    reports[0].events({"a", "a"});
    dispatch::settle();
    EXPECT_EQ(store->changes().at("a"), 2);

    service->setEnabled(false);
    dispatch::settle();
    EXPECT_TRUE(store->containers().empty());
    EXPECT_TRUE(store->changes().empty());
    EXPECT_FALSE(store->isLoaded());
    EXPECT_EQ(store->busy().size(), 1u);
    EXPECT_FALSE(store->followsEvents());
    store->endShowing();
}

TEST_F(ContainersStoreTest, RefreshesDuringAReadGiveExactlyOneMoreRead) {
    run();
    auto first = gate(1);
    store->beginShowing();
    dispatch::settle();  // the read waits at its gate
    for (int i = 0; i < 10; ++i) store->refresh();
    EXPECT_EQ(started(), 1);
    first.signal();
    // The woken read may not be running yet when the queues look idle: wait for it in real time.
    for (int i = 0; i < 200 && (started() < 2 || store->isReading()); ++i) {
        dispatch::settle();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(started(), 2);
    EXPECT_FALSE(store->isReading());
    store->endShowing();
}

TEST_F(ContainersStoreTest, OfOverlappingReadsTheOneStartedLastIsShown) {
    run();
    answer({container("old", 1)});
    answer({container("new", 2)});
    {
        std::lock_guard lock(reads->mutex);
        reads->answers.pop_front();  // the set-up's answer
    }
    auto first = gate(1);
    bool firstDone = false, secondDone = false;
    dispatch::spawn(dispatch::main(), store->read(), [&](dispatch::Result<void>) { firstDone = true; });
    std::this_thread::sleep_for(20ms);
    dispatch::spawn(dispatch::main(), store->read(), [&](dispatch::Result<void>) { secondDone = true; });
    for (int i = 0; i < 100 && !secondDone; ++i) {
        dispatch::settle();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(ids(), std::vector<std::string>{"new"});
    first.signal();
    for (int i = 0; i < 200 && !firstDone; ++i) {
        dispatch::settle();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(firstDone);
    EXPECT_EQ(ids(), std::vector<std::string>{"new"});
}

TEST_F(ContainersStoreTest, ABurstOfEventsIsOneReadAndCountsPerContainer) {
    run();
    store->beginShowing();
    dispatch::settle();
    const int before = started();
    auto handle = streams[0];
    for (int i = 0; i < 20; ++i) reports[0].events({i % 2 ? "a" : "b"});
    clock->advance(100ms);
    EXPECT_EQ(started(), before);
    clock->advance(50ms);
    dispatch::settle();
    EXPECT_EQ(started(), before + 1);
    // "b" isn't among the listed containers, so its count is tidied away by the read.
    EXPECT_EQ(store->changes(), (std::map<std::string, int64_t>{{"a", 10}}));
    store->endShowing();
}

TEST_F(ContainersStoreTest, TheEventStreamReconnectsAfterOneTwoThenFiveSeconds) {
    run();
    store->beginShowing();
    dispatch::settle();
    const std::vector<dispatch::Duration> waits = {1s, 2s, 5s, 5s};
    for (size_t i = 0; i < waits.size(); ++i) {
        reports[i].ended();
        dispatch::settle();
        EXPECT_FALSE(store->followsEvents());
        clock->advance(waits[i] - 10ms);
        EXPECT_EQ(streams.size(), i + 1) << i;
        clock->advance(10ms);
        EXPECT_EQ(streams.size(), i + 2) << i;
    }
    // A report of a stopped stream changes nothing; a connection brings the wait back to 1 second.
    reports[0].ended();
    reports[0].events({"a"});
    dispatch::settle();
    EXPECT_TRUE(store->followsEvents());
    EXPECT_TRUE(store->changes().empty());
    reports.back().connected();
    reports.back().ended();
    clock->advance(1s);
    EXPECT_EQ(streams.size(), waits.size() + 2);
    store->endShowing();
}

TEST_F(ContainersStoreTest, ReadingFailuresAreShownButAMissingEngineIsTheServicesToNotice) {
    run();
    store->beginShowing();
    dispatch::settle();
    fail(std::make_exception_ptr(DockerAPIError(500, "images are broken")));
    {
        std::lock_guard lock(reads->mutex);
        reads->answers.pop_front();
    }
    store->refresh();
    dispatch::settle();
    EXPECT_EQ(store->lastError(), "images are broken");
    EXPECT_EQ(ids(), std::vector<std::string>{"a"});

    fail(std::make_exception_ptr(DockerClientError::notRunning()));
    {
        std::lock_guard lock(reads->mutex);
        reads->answers.pop_front();
    }
    world->silent();
    store->refresh();
    dispatch::settle();
    EXPECT_EQ(service->phase(), ContainerService::Phase(ContainerService::Starting{}));
    EXPECT_FALSE(store->isLoaded()) << "the phase observation reset the store";
    EXPECT_EQ(store->lastError(), std::nullopt);
    store->endShowing();
}

TEST_F(ContainersStoreTest, LookupsByImageAndByVolume) {
    using Mount = DockerContainerSummary::Mount;
    {
        std::lock_guard lock(reads->mutex);
        reads->answers.clear();
    }
    answer({container("a", 3, {Mount{"volume", "data", {}, {}, {}}}), container("b", 2, {Mount{"bind", "data", {}, {}, {}}})});
    run();
    store->beginShowing();
    dispatch::settle();
    EXPECT_EQ(store->container("b")->name, "b");
    EXPECT_FALSE(store->container("c"));
    EXPECT_EQ(store->containersUsingImage("sha256:image-a").size(), 1u);
    ASSERT_EQ(store->containersUsingVolume("data").size(), 1u);
    EXPECT_EQ(store->containersUsingVolume("data")[0].id, "a");
    // An answer equal to the shown one notifies nobody.
    int runs = 0;
    ObservedUpdate watcher([&] {
        store->containers();
        ++runs;
    });
    store->refresh();
    dispatch::settle();
    EXPECT_EQ(runs, 1);
    store->endShowing();
}

TEST_F(ContainersStoreTest, ActionsMarkTheContainerReadAfterwardsAndWordTheirFailures) {
    run();
    store->beginShowing();
    dispatch::settle();
    const int before = started();
    std::optional<ContainersStore::Busy> during;
    Store::Request stop = [&](const std::filesystem::path&) {
        auto marks = store->busy();
        if (marks.count("a")) during = marks.at("a");
        return DockerResponse{204, {}, {}};
    };
    bool done = false;
    dispatch::spawn(dispatch::main(), store->perform("a", ContainersStore::Busy::stopping, stop), [&](dispatch::Result<void> result) {
        done = result.succeeded();
    });
    dispatch::settle();
    EXPECT_EQ(during, ContainersStore::Busy::stopping);
    EXPECT_TRUE(done);
    EXPECT_EQ(started(), before + 1);
    EXPECT_EQ(store->changes().at("a"), 1);
    EXPECT_TRUE(store->busy().empty());

    Store::Request refused = [](const std::filesystem::path&) -> DockerResponse {
        throw DockerAPIError(409, "You cannot remove a running container abc. Stop the container before attempting removal or force remove: container is running");
    };
    std::optional<ContainersStore::Failure> failure;
    dispatch::spawn(dispatch::main(), store->perform("a", ContainersStore::Busy::removing, refused), [&](dispatch::Result<void> result) {
        try {
            result.value();
        } catch (const ContainersStore::Failure& error) {
            failure = error;
        }
    });
    dispatch::settle();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->reason(), ContainersStore::Failure::Reason::running);
    EXPECT_EQ(failure->message(), "It's running. Stop it first, or choose Stop and Remove.");
    EXPECT_TRUE(store->busy().empty());
    EXPECT_EQ(started(), before + 2) << "a refresh catches the lists up";
    store->endShowing();
}

TEST_F(ContainersStoreTest, AStartInterruptedByAStopIsNoFailure) {
    run();
    store->beginShowing();
    dispatch::settle();
    // The start answers only after the stop was asked for, and fails as the stop ended it.
    auto gateOfStart = std::make_shared<dispatch::Semaphore>();
    startAnswer = [gateOfStart]() -> DockerResponse {
        gateOfStart->wait();
        throw DockerAPIError(500, "the container was stopped while it started");
    };
    std::optional<bool> outcome;
    std::exception_ptr error;
    auto finish = [&](dispatch::Result<bool> result) {
        if (result.succeeded()) outcome = result.value();
        else error = result.error();
    };
    dispatch::spawn(dispatch::main(), store->startContainer("a"), finish);
    dispatch::settle();
    EXPECT_EQ(store->busy().at("a"), ContainersStore::Busy::starting);
    EXPECT_FALSE(store->noteStop("b"));
    EXPECT_TRUE(store->noteStop("a"));
    gateOfStart->signal();
    for (int i = 0; i < 200 && !outcome && !error; ++i) {
        dispatch::settle();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(outcome, false);
    EXPECT_FALSE(error);
    EXPECT_TRUE(store->busy().empty());

    // Without a stop, the failure is the caller's.
    outcome.reset();
    startAnswer = []() -> DockerResponse { throw DockerAPIError(404, "No such container: a"); };
    dispatch::spawn(dispatch::main(), store->startContainer("a"), finish);
    dispatch::settle();
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), ContainersStore::Failure);
    store->endShowing();
}

TEST_F(ContainersStoreTest, APullGivesItsLinesThenReadsAndACancelEndsASilentStreamAtOnce) {
    run();
    {
        testing::ScriptedEngine engine(std::vector<std::string>{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n",
                                        "{\"status\":\"Pulling from library/web\",\"id\":\"1\"}\r\n{\"status\":\"Pull complete\",\"id\":\"abc\"}\n"});
        pullSocket = engine.socket();
        std::vector<std::string> lines;
        bool done = false;
        dispatch::spawn(dispatch::main(), store->pullImage("  web:1 \n", [&](const std::string& line) { lines.push_back(line); }),
                        [&](dispatch::Result<void> result) { done = result.succeeded(); });
        for (int i = 0; i < 400 && !done; ++i) {
            dispatch::settle();
            std::this_thread::sleep_for(5ms);
        }
        dispatch::settle();
        EXPECT_TRUE(done);
        EXPECT_EQ(lines.size(), 2u);
        EXPECT_NE(engine.request().find("fromImage=web"), std::string::npos);
        EXPECT_EQ(started(), 1) << "a read follows the pull";
    }
    {
        testing::ScriptedEngine silent("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n", true);
        pullSocket = silent.socket();
        std::exception_ptr error;
        bool done = false;
        dispatch::TaskHandle pull = dispatch::spawn(dispatch::main(), store->pullWithProgress("web:1", [](const DockerProgressMessage&) {}),
                                                    [&](dispatch::Result<void> result) {
                                                        error = result.error();
                                                        done = true;
                                                    });
        // The pull's thread waits on the silent socket, so only the main queue is run here.
        for (int i = 0; i < 100; ++i) {
            dispatch::drainMain();
            std::this_thread::sleep_for(1ms);
        }
        silent.request();
        const auto cancelledAt = std::chrono::steady_clock::now();
        pull.cancel();
        while (!done && std::chrono::steady_clock::now() - cancelledAt < 2s) {
            dispatch::drainMain();
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(done);
        EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 100ms);
        EXPECT_TRUE(dispatch::isCancellation(error));
    }
}

TEST_F(ContainersStoreTest, CreationsAreNamedFreelyAndRunToAStartedContainer) {
    run();
    store->beginShowing();
    dispatch::settle();
    const std::string first = store->create({"postgres", std::nullopt, std::nullopt, {}, {}});
    const std::string second = store->create({"postgres", std::nullopt, std::string("   "), {}, {}});
    const std::string third = store->create({"docker.io/library/nginx", std::string("1.27"), std::string("  web  "), {}, {}});
    EXPECT_EQ(store->creation(first)->name, "postgres");
    EXPECT_EQ(store->creation(second)->name, "postgres-2");
    EXPECT_EQ(store->creation(third)->name, "web");
    EXPECT_EQ(store->creation(first)->progressText(), "Pulling\xE2\x80\xA6");
    EXPECT_EQ(store->latestCreation("postgres")->id, second);
    dispatch::settle();
    std::optional<ContainersStore::CreationOutcome> outcome;
    dispatch::spawn(dispatch::main(), store->outcome(third), [&](dispatch::Result<std::optional<ContainersStore::CreationOutcome>> result) {
        outcome = result.value();
    });
    dispatch::settle();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, ContainersStore::CreationOutcome::Kind::running);
    EXPECT_EQ(outcome->containerID, "c-web");
    EXPECT_TRUE(store->creations().empty());
    std::sort(createdImages.begin(), createdImages.end());  // the three runs overlap
    EXPECT_EQ(createdImages, (std::vector<std::string>{"docker.io/library/nginx:1.27", "postgres:latest", "postgres:latest"}));
    std::optional<ContainersStore::CreationOutcome> none = ContainersStore::CreationOutcome{};
    dispatch::spawn(dispatch::main(), store->outcome("no-such-creation"),
                    [&](dispatch::Result<std::optional<ContainersStore::CreationOutcome>> result) { none = result.value(); });
    dispatch::settle();
    EXPECT_FALSE(none);
    store->endShowing();
}

TEST_F(ContainersStoreTest, AnAutomaticNameTakenByTheEngineIsReplacedOnce) {
    run();
    store->beginShowing();
    dispatch::settle();
    conflicts = 1;
    store->create({"redis", std::nullopt, std::nullopt, {}, {}});
    dispatch::settle();
    EXPECT_EQ(createdNames, (std::vector<std::string>{"redis", "redis-2"}));
    EXPECT_TRUE(store->creations().empty());

    createdNames.clear();
    conflicts = 2;
    const std::string twice = store->create({"redis", std::nullopt, std::nullopt, {}, {}});
    dispatch::settle();
    EXPECT_EQ(createdNames.size(), 2u);
    ASSERT_TRUE(store->creation(twice));
    ASSERT_TRUE(std::holds_alternative<ContainersStore::Creation::Failed>(store->creation(twice)->phase));
    EXPECT_EQ(std::get<ContainersStore::Creation::Failed>(store->creation(twice)->phase).failure.reason(), ContainersStore::Failure::Reason::nameInUse);
    EXPECT_TRUE(store->creation(twice)->hostPorts.empty());

    createdNames.clear();
    conflicts = 1;
    const std::string typed = store->create({"redis", std::nullopt, std::string("cache"), {}, {}});
    dispatch::settle();
    EXPECT_EQ(createdNames, std::vector<std::string>{"cache"}) << "a name the user typed is never replaced";
    EXPECT_TRUE(std::holds_alternative<ContainersStore::Creation::Failed>(store->creation(typed)->phase));
    store->endShowing();
}

TEST_F(ContainersStoreTest, StopDuringThePullKeepsAStoppedCreationThatTryAgainAndRemoveActOn) {
    run();
    store->beginShowing();
    dispatch::settle();
    imagePresent = false;
    {
        testing::ScriptedEngine silent("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"status\":\"Pull complete\",\"id\":\"l1\"}\n", true);
        pullSocket = silent.socket();
        const std::string id = store->create({"busybox", std::string("1"), std::nullopt, {}, {}});
        for (int i = 0; i < 200 && store->creation(id)->phase != ContainersStore::Creation::Phase(ContainersStore::Creation::Pulling{1}); ++i) {
            dispatch::drainMain();
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_EQ(store->creation(id)->pullingText(), "Pulling busybox:1\xE2\x80\xA6 1 layers done");
        store->stopCreation(id);
        EXPECT_EQ(store->creation(id)->progressText(), "Stopping\xE2\x80\xA6");
        store->stopCreation(id);  // a second press does nothing
        for (int i = 0; i < 200 && !std::holds_alternative<ContainersStore::Creation::Stopped>(store->creation(id)->phase); ++i) {
            dispatch::drainMain();
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_EQ(store->creation(id)->progressText(), "Stopped");
        EXPECT_TRUE(createdNames.empty());

        // Try Again with the image there now creates and starts the container; a removed creation's
        // outcome is known at once.
        imagePresent = true;
        dispatch::settle();
        store->retryCreation(id);
        dispatch::settle();
        EXPECT_FALSE(store->creation(id));
        EXPECT_EQ(createdNames, std::vector<std::string>{"busybox"});
    }
    imagePresent = false;
    conflicts = 5;
    const std::string failing = store->create({"alpine", std::string("3"), std::nullopt, {}, {}});
    pullSocket.clear();
    dispatch::settle();
    store->removeCreation(failing);
    EXPECT_FALSE(store->creation(failing));
    std::optional<ContainersStore::CreationOutcome> outcome;
    dispatch::spawn(dispatch::main(), store->outcome(failing), [&](dispatch::Result<std::optional<ContainersStore::CreationOutcome>> result) {
        outcome = result.value();
    });
    dispatch::settle();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, ContainersStore::CreationOutcome::Kind::removed);
    store->endShowing();
}

TEST_F(ContainersStoreTest, DetailsOfAStoppedEngineSayContainersStopped) {
    run();
    std::exception_ptr error;
    dispatch::spawn(dispatch::main(), store->containerDetails("a"), [&](dispatch::Result<DockerContainerDetails> result) { error = result.error(); });
    dispatch::settle();
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const ContainersStore::Failure& failure) {
        EXPECT_EQ(failure.reason(), ContainersStore::Failure::Reason::engineOff);
        EXPECT_EQ(failure.message(), "Containers stopped. Turn them on in Settings \xE2\x80\xBA Containers.");
    }
    imagePresent = false;
    std::optional<std::optional<DockerImageDetails>> image;
    dispatch::spawn(dispatch::main(), store->imageDetails("web:1"), [&](dispatch::Result<std::optional<DockerImageDetails>> result) { image = result.value(); });
    dispatch::settle();
    ASSERT_TRUE(image);
    EXPECT_FALSE(*image) << "an image the engine doesn't know is none";
}

}  // namespace
}  // namespace brisel
