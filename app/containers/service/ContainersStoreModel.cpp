#include "app/containers/service/ContainersStoreModel.h"

#include "app/containers/Background.h"
#include "app/containers/ContainerGallery.h"
#include "app/containers/ContainersStoreEvents.h"
#include "app/containers/ContainersStoreLogs.h"
#include "app/containers/CreationPorts.h"
#include "app/containers/DockerHubSearch.h"
#include "app/containers/RegistryClient.h"
#include "app/containers/ContainersStoreFailure.h"
#include "app/containers/ContainersStorePull.h"
#include "app/containers/DockerConnection.h"

#include <chrono>

namespace brisel::ContainersStore {

using namespace std::chrono_literals;

namespace {

template <class T>
void assign(Observable<T>& property, T value) {
    if (!(property.peek() == value)) property.set(std::move(value));
}

bool isEngineOff(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DockerClientError& failure) {
        return failure.kind() == DockerClientError::Kind::notRunning;
    } catch (...) {
        return false;
    }
}

}  // namespace

Store::Hooks Store::defaultHooks() {
    Hooks hooks;
    hooks.readLists = [](const std::filesystem::path& socket) { return ContainersStore::readLists(socket); };
    hooks.startEvents = [](const std::filesystem::path& socket, EventReports reports) {
        return ContainersStore::startEvents(socket, std::move(reports));
    };
    hooks.pull = [](const std::string& reference, const std::filesystem::path& socket, DockerStreamHandle& handle,
                    const std::function<void(const DockerProgressMessage&)>& onMessage) {
        ContainersStore::pull(reference, socket, handle, onMessage);
    };
    hooks.defaultTag = [](const std::string& reference) {
        ContainerGallery::TagSources sources;
        sources.registry = [](const std::string& registry, const std::string& repository) {
            return RegistryClient().defaultTag(registry, repository).first;
        };
        sources.dockerHub = [](const std::string& hubNamespace, const std::string& name) {
            DockerHub::Service hub;
            return hub.defaultTag(hubNamespace, name);
        };
        return ContainerGallery::defaultTag(reference, sources);
    };
    hooks.inspectImage = [](const std::filesystem::path& socket, const std::string& image) { return ContainersStore::inspectImage(socket, image); };
    hooks.createContainer = [](const std::string& name, const ContainerCreation::Body& body, const std::filesystem::path& socket) {
        return ContainersStore::createContainer(name, body, socket);
    };
    hooks.stop = [](const std::filesystem::path& socket, const std::string& id, bool afterStart) { return ContainersStore::stop(socket, id, afterStart); };
    hooks.forceRemove = [](const std::filesystem::path& socket, const std::string& id, bool afterStart) {
        return ContainersStore::remove(socket, id, true, false, afterStart);
    };
    hooks.portIsFree = [](int64_t port, bool udp) { return CreationPorts::portIsFree(port, udp); };
    hooks.start = [](const std::filesystem::path& socket, const std::string& id) { return ContainersStore::start(socket, id); };
    return hooks;
}

std::shared_ptr<Store> Store::make(std::shared_ptr<ContainerService> service, Hooks hooks) {
    return std::shared_ptr<Store>(new Store(std::move(service), std::move(hooks)));
}

Store& Store::shared() {
    static std::shared_ptr<Store> store = make(std::shared_ptr<ContainerService>(&ContainerService::shared(), [](ContainerService*) {}));
    return *store;
}

Store::Store(std::shared_ptr<ContainerService> service, Hooks hooks) : m_service(std::move(service)), m_hooks(std::move(hooks)) {}

void Store::setBusy(const std::string& id, std::optional<Busy> mark) {
    auto busy = m_busy.peek();
    if (mark) busy[id] = *mark;
    else busy.erase(id);
    assign(m_busy, std::move(busy));
}

void Store::beginShowing() {
    ++m_showing;
    if (m_showing > 1) {
        refresh();
        return;
    }
    m_service->beginLightWatch();
    std::weak_ptr<Store> weak = weak_from_this();
    m_phaseObservation = std::make_unique<ObservedUpdate>([weak] {
        if (auto self = weak.lock()) self->phaseChanged();
    });
}

void Store::endShowing() {
    if (m_showing <= 0) return;
    if (--m_showing > 0) return;
    m_service->endLightWatch();
    if (m_phaseObservation) m_phaseObservation->cancel();
    m_phaseObservation.reset();
    stopEvents();
    if (m_pendingRefresh) m_pendingRefresh->cancel();
    m_pendingRefresh.reset();
}

void Store::phaseChanged() {
    if (std::holds_alternative<ContainerService::Running>(m_service->phase())) {
        startEvents();
        refresh();
        return;
    }
    stopEvents();
    // Read through the observables, so that a late change of one while Containers doesn't run is
    // reset again.
    if (m_isLoaded.get()) m_isLoaded.set(false);
    if (m_lastError.get()) m_lastError.set(std::nullopt);
    if (!m_containers.get().empty()) m_containers.set({});
    if (!m_images.get().empty()) m_images.set({});
    if (!m_volumes.get().empty()) m_volumes.set({});
    if (!m_changes.get().empty()) m_changes.set({});
}

void Store::startEvents() {
    if (m_showing <= 0 || m_events) return;
    std::weak_ptr<Store> weak = weak_from_this();
    auto current = std::make_shared<std::weak_ptr<DockerStreamHandle>>();
    EventReports reports;
    reports.connected = [weak, current] {
        if (auto self = weak.lock()) self->eventsConnected(current->lock());
    };
    reports.events = [weak, current](std::vector<std::string> ids) {
        if (auto self = weak.lock()) self->eventsArrived(current->lock(), ids);
    };
    reports.ended = [weak, current] {
        if (auto self = weak.lock()) self->eventsEnded(current->lock());
    };
    m_events = m_hooks.startEvents(socket(), std::move(reports));
    *current = m_events;
}

void Store::stopEvents() {
    if (m_events) m_events->cancel();
    m_events.reset();
    if (m_reconnect) m_reconnect->cancel();
    m_reconnect.reset();
    m_failedConnections = 0;
}

void Store::eventsConnected(const std::shared_ptr<DockerStreamHandle>& handle) {
    if (!handle || handle != m_events) return;
    m_failedConnections = 0;
    refresh();
}

void Store::eventsArrived(const std::shared_ptr<DockerStreamHandle>& handle, const std::vector<std::string>& ids) {
    if (!handle || handle != m_events) return;
    if (!ids.empty()) {
        auto changes = m_changes.peek();
        for (const std::string& id : ids) ++changes[id];
        m_changes.set(std::move(changes));
    }
    scheduleRefresh();
}

void Store::eventsEnded(const std::shared_ptr<DockerStreamHandle>& handle) {
    if (!handle || handle != m_events) return;
    m_events.reset();
    const dispatch::Duration delay = m_failedConnections == 0 ? dispatch::Duration(1s) : m_failedConnections == 1 ? dispatch::Duration(2s) : dispatch::Duration(5s);
    ++m_failedConnections;
    m_reconnect = dispatch::spawn(dispatch::main(), reconnectTask(delay));
}

dispatch::Task<void> Store::reconnectTask(dispatch::Duration delay) {
    auto self = shared_from_this();
    co_await m_service->checkEngine();
    co_await dispatch::sleep(delay);
    if (co_await dispatch::isCancelled()) co_return;
    m_reconnect.reset();
    startEvents();
}

void Store::refresh() {
    if (!std::holds_alternative<ContainerService::Running>(m_service->phase())) return;
    if (m_reading) {
        m_readsAgain = true;
        return;
    }
    m_reading = true;
    dispatch::spawn(dispatch::main(), refreshTask());
}

dispatch::Task<void> Store::refreshTask() {
    auto self = shared_from_this();
    std::exception_ptr error;
    try {
        co_await read();
    } catch (...) {
        error = std::current_exception();
    }
    m_reading = false;
    if (m_readsAgain) {
        m_readsAgain = false;
        refresh();
    }
}

void Store::scheduleRefresh() {
    if (m_pendingRefresh) return;
    m_pendingRefresh = dispatch::spawn(dispatch::main(), pendingRefreshTask());
}

dispatch::Task<void> Store::pendingRefreshTask() {
    auto self = shared_from_this();
    std::exception_ptr error;
    try {
        co_await dispatch::sleep(150ms);
    } catch (...) {
        error = std::current_exception();
    }
    m_pendingRefresh.reset();
    if (!error) refresh();
}

dispatch::Task<void> Store::read() {
    auto self = shared_from_this();
    const std::filesystem::path socket = this->socket();
    const uint64_t number = ++m_readNumber;
    std::function<Lists()> fetch = [readLists = m_hooks.readLists, socket] { return readLists(socket); };
    std::optional<Lists> lists;
    std::exception_ptr error;
    try {
        lists = co_await background<Lists>(fetch);
    } catch (...) {
        error = std::current_exception();
    }
    if (error && dispatch::isCancellation(error)) std::rethrow_exception(error);
    if (lists) {
        if (!std::holds_alternative<ContainerService::Running>(m_service->phase()) || m_shownNumber >= number) co_return;
        m_shownNumber = number;
        show(apply(*lists));
        assign(m_isLoaded, true);
        assign(m_lastError, std::optional<std::string>());
        co_return;
    }
    if (isEngineOff(error)) {
        co_await m_service->checkEngine();
        co_return;
    }
    if (m_shownNumber >= number) co_return;
    m_shownNumber = number;
    assign(m_lastError, std::optional<std::string>(errorText(error).second));
    assign(m_isLoaded, true);
}

void Store::show(const Shown& shown) {
    assign(m_containers, shown.containers);
    assign(m_images, shown.images);
    assign(m_volumes, shown.volumes);
    auto changes = m_changes.peek();
    std::map<std::string, int64_t> kept;
    bool stale = false;
    for (const auto& [id, count] : changes) {
        const bool present = std::any_of(shown.containers.begin(), shown.containers.end(), [&](const Container& c) { return c.id == id; });
        if (present) kept[id] = count;
        else stale = true;
    }
    if (stale) m_changes.set(std::move(kept));
}

bool Store::noteStop(const std::string& id) {
    auto busy = m_busy.peek();
    auto it = busy.find(id);
    if (it == busy.end() || it->second != Busy::starting) return false;
    m_interruptedStarts.insert(id);
    return true;
}

void Store::clearBusy(const std::optional<std::string>& id, const std::optional<Busy>& mark) {
    if (!id) return;
    auto busy = m_busy.peek();
    auto it = busy.find(*id);
    const std::optional<Busy> current = it == busy.end() ? std::nullopt : std::optional<Busy>(it->second);
    if (current != mark || it == busy.end()) return;
    busy.erase(it);
    m_busy.set(std::move(busy));
}

dispatch::Task<void> Store::perform(std::optional<std::string> id, std::optional<Busy> busy, Request request) {
    auto self = shared_from_this();
    if (id && busy) setBusy(*id, busy);
    const std::filesystem::path socket = this->socket();
    std::function<DockerResponse()> exchange = [request, socket] { return request(socket); };
    std::exception_ptr error;
    try {
        co_await background<DockerResponse>(exchange);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        if (dispatch::isCancellation(error)) {
            clearBusy(id, busy);
            std::rethrow_exception(error);
        }
        refresh();
        auto [reason, message] = errorText(error);
        clearBusy(id, busy);
        throw Failure(reason, message);
    }
    co_await read();
    if (id && container(*id)) {
        auto changes = m_changes.peek();
        ++changes[*id];
        m_changes.set(std::move(changes));
    }
    clearBusy(id, busy);
}

dispatch::Task<bool> Store::startContainer(std::string id) {
    auto self = shared_from_this();
    std::exception_ptr error;
    try {
        Request request = [start = m_hooks.start, id](const std::filesystem::path& socket) { return start(socket, id); };
        co_await perform(id, Busy::starting, request);
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) {
        m_interruptedStarts.erase(id);
        co_return true;
    }
    if (!dispatch::isCancellation(error) && m_interruptedStarts.count(id)) {
        co_await read();
        m_interruptedStarts.erase(id);
        co_return false;
    }
    m_interruptedStarts.erase(id);
    std::rethrow_exception(error);
}

dispatch::Task<void> Store::pullWithProgress(std::string reference, std::function<void(const DockerProgressMessage&)> progress) {
    auto self = shared_from_this();
    auto handle = std::make_shared<DockerStreamHandle>();
    const std::filesystem::path socket = this->socket();
    auto run = [pull = m_hooks.pull, reference, socket, handle, progress](dispatch::Resume<void> resume) {
        dispatch::global().async([pull, reference, socket, handle, progress, resume] {
            try {
                pull(reference, socket, *handle, [progress](const DockerProgressMessage& message) {
                    dispatch::main().async([progress, message] { progress(message); });
                });
                resume();
            } catch (...) {
                resume.fail(std::current_exception());
            }
        });
    };
    // A cancelled task shuts the pull's socket down, which ends the blocking read at once.
    auto pulled = dispatch::completion<void>(run, [handle] { handle->cancel(); });
    std::exception_ptr error;
    try {
        co_await pulled;
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) {
        co_await read();
        co_return;
    }
    if (dispatch::isCancellation(error) || handle->isCancelled()) throw dispatch::Cancelled();
    refresh();
    throw pullFailure(error, reference);
}

dispatch::Task<void> Store::pullImage(std::string typed, std::function<void(const std::string&)> line) {
    const size_t first = typed.find_first_not_of(" \t\r\n");
    const size_t last = typed.find_last_not_of(" \t\r\n");
    const std::string reference = first == std::string::npos ? std::string() : typed.substr(first, last - first + 1);
    std::function<void(const DockerProgressMessage&)> progress = [line, reference](const DockerProgressMessage& message) {
        if (auto text = progressLine(message, reference)) line(*text);
    };
    co_await pullWithProgress(reference, progress);
}

dispatch::Task<DockerContainerDetails> Store::containerDetails(std::string id) {
    auto self = shared_from_this();
    std::function<DockerContainerDetails()> request = [socket = socket(), id] { return inspect(socket, id); };
    std::exception_ptr error;
    std::optional<DockerContainerDetails> details;
    try {
        details = co_await background<DockerContainerDetails>(request);
    } catch (...) {
        error = std::current_exception();
    }
    if (details) co_return *details;
    if (dispatch::isCancellation(error)) std::rethrow_exception(error);
    auto [reason, message] = errorText(error);
    throw Failure(reason, message);
}

dispatch::Task<std::optional<DockerImageDetails>> Store::imageDetails(std::string name) {
    auto self = shared_from_this();
    std::function<std::optional<DockerImageDetails>()> request = [inspect = m_hooks.inspectImage, socket = socket(),
                                                                  name]() -> std::optional<DockerImageDetails> {
        try {
            return inspect(socket, name);
        } catch (const DockerAPIError& failure) {
            if (failure.status() == 404) return std::nullopt;
            throw;
        }
    };
    std::exception_ptr error;
    std::optional<DockerImageDetails> details;
    try {
        details = co_await background<std::optional<DockerImageDetails>>(request);
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) co_return details;
    if (dispatch::isCancellation(error)) std::rethrow_exception(error);
    auto [reason, message] = errorText(error);
    throw Failure(reason, message);
}

std::shared_ptr<DockerStreamHandle> Store::followLogs(const std::string& id, int64_t tail, bool follow,
                                                      std::function<void(std::vector<std::string>)> onLines,
                                                      std::function<void(std::optional<std::pair<Failure::Reason, std::string>>)> onEnd) {
    return ContainersStore::followLogs(socket(), id, tail, follow, std::move(onLines), std::move(onEnd));
}

std::optional<Container> Store::container(const std::string& id) const {
    for (const Container& container : m_containers.get())
        if (container.id == id) return container;
    return std::nullopt;
}

std::vector<Container> Store::containersUsingImage(const std::string& imageID) const {
    std::vector<Container> found;
    for (const Container& container : m_containers.get())
        if (container.imageID == imageID) found.push_back(container);
    return found;
}

std::vector<Container> Store::containersUsingVolume(const std::string& volume) const {
    std::vector<Container> found;
    for (const Container& container : m_containers.get()) {
        const bool uses = std::any_of(container.mounts.begin(), container.mounts.end(),
                                      [&](const DockerContainerSummary::Mount& mount) { return mount.type == "volume" && mount.name == volume; });
        if (uses) found.push_back(container);
    }
    return found;
}

}  // namespace brisel::ContainersStore
