#pragma once
// The pending automatic sign-in changes of a Windows guest: each ends once, with the guest's answer,
// after 30 seconds without one, or when the guest tools disconnect. Main thread only.
#include "foundation/UUID.h"
#include "platform/dispatch/Task.h"
#include "shared/link/SignInResults.h"

#include <functional>
#include <map>
#include <memory>

namespace brisel {

class AutoSignInRequests : public std::enable_shared_from_this<AutoSignInRequests> {
public:
    using Completion = std::function<void(AutoSignInResult)>;

    static std::shared_ptr<AutoSignInRequests> make();
    void add(const UUID& request, Completion completion);
    void complete(const UUID& request, AutoSignInResult result);
    // Waits 30 seconds (also when cancelled early) and fails the request if it is still pending.
    dispatch::Task<void> startTimeout(UUID request);
    void failAll();
    size_t pending() const { return m_requests.size(); }

private:
    AutoSignInRequests() = default;
    std::map<UUID, Completion> m_requests;
};

}  // namespace brisel
