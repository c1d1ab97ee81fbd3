#pragma once
// Whether this computer lets Brisel use its location, which a machine needs before its guest is given
// that location. The platform's part (the services switch, the authorisation and its prompt) sits
// behind LocationManager; this host has no location service, so the default manager reports the
// services off and the use not allowed, and a desktop integration or a test installs another.
#include "platform/dispatch/Task.h"

#include <functional>
#include <memory>
#include <optional>

namespace brisel {

class LocationManager {
public:
    enum class Status { notDetermined, restricted, denied, authorized };
    virtual ~LocationManager();
    virtual Status authorizationStatus() const = 0;
    // Shows the platform's permission prompt; the answer arrives through onAuthorizationChange.
    virtual void requestWhenInUseAuthorization() = 0;
    // Called, on any thread, whenever the authorisation changes.
    std::function<void()> onAuthorizationChange;
};

namespace LocationAccess {

inline constexpr const char* settingsURL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_LocationServices";

// Whether the location services are on; asked away from the main queue.
dispatch::Task<bool> servicesEnabled();
// On the main queue: true when the program may use the location, false when it may not, after
// asking the user when they have not decided yet. The answer is given exactly once.
dispatch::Task<bool> answer();

// One pending question; main queue only.
class Asking : public std::enable_shared_from_this<Asking> {
public:
    explicit Asking(std::unique_ptr<LocationManager> manager);
    ~Asking();
    void begin(dispatch::Resume<bool> continuation);
    void finish();

private:
    std::unique_ptr<LocationManager> m_manager;
    std::optional<dispatch::Resume<bool>> m_continuation;
};

// Where managers and the services switch come from (tests and desktop integrations).
void setManagerFactory(std::function<std::unique_ptr<LocationManager>()> factory);
void setServicesEnabledProvider(std::function<bool()> provider);

}  // namespace LocationAccess

}  // namespace brisel
