// Containers made from the gallery in the background: the run of each creation, Stop, Remove and
// Try Again, their outcomes and status texts.
#include "app/containers/Background.h"
#include "app/containers/ContainerGallery.h"
#include "app/containers/ContainersStoreLogs.h"
#include "app/containers/CreationPorts.h"
#include "app/containers/DockerConnection.h"
#include "app/containers/DockerValues.h"
#include "app/containers/service/ContainersStoreModel.h"
#include "foundation/UUID.h"

namespace brisel::ContainersStore {

namespace {

std::optional<std::string> trimmedName(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    const size_t first = name->find_first_not_of(" \t");
    if (first == std::string::npos) return std::nullopt;
    const size_t last = name->find_last_not_of(" \t");
    return name->substr(first, last - first + 1);
}

bool isActive(const Creation::Phase& phase) {
    return std::holds_alternative<Creation::Pulling>(phase) || std::holds_alternative<Creation::Creating>(phase) ||
           std::holds_alternative<Creation::Starting>(phase);
}

bool isConflict(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DockerAPIError& failure) {
        return failure.status() == 409;
    } catch (...) {
        return false;
    }
}

}  // namespace

std::string Creation::progressText() const {
    if (const auto* failed = std::get_if<Failed>(&phase)) return failed->failure.message();
    if (std::holds_alternative<Stopped>(phase)) return "Stopped";
    if (isStopping) return "Stopping\xE2\x80\xA6";
    if (const auto* pulling = std::get_if<Pulling>(&phase))
        return pulling->layers == 0 ? "Pulling\xE2\x80\xA6" : "Pulling\xE2\x80\xA6 " + std::to_string(pulling->layers) + " layers done";
    if (std::holds_alternative<Creating>(phase)) return "Creating\xE2\x80\xA6";
    return "Starting\xE2\x80\xA6";
}

std::string Creation::pullingText() const {
    const auto* pulling = std::get_if<Pulling>(&phase);
    if (!pulling) return progressText();
    const std::string image = tag ? ContainerCreation::reference(request.reference, *tag) : request.reference;
    if (pulling->layers == 0) return "Pulling " + image + "\xE2\x80\xA6";
    return "Pulling " + image + "\xE2\x80\xA6 " + std::to_string(pulling->layers) + " layers done";
}

std::optional<Creation> Store::creation(const std::string& id) const {
    for (const Creation& creation : m_creations.get())
        if (creation.id == id) return creation;
    return std::nullopt;
}

std::vector<Creation> Store::shownCreations() const {
    std::vector<Creation> shown;
    for (const Creation& creation : m_creations.get())
        if (!creation.containerID || !container(*creation.containerID)) shown.push_back(creation);
    return shown;
}

std::optional<Creation> Store::latestCreation(const std::string& reference) const {
    const auto creations = m_creations.get();
    for (auto it = creations.rbegin(); it != creations.rend(); ++it)
        if (it->request.reference == reference) return *it;
    return std::nullopt;
}

bool Store::isReady() const { return std::holds_alternative<ContainerService::Running>(m_service->phase()) && m_isLoaded.get(); }

std::set<std::string> Store::namesInUse(const std::optional<std::string>& except) const {
    std::set<std::string> names;
    for (const Container& container : m_containers.get()) names.insert(container.name);
    for (const Creation& creation : m_creations.get())
        if (creation.id != except) names.insert(creation.name);
    return names;
}

std::set<int64_t> Store::hostPortsInUse(const std::optional<std::string>& except) const {
    std::set<int64_t> ports;
    for (const Creation& creation : m_creations.peek())
        if (creation.id != except && isActive(creation.phase)) ports.insert(creation.hostPorts.begin(), creation.hostPorts.end());
    return ports;
}

std::set<int64_t> Store::plannedHostPorts(const ContainerCreation::Request& request, const std::string& id) const {
    return CreationPorts::plannedHostPorts(request, hostPortsInUse(id), m_hooks.portIsFree);
}

void Store::changeCreation(const std::string& id, const std::function<void(Creation&)>& change) {
    auto creations = m_creations.peek();
    for (Creation& creation : creations) {
        if (creation.id != id) continue;
        Creation changed = creation;
        change(changed);
        if (changed == creation) return;
        creation = std::move(changed);
        m_creations.set(std::move(creations));
        return;
    }
}

void Store::dropCreation(const std::string& id) {
    auto creations = m_creations.peek();
    auto it = std::find_if(creations.begin(), creations.end(), [&](const Creation& c) { return c.id == id; });
    if (it == creations.end()) return;
    creations.erase(it);
    m_creations.set(std::move(creations));
}

std::string Store::create(ContainerCreation::Request request) {
    const std::string id = UUID::random().string();
    std::string name;
    if (auto typed = trimmedName(request.name)) name = *typed;
    else name = ContainerCreation::uniqueName(request.reference, namesInUse(std::nullopt));
    Creation creation;
    creation.id = id;
    creation.tag = request.tag;
    creation.name = name;
    creation.hostPorts = plannedHostPorts(request, id);
    creation.request = std::move(request);
    auto creations = m_creations.peek();
    creations.push_back(std::move(creation));
    m_creations.set(std::move(creations));
    startCreationRun(id);
    return id;
}

void Store::startCreationRun(const std::string& id) {
    auto run = std::make_shared<CreationRun>();
    m_creationTasks[id] = run;
    std::weak_ptr<Store> weak = weak_from_this();
    run->handle = dispatch::spawn(dispatch::main(), runCreation(id), [weak, id, run](dispatch::Result<CreationOutcome> result) {
        CreationOutcome outcome;
        if (result.succeeded()) outcome = result.value();
        if (auto self = weak.lock()) {
            self->m_outcomes[id] = outcome;
            if (auto it = self->m_creationTasks.find(id); it != self->m_creationTasks.end() && it->second == run) self->m_creationTasks.erase(it);
            self->m_cancelling.erase(id);
        }
        auto waiters = std::move(run->waiters);
        for (auto& waiter : waiters) waiter(outcome);
    });
}

dispatch::Task<std::optional<CreationOutcome>> Store::outcome(std::string id) {
    auto self = shared_from_this();
    if (auto it = m_outcomes.find(id); it != m_outcomes.end()) co_return it->second;
    auto it = m_creationTasks.find(id);
    if (it == m_creationTasks.end()) co_return std::nullopt;
    auto run = it->second;
    auto ended = dispatch::completion<CreationOutcome>([run](dispatch::Resume<CreationOutcome> resume) {
        run->waiters.push_back([resume](CreationOutcome outcome) { resume(std::move(outcome)); });
    });
    CreationOutcome outcome = co_await ended;
    co_return outcome;
}

CreationOutcome Store::failCreation(const std::string& id, const std::exception_ptr& error) {
    Failure failure = [&] {
        try {
            std::rethrow_exception(error);
        } catch (const Failure& own) {
            return own;
        } catch (...) {
            auto [reason, message] = errorText(error);
            return Failure(reason, message);
        }
    }();
    changeCreation(id, [&](Creation& creation) {
        creation.phase = Creation::Failed{failure};
        creation.hostPorts.clear();
    });
    return CreationOutcome{CreationOutcome::Kind::failed, std::nullopt, failure};
}

dispatch::Task<CreationOutcome> Store::runCreation(std::string id) {
    auto self = shared_from_this();
    auto found = creation(id);
    if (!found) co_return CreationOutcome{CreationOutcome::Kind::removed, std::nullopt, std::nullopt};
    const std::filesystem::path socket = this->socket();

    // Each step's error is taken out of its handler: GCC 12 mishandles awaits and throws inside one.
    std::exception_ptr error;
    std::string image;
    std::optional<DockerImageDetails> details;
    std::string containerID;
    try {
        std::string tag;
        if (found->tag) {
            tag = *found->tag;
        } else {
            std::function<std::string()> lookUp = [defaultTag = m_hooks.defaultTag, reference = found->request.reference] { return defaultTag(reference); };
            tag = co_await background<std::string>(lookUp);
            changeCreation(id, [&](Creation& creation) { creation.tag = tag; });
        }
        co_await dispatch::checkCancellation();
        image = ContainerCreation::reference(found->request.reference, tag);
        std::function<std::optional<DockerImageDetails>()> check = [inspect = m_hooks.inspectImage, socket, image]() -> std::optional<DockerImageDetails> {
            try {
                return inspect(socket, image);
            } catch (const DockerAPIError& failure) {
                if (failure.status() == 404) return std::nullopt;
                throw;
            }
        };
        details = co_await background<std::optional<DockerImageDetails>>(check);
        if (!details) {
            std::function<void(const DockerProgressMessage&)> progress = [weak = weak_from_this(), id](const DockerProgressMessage& message) {
                auto store = weak.lock();
                if (!store) return;
                store->changeCreation(id, [&](Creation& creation) {
                    if (creation.layers.apply(message) && std::holds_alternative<Creation::Pulling>(creation.phase))
                        creation.phase = Creation::Pulling{static_cast<int64_t>(creation.layers.done.size())};
                });
            };
            co_await pullWithProgress(image, progress);
            details = co_await background<std::optional<DockerImageDetails>>(check);
        }
        co_await dispatch::checkCancellation();
        if (!details) throw creationFailure(std::make_exception_ptr(DockerAPIError(404, "")), image, std::nullopt);
        changeCreation(id, [](Creation& creation) { creation.phase = Creation::Creating{}; });
        const auto current = creation(id);
        const std::vector<std::string> exposed = details->config ? exposedPortKeys(*details->config) : std::vector<std::string>{};
        const auto ports = ContainerCreation::choosePorts(exposed, current ? current->request.ports : std::vector<ContainerCreation::PortChoice>{},
                                                          hostPortsInUse(id), m_hooks.portIsFree);
        changeCreation(id, [&](Creation& creation) {
            creation.hostPorts.clear();
            for (const auto& port : ports)
                if (port.hostPort) creation.hostPorts.insert(*port.hostPort);
        });
        containerID = co_await createForCreation(id, image, ports);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        if (m_cancelling.count(id)) co_return co_await finishCancelled(id, std::nullopt);
        co_return failCreation(id, error);
    }
    if (co_await dispatch::isCancelled()) co_return co_await finishCancelled(id, containerID);
    changeCreation(id, [&](Creation& creation) {
        creation.containerID = containerID;
        creation.phase = Creation::Starting{};
    });

    bool started = false;
    try {
        started = co_await startContainer(containerID);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        if (dispatch::isCancellation(error)) co_return co_await finishCancelled(id, containerID);
        co_await read();
        dropCreation(id);
        co_return CreationOutcome{CreationOutcome::Kind::notStarted, containerID, startFailure(error)};
    }
    if (!started) co_return co_await finishCancelled(id, containerID);
    dropCreation(id);
    co_return CreationOutcome{CreationOutcome::Kind::running, containerID, std::nullopt};
}

dispatch::Task<std::string> Store::createForCreation(std::string id, std::string image, std::vector<ContainerCreation::Port> ports) {
    auto found = creation(id);
    if (!found) throw dispatch::Cancelled();
    const std::optional<std::string> typed = trimmedName(found->request.name);
    std::set<std::string> names = namesInUse(id);
    std::string name = typed ? *typed : ContainerCreation::uniqueName(found->request.reference, names);
    const ContainerCreation::Body body(image, found->request.environment, ports);
    const std::filesystem::path socket = this->socket();
    for (int attempt = 0;; ++attempt) {
        changeCreation(id, [&](Creation& creation) { creation.name = name; });
        std::function<DockerIDResponse()> send = [create = m_hooks.createContainer, name, body, socket] { return create(name, body, socket); };
        std::exception_ptr error;
        DockerIDResponse answer;
        try {
            answer = co_await background<DockerIDResponse>(send);
        } catch (...) {
            error = std::current_exception();
        }
        if (!error) {
            if (!answer.id || answer.id->empty()) throw Failure(Failure::Reason::other, "Containers answered with an error.");
            co_return *answer.id;
        }
        if (dispatch::isCancellation(error)) std::rethrow_exception(error);
        if (isConflict(error) && !typed && attempt == 0) {
            names.insert(name);
            name = ContainerCreation::uniqueName(found->request.reference, names);
            continue;
        }
        throw creationFailure(error, image, name);
    }
}

// The run's task is cancelled by now, so nothing more can be awaited in it: what is left to do
// (the forced removal, the read before the creation leaves the list) runs as tasks of their own.
dispatch::Task<CreationOutcome> Store::finishCancelled(std::string id, std::optional<std::string> containerID) {
    const auto entry = m_cancelling.find(id);
    const CreationCancel cancel = entry == m_cancelling.end() ? CreationCancel::stop : entry->second;
    if (entry != m_cancelling.end()) m_cancelling.erase(entry);
    if (cancel == CreationCancel::remove) {
        dropCreation(id);
        if (containerID) {
            Request remove = [forceRemove = m_hooks.forceRemove, containerID](const std::filesystem::path& socket) {
                return forceRemove(socket, *containerID, false);
            };
            dispatch::spawn(dispatch::main(), perform(std::nullopt, std::nullopt, remove), [](dispatch::Result<void>) {});
        }
        co_return CreationOutcome{CreationOutcome::Kind::removed, std::nullopt, std::nullopt};
    }
    if (containerID) {
        std::weak_ptr<Store> weak = weak_from_this();
        dispatch::spawn(dispatch::main(), read(), [weak, id](dispatch::Result<void>) {
            if (auto store = weak.lock()) store->dropCreation(id);
        });
    } else {
        changeCreation(id, [](Creation& creation) {
            creation.phase = Creation::Stopped{};
            creation.isStopping = false;
            creation.hostPorts.clear();
        });
    }
    co_return CreationOutcome{CreationOutcome::Kind::stopped, std::nullopt, std::nullopt};
}

void Store::actOnCreatedContainer(const std::string& containerID, bool remove) {
    const bool afterStart = noteStop(containerID);
    Request request;
    if (remove) {
        request = [forceRemove = m_hooks.forceRemove, containerID, afterStart](const std::filesystem::path& socket) {
            return forceRemove(socket, containerID, afterStart);
        };
    } else {
        request = [stop = m_hooks.stop, containerID, afterStart](const std::filesystem::path& socket) { return stop(socket, containerID, afterStart); };
    }
    dispatch::spawn(dispatch::main(), perform(containerID, remove ? Busy::removing : Busy::stopping, request), [](dispatch::Result<void>) {});
}

void Store::stopCreation(const std::string& id) {
    auto found = creation(id);
    if (!found || !isActive(found->phase) || !m_creationTasks.count(id) || m_cancelling.count(id)) return;
    m_cancelling[id] = CreationCancel::stop;
    changeCreation(id, [](Creation& creation) { creation.isStopping = true; });
    m_creationTasks[id]->handle.cancel();
    if (found->containerID) actOnCreatedContainer(*found->containerID, false);
}

void Store::removeCreation(const std::string& id) {
    auto found = creation(id);
    if (!found) return;
    dropCreation(id);
    auto run = m_creationTasks.find(id);
    if (run == m_creationTasks.end()) {
        m_outcomes[id] = CreationOutcome{CreationOutcome::Kind::removed, std::nullopt, std::nullopt};
        return;
    }
    m_cancelling[id] = CreationCancel::remove;
    run->second->handle.cancel();
    if (found->containerID) actOnCreatedContainer(*found->containerID, true);
}

void Store::retryCreation(const std::string& id) {
    auto found = creation(id);
    if (!found || m_creationTasks.count(id)) return;
    if (!std::holds_alternative<Creation::Failed>(found->phase) && !std::holds_alternative<Creation::Stopped>(found->phase)) return;
    const auto planned = plannedHostPorts(found->request, id);
    changeCreation(id, [&](Creation& creation) {
        creation.phase = Creation::Pulling{};
        creation.isStopping = false;
        creation.layers = {};
        creation.hostPorts = planned;
    });
    m_outcomes.erase(id);
    startCreationRun(id);
}

}  // namespace brisel::ContainersStore
