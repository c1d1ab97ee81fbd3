#include "machine/agents/AutoSignInRequests.h"

namespace brisel {

std::shared_ptr<AutoSignInRequests> AutoSignInRequests::make() {
    return std::shared_ptr<AutoSignInRequests>(new AutoSignInRequests());
}

void AutoSignInRequests::add(const UUID& request, Completion completion) { m_requests[request] = std::move(completion); }

void AutoSignInRequests::complete(const UUID& request, AutoSignInResult result) {
    auto found = m_requests.find(request);
    if (found == m_requests.end()) return;
    Completion completion = std::move(found->second);
    m_requests.erase(found);
    completion(std::move(result));
}

dispatch::Task<void> AutoSignInRequests::startTimeout(UUID request) {
    std::weak_ptr<AutoSignInRequests> weak = weak_from_this();
    try {
        co_await dispatch::sleep(std::chrono::seconds(30));
    } catch (const dispatch::Cancelled&) {
    }
    auto self = weak.lock();
    if (!self) co_return;
    self->complete(request, AutoSignInResult::failed("Brisel Tools in Windows didn't answer within 30 seconds."));
}

void AutoSignInRequests::failAll() {
    auto taken = std::move(m_requests);
    m_requests.clear();
    for (auto& [id, completion] : taken) {
        completion(AutoSignInResult::failed("Brisel Tools in Windows disconnected before they answered."));
    }
}

}  // namespace brisel
