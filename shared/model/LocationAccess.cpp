#include "shared/model/LocationAccess.h"

#include "platform/dispatch/Queue.h"

#include <mutex>

namespace brisel {

LocationManager::~LocationManager() = default;

namespace LocationAccess {

namespace {

// No location service on this host: nothing may use the location.
class HostLocationManager final : public LocationManager {
public:
    Status authorizationStatus() const override { return Status::restricted; }
    void requestWhenInUseAuthorization() override {}
};

std::mutex g_mutex;
std::function<std::unique_ptr<LocationManager>()> g_factory;
std::function<bool()> g_servicesEnabled;

std::unique_ptr<LocationManager> makeManager() {
    std::lock_guard lock(g_mutex);
    if (g_factory) return g_factory();
    return std::make_unique<HostLocationManager>();
}

}  // namespace

void setManagerFactory(std::function<std::unique_ptr<LocationManager>()> factory) {
    std::lock_guard lock(g_mutex);
    g_factory = std::move(factory);
}

void setServicesEnabledProvider(std::function<bool()> provider) {
    std::lock_guard lock(g_mutex);
    g_servicesEnabled = std::move(provider);
}

dispatch::Task<bool> servicesEnabled() {
    co_await dispatch::resumeOn(dispatch::global(dispatch::QoS::utility));
    std::function<bool()> provider;
    {
        std::lock_guard lock(g_mutex);
        provider = g_servicesEnabled;
    }
    co_return provider ? provider() : false;
}

Asking::Asking(std::unique_ptr<LocationManager> manager) : m_manager(std::move(manager)) {}

Asking::~Asking() {
    if (m_manager) m_manager->onAuthorizationChange = nullptr;
}

void Asking::begin(dispatch::Resume<bool> continuation) {
    m_continuation = std::move(continuation);
    std::weak_ptr<Asking> weak = weak_from_this();
    LocationManager* manager = m_manager.get();
    m_manager->onAuthorizationChange = [weak, manager] {
        // Read where the report arrives, decide on the main queue.
        LocationManager::Status status = manager->authorizationStatus();
        dispatch::main().async([weak, status] {
            auto self = weak.lock();
            if (self && status != LocationManager::Status::notDetermined) self->finish();
        });
    };
    if (m_manager->authorizationStatus() != LocationManager::Status::notDetermined) {
        finish();
        return;
    }
    m_manager->requestWhenInUseAuthorization();
}

void Asking::finish() {
    if (!m_continuation) return;  // answered already
    bool allowed = m_manager->authorizationStatus() == LocationManager::Status::authorized;
    dispatch::Resume<bool> continuation = *m_continuation;
    m_continuation.reset();
    continuation(allowed);
}

dispatch::Task<bool> answer() {
    co_await dispatch::resumeOn(dispatch::main());
    auto asking = std::make_shared<Asking>(makeManager());
    // The awaiter is built outside the co_await expression: GCC 12 destroys a lambda's captures twice
    // when the lambda is a temporary inside one.
    std::function<void(dispatch::Resume<bool>)> start = [asking](dispatch::Resume<bool> resume) { asking->begin(resume); };
    auto question = dispatch::completion<bool>(std::move(start));
    bool allowed = co_await question;
    co_return allowed;
}

}  // namespace LocationAccess

}  // namespace brisel
