// The loops that keep checking the engine while somebody looks, and the slower readings of the
// docker command's set-up and of the containers folder's size.
#include "app/containers/Background.h"
#include "app/containers/service/ContainerService.h"

#include <chrono>

namespace brisel {

using namespace std::chrono_literals;

dispatch::Task<void> ContainerService::watch() {
    auto self = shared_from_this();
    m_lastDockerRead = dispatch::Time::min();
    m_lastDiskRead = dispatch::Time::min();
    ++m_watches;
    std::exception_ptr error;
    try {
        while (!(co_await dispatch::isCancelled())) {
            co_await checkEngine();
            if (m_lastDockerRead == dispatch::Time::min() || dispatch::now() - m_lastDockerRead >= 5s) {
                m_lastDockerRead = dispatch::now();
                co_await readDocker();
            }
            if (m_lastDiskRead == dispatch::Time::min() || dispatch::now() - m_lastDiskRead >= 15s) {
                m_lastDiskRead = dispatch::now();
                co_await readDiskUsage();
            }
            co_await dispatch::sleep(phaseIs(Starting{}) ? 500ms : 2s);
        }
    } catch (...) {
        error = std::current_exception();
    }
    --m_watches;
    if (error && !dispatch::isCancellation(error)) std::rethrow_exception(error);
}

void ContainerService::beginLightWatch() {
    ++m_lightWatches;
    if (m_lightWatch) return;
    m_lightWatch = dispatch::spawn(dispatch::main(), lightWatchLoop(weak_from_this()));
}

void ContainerService::endLightWatch() {
    m_lightWatches = std::max(0, m_lightWatches - 1);
    if (m_lightWatches > 0 || !m_lightWatch) return;
    m_lightWatch->cancel();
    m_lightWatch.reset();
}

// Holds the service only while it checks, so that the loop never keeps it alive.
dispatch::Task<void> ContainerService::lightWatchLoop(std::weak_ptr<ContainerService> weak) {
    for (;;) {
        dispatch::Duration wait = 5s;
        {
            auto self = weak.lock();
            if (!self) co_return;
            if (self->m_watches == 0 && self->m_isEnabled.peek()) co_await self->checkEngine();
            if (self->phaseIs(Starting{})) wait = 1s;
        }
        co_await dispatch::sleep(wait);
    }
}

dispatch::Task<void> ContainerService::readDocker() {
    auto self = shared_from_this();
    DockerSetup::Status status = co_await background<DockerSetup::Status>(m_hooks.dockerStatus);
    if (m_docker.peek() != status) m_docker.set(status);
}

dispatch::Task<void> ContainerService::readDiskUsage() {
    auto self = shared_from_this();
    int64_t size = co_await background<int64_t>(m_hooks.folderSize);
    std::optional<int64_t> usage = size > 0 ? std::optional<int64_t>(size) : std::nullopt;
    if (m_diskUsage.peek() != usage) m_diskUsage.set(usage);
}

dispatch::Task<void> ContainerService::setUpDocker(bool switchContext) {
    auto self = shared_from_this();
    if (m_dockerChange.peek()) co_return;
    m_dockerChange.set(DockerChange::settingUp);
    if (m_dockerResult.peek()) m_dockerResult.set(std::nullopt);
    DockerResult result;
    std::exception_ptr error;
    try {
        std::function<void()> setUp = [setUp = m_hooks.dockerSetUp, switchContext] { setUp(switchContext); };
        co_await background<void>(std::move(setUp));
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        if (dispatch::isCancellation(error)) {
            m_dockerChange.set(std::nullopt);
            std::rethrow_exception(error);
        }
        result = {describe(error), true};
    } else {
        if (!switchContext) result.message = "Brisel is set up. Run \xE2\x80\x9C" "docker context use brisel\xE2\x80\x9D to switch to it.";
        else if (m_isEnabled.peek()) result.message = "docker now uses Brisel. Try \xE2\x80\x9C" "docker run hello-world\xE2\x80\x9D in Terminal.";
        else
            result.message = "docker now uses Brisel. Turn on Containers above, then try \xE2\x80\x9C" "docker run hello-world\xE2\x80\x9D in Terminal.";
    }
    m_dockerResult.set(result);
    co_await readDocker();
    m_dockerChange.set(std::nullopt);
}

dispatch::Task<void> ContainerService::removeDocker() {
    auto self = shared_from_this();
    if (m_dockerChange.peek()) co_return;
    auto before = m_docker.peek();
    const bool usedBrisel = before && before->currentContext == "brisel";
    m_dockerChange.set(DockerChange::removing);
    if (m_dockerResult.peek()) m_dockerResult.set(std::nullopt);
    DockerResult result;
    std::exception_ptr error;
    std::string now;
    try {
        now = co_await background<std::string>(m_hooks.dockerRemove);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        if (dispatch::isCancellation(error)) {
            m_dockerChange.set(std::nullopt);
            std::rethrow_exception(error);
        }
        result = {describe(error), true};
    } else {
        result.message = usedBrisel ? "The context \xE2\x80\x9C" "brisel\xE2\x80\x9D is gone. docker uses \xE2\x80\x9C" + now + "\xE2\x80\x9D again."
                                    : "The context \xE2\x80\x9C" "brisel\xE2\x80\x9D is gone.";
    }
    m_dockerResult.set(result);
    co_await readDocker();
    m_dockerChange.set(std::nullopt);
}

}  // namespace brisel
