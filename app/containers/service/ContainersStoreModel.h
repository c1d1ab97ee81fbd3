#pragma once
// The app's one picture of what the container engine holds, for the views: containers, images and
// volumes, whether they have been read, the last reading failure, actions under way and a change
// counter per container. It reads only while Containers runs, follows the service's phase and the
// engine's events only while a view shows it, and of overlapping reads shows the one started last.
// Main queue only.
#include "app/containers/ContainerCreation.h"
#include "app/containers/ContainersStoreActions.h"
#include "app/containers/ContainersStoreFailure.h"
#include "app/containers/ContainersStoreEvents.h"
#include "app/containers/ContainersStoreLists.h"
#include "app/containers/DockerStreams.h"
#include "app/containers/service/ContainerService.h"
#include "platform/dispatch/Task.h"
#include "shared/observation/ObservedUpdate.h"
#include "shared/observation/Observable.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace brisel::ContainersStore {

// A container on its way from the gallery: its image looked for and pulled, the container created
// and started, in a run of its own that Stop, Remove and Try Again act on.
struct Creation {
    struct Pulling {
        int64_t layers = 0;
        bool operator==(const Pulling&) const = default;
    };
    struct Failed {
        Failure failure;
        bool operator==(const Failed&) const = default;
    };
    struct Creating {
        bool operator==(const Creating&) const = default;
    };
    struct Starting {
        bool operator==(const Starting&) const = default;
    };
    struct Stopped {
        bool operator==(const Stopped&) const = default;
    };
    using Phase = std::variant<Pulling, Failed, Creating, Starting, Stopped>;

    std::string id;
    ContainerCreation::Request request;
    std::optional<std::string> tag;
    std::string name;
    std::optional<std::string> containerID;
    Phase phase = Pulling{};
    std::set<int64_t> hostPorts;
    ContainerCreation::LayerCount layers;
    bool isStopping = false;
    bool operator==(const Creation&) const = default;

    std::string progressText() const;
    std::string pullingText() const;
};

// How one run of a creation ended.
struct CreationOutcome {
    enum class Kind { running, notStarted, failed, stopped, removed };
    Kind kind = Kind::removed;
    std::optional<std::string> containerID;
    std::optional<Failure> failure;
};

// The store itself (the records, reads and actions live beside it in this namespace).
class Store : public std::enable_shared_from_this<Store> {
public:
    struct Hooks {
        // The engine's socket when it isn't the service's (an engine of a test's own).
        std::optional<std::filesystem::path> socket;
        // Blocking: the three lists from the engine's socket.
        std::function<Lists(const std::filesystem::path&)> readLists;
        // Starts following the engine's events; the handle stops it.
        std::function<std::shared_ptr<DockerStreamHandle>(const std::filesystem::path&, EventReports)> startEvents;
        // Blocking: the tag to pull when none was chosen (the gallery's table, else the registry's).
        std::function<std::string(const std::string&)> defaultTag;
        // Blocking: GET /images/{name}/json (DockerAPIError 404 when the engine lacks it).
        std::function<DockerImageDetails(const std::filesystem::path&, const std::string&)> inspectImage;
        // Blocking: POST /containers/create.
        std::function<DockerIDResponse(const std::string&, const ContainerCreation::Body&, const std::filesystem::path&)> createContainer;
        // Blocking: stop and forced removal of a created container.
        std::function<DockerResponse(const std::filesystem::path&, const std::string&, bool)> stop;
        std::function<DockerResponse(const std::filesystem::path&, const std::string&, bool)> forceRemove;
        std::function<bool(int64_t, bool)> portIsFree;
        // Blocking: POST /containers/{id}/start.
        std::function<DockerResponse(const std::filesystem::path&, const std::string&)> start;
        // Blocking: POST /images/create, each progress message handed on as it comes.
        std::function<void(const std::string&, const std::filesystem::path&, DockerStreamHandle&,
                           const std::function<void(const DockerProgressMessage&)>&)>
            pull;
    };
    static Hooks defaultHooks();
    static std::shared_ptr<Store> make(std::shared_ptr<ContainerService> service, Hooks hooks = defaultHooks());
    static Store& shared();

    // Observable state.
    std::vector<Container> containers() const { return m_containers.get(); }
    std::vector<Image> images() const { return m_images.get(); }
    std::vector<Volume> volumes() const { return m_volumes.get(); }
    bool isLoaded() const { return m_isLoaded.get(); }
    std::optional<std::string> lastError() const { return m_lastError.get(); }
    std::map<std::string, Busy> busy() const { return m_busy.get(); }
    std::map<std::string, int64_t> changes() const { return m_changes.get(); }
    void setBusy(const std::string& id, std::optional<Busy> mark);

    void beginShowing();
    void endShowing();
    void refresh();
    void scheduleRefresh();
    dispatch::Task<void> read();

    // One action on the engine: the container's busy mark while it runs, a read of the lists after
    // it, its failure as a Failure (the mark cleared and a refresh asked for).
    using Request = std::function<DockerResponse(const std::filesystem::path&)>;
    dispatch::Task<void> perform(std::optional<std::string> id, std::optional<Busy> busy, Request request);
    // False when a stop or a forced removal interrupted the start (then no failure is reported).
    dispatch::Task<bool> startContainer(std::string id);
    // Right before a stop or a forced removal: whether a start of the container is under way.
    bool noteStop(const std::string& id);
    void clearBusy(const std::optional<std::string>& id, const std::optional<Busy>& mark);

    // Pulls an image, handing each progress message to `progress` on the main queue; a read of the
    // lists follows. Throws Failure or dispatch::Cancelled.
    dispatch::Task<void> pullWithProgress(std::string reference, std::function<void(const DockerProgressMessage&)> progress);
    // The pull-image sheet's pull: one text line per message that has one.
    dispatch::Task<void> pullImage(std::string typed, std::function<void(const std::string&)> line);

    // Details for the details sidebar; an image the engine doesn't know is none. Throw Failure.
    dispatch::Task<DockerContainerDetails> containerDetails(std::string id);
    dispatch::Task<std::optional<DockerImageDetails>> imageDetails(std::string name);
    // A container's log in batches on the main queue, then its end; cancel the handle to stop it.
    std::shared_ptr<DockerStreamHandle> followLogs(const std::string& id, int64_t tail, bool follow,
                                                   std::function<void(std::vector<std::string>)> onLines,
                                                   std::function<void(std::optional<std::pair<Failure::Reason, std::string>>)> onEnd);

    // Creations from the gallery.
    std::vector<Creation> creations() const { return m_creations.get(); }
    std::string create(ContainerCreation::Request request);
    void stopCreation(const std::string& id);
    void removeCreation(const std::string& id);
    void retryCreation(const std::string& id);
    dispatch::Task<std::optional<CreationOutcome>> outcome(std::string id);
    std::optional<Creation> creation(const std::string& id) const;
    std::vector<Creation> shownCreations() const;
    std::optional<Creation> latestCreation(const std::string& reference) const;
    bool isReady() const;
    std::set<std::string> namesInUse(const std::optional<std::string>& except) const;
    std::set<int64_t> hostPortsInUse(const std::optional<std::string>& except) const;

    std::optional<Container> container(const std::string& id) const;
    std::vector<Container> containersUsingImage(const std::string& imageID) const;
    std::vector<Container> containersUsingVolume(const std::string& volume) const;

    // Reactions to the event stream `handle` (ignored unless it is the current one).
    void eventsConnected(const std::shared_ptr<DockerStreamHandle>& handle);
    void eventsArrived(const std::shared_ptr<DockerStreamHandle>& handle, const std::vector<std::string>& ids);
    void eventsEnded(const std::shared_ptr<DockerStreamHandle>& handle);

    int showing() const { return m_showing; }
    bool followsEvents() const { return static_cast<bool>(m_events); }
    bool isReading() const { return m_reading; }

private:
    Store(std::shared_ptr<ContainerService> service, Hooks hooks);
    void phaseChanged();
    void startEvents();
    void stopEvents();
    dispatch::Task<void> refreshTask();
    dispatch::Task<void> pendingRefreshTask();
    dispatch::Task<void> reconnectTask(dispatch::Duration delay);
    void show(const Shown& shown);
    std::filesystem::path socket() const { return m_hooks.socket ? *m_hooks.socket : m_service->paths().socket(); }
    enum class CreationCancel { stop, remove };
    struct CreationRun {
        dispatch::TaskHandle handle;
        std::vector<std::function<void(CreationOutcome)>> waiters;
    };
    void startCreationRun(const std::string& id);
    dispatch::Task<CreationOutcome> runCreation(std::string id);
    dispatch::Task<std::string> createForCreation(std::string id, std::string image, std::vector<ContainerCreation::Port> ports);
    dispatch::Task<CreationOutcome> finishCancelled(std::string id, std::optional<std::string> containerID);
    CreationOutcome failCreation(const std::string& id, const std::exception_ptr& error);
    void changeCreation(const std::string& id, const std::function<void(Creation&)>& change);
    void dropCreation(const std::string& id);
    std::set<int64_t> plannedHostPorts(const ContainerCreation::Request& request, const std::string& id) const;
    void actOnCreatedContainer(const std::string& containerID, bool remove);

    std::shared_ptr<ContainerService> m_service;
    Hooks m_hooks;
    Observable<std::vector<Container>> m_containers;
    Observable<std::vector<Image>> m_images;
    Observable<std::vector<Volume>> m_volumes;
    Observable<bool> m_isLoaded{false};
    Observable<std::optional<std::string>> m_lastError;
    Observable<std::map<std::string, Busy>> m_busy;
    Observable<std::map<std::string, int64_t>> m_changes;

    int m_showing = 0;
    std::unique_ptr<ObservedUpdate> m_phaseObservation;
    std::shared_ptr<DockerStreamHandle> m_events;
    std::optional<dispatch::TaskHandle> m_reconnect;
    int m_failedConnections = 0;
    std::optional<dispatch::TaskHandle> m_pendingRefresh;
    bool m_reading = false;
    bool m_readsAgain = false;
    uint64_t m_readNumber = 0;
    uint64_t m_shownNumber = 0;
    std::set<std::string> m_interruptedStarts;
    Observable<std::vector<Creation>> m_creations;
    std::map<std::string, std::shared_ptr<CreationRun>> m_creationTasks;
    std::map<std::string, CreationOutcome> m_outcomes;
    std::map<std::string, CreationCancel> m_cancelling;
};

}  // namespace brisel::ContainersStore
