#include "machine/windows/WindowsSignIn.h"

#include <cctype>
#include <cstdio>

#include "foundation/Base64.h"
#include "hypervisor/virtio/AgentChannel.h"
#include "machine/devices/DeviceLog.h"
#include "machine/windows/SignInPortLine.h"
#include "platform/dispatch/Queue.h"

namespace brisel {

namespace {

bool sameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

std::string hex(uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

}  // namespace

std::shared_ptr<WindowsSignIn> WindowsSignIn::make(std::shared_ptr<korvane::AgentChannel> channel, AccountProvider account) {
    std::shared_ptr<WindowsSignIn> signIn(new WindowsSignIn(std::move(channel), std::move(account)));
    signIn->attach();
    return signIn;
}

WindowsSignIn::WindowsSignIn(std::shared_ptr<korvane::AgentChannel> channel, AccountProvider account)
    : m_channel(std::move(channel)), m_account(std::move(account)) {}

WindowsSignIn::~WindowsSignIn() { stop(); }

void WindowsSignIn::attach() {
    m_channel->setTracesLineText(false);
    std::weak_ptr<WindowsSignIn> weak = weak_from_this();
    m_channel->onLine = [weak](const std::string& line) {
        dispatch::main().async([weak, line] {
            if (auto self = weak.lock()) self->handleLine(line);
        });
    };
    m_channel->onConnection = [weak](bool open) {
        dispatch::main().async([weak, open] {
            auto self = weak.lock();
            if (!self || self->m_stopped) return;
            if (open) self->send("hello");  // the provider answers with its own hello
            else self->setConnected(false);
        });
    };
}

void WindowsSignIn::send(const std::string& line) {
    if (m_channel) m_channel->send(line);
}

void WindowsSignIn::setConnected(bool connected) {
    if (connected == m_connected) return;
    m_connected = connected;
    if (!connected) {
        if (m_poll) m_poll->cancel();
        m_poll.reset();
        return;
    }
    startPolling();
}

void WindowsSignIn::startPolling() {
    if (m_poll || !m_connected || !m_isRunning || m_stopped) return;
    m_poll.emplace(dispatch::main());
    std::weak_ptr<WindowsSignIn> weak = weak_from_this();
    m_poll->setEventHandler([weak] {
        if (auto self = weak.lock(); self && self->m_connected && self->m_isRunning) self->send("poll");
    });
    m_poll->schedule(pollInterval, pollInterval);
    m_poll->resume();
}

void WindowsSignIn::setRunning(bool running) {
    if (m_stopped || running == m_isRunning) return;
    m_isRunning = running;
    if (!running) {
        // A paused or stopping machine answers no polls.
        if (m_poll) m_poll->cancel();
        m_poll.reset();
        return;
    }
    if (m_connected) startPolling();
    else send("hello");  // the provider answers with its own hello
}

void WindowsSignIn::offer(const std::optional<std::string>& account) {
    send(account ? "account " + base64Encode(*account) : std::string("account-off"));
    bool changed = account != m_offered;
    m_offered = account;
    if (changed && onOfferChange) onOfferChange(m_offered);
}

void WindowsSignIn::handleLine(const std::string& line) {
    if (m_stopped) return;
    auto parsed = SignInPort::parseGuestLine(line);
    if (!parsed) {
        // Only the kind of line: its words may hold a password.
        deviceLog("Windows sign-in: a line that isn't understood (" + line.substr(0, line.find(' ')).substr(0, 32) + ")");
        return;
    }
    if (auto* hello = std::get_if<SignInPort::Hello>(&*parsed)) {
        m_version = hello->version;
        offer(m_account ? m_account() : std::nullopt);
        setConnected(true);
        if (onScreenChange) onScreenChange(hello->scenario);
    } else if (auto* touch = std::get_if<SignInPort::TouchID>(&*parsed)) {
        Request request{touch->request, touch->account, dispatch::now()};
        if (m_touchedAt && request.arrived - *m_touchedAt <= touchedWindow) {
            m_touchedAt.reset();
            m_waiting.reset();
            m_request = request;
            deviceLog("Touch ID: for Windows' request " + request.id.string() + ": Brisel is asked for the password");
            if (onRequest) onRequest(m_request);
        } else {
            m_waiting = request;
            if (onWaiting) onWaiting(m_waiting);
        }
    } else if (auto* withdrawn = std::get_if<SignInPort::Withdrawn>(&*parsed)) {
        forget(withdrawn->request);
        if (m_pending.count(withdrawn->request)) end(withdrawn->request, Outcome::gone);
    } else if (auto* unavailable = std::get_if<SignInPort::Unavailable>(&*parsed)) {
        end(unavailable->request, Outcome::gone);
    } else if (auto* result = std::get_if<SignInPort::Result>(&*parsed)) {
        if (result->status != 0)
            deviceLog("Windows sign-in: request " + result->request.string() + " ended with status " + hex(result->status) +
                      ", substatus " + hex(result->substatus));
        Outcome outcome = result->status == 0                                            ? Outcome::signedIn
                          : result->status == 0xC000006A || result->status == 0xC000006D ? Outcome::refused
                                                                                          : Outcome::failed;
        auto found = m_pending.find(result->request);
        bool hostStarted = found != m_pending.end() && found->second.kind != Kind::touchID;
        end(result->request, outcome);
        // A wrong password of our own sign-in: the kept account may have changed meanwhile.
        if (outcome == Outcome::refused && hostStarted && m_connected) offer(m_account ? m_account() : std::nullopt);
    }
}

void WindowsSignIn::forget(const UUID& id) {
    if (m_waiting && m_waiting->id == id) {
        m_waiting.reset();
        if (onWaiting) onWaiting(m_waiting);
    }
    if (m_request && m_request->id == id) {
        m_request.reset();
        if (onRequest) onRequest(m_request);
    }
}

void WindowsSignIn::end(const UUID& id, Outcome outcome) {
    auto found = m_pending.find(id);
    if (found == m_pending.end()) return;
    Pending pending = std::move(found->second);
    m_pending.erase(found);
    if (onSignInEnded) onSignInEnded(outcome, pending.kind);
    if (pending.completion) pending.completion(outcome);
}

void WindowsSignIn::refreshAccount() {
    if (!m_isRunning || !m_connected) return;
    auto account = m_account ? m_account() : std::nullopt;
    if (account == m_offered) return;
    offer(account);
    if (!account) {
        for (auto* pending : {&m_waiting, &m_request}) {
            if (!*pending) continue;
            UUID id = (*pending)->id;
            send("cancelled " + id.string() + " " + base64Encode(std::string(noLongerSignsIn)));
            forget(id);
        }
    }
}

void WindowsSignIn::touched() {
    if (m_waiting) {
        deviceLog("Touch ID: for Windows' request " + m_waiting->id.string() + ": Brisel is asked for the password");
        m_request = m_waiting;
        m_waiting.reset();
        if (onWaiting) onWaiting(m_waiting);
        if (onRequest) onRequest(m_request);
        return;
    }
    deviceLog("Touch ID: no request from Windows yet: the next one within 5 seconds counts");
    m_touchedAt = dispatch::now();
}

void WindowsSignIn::answerTouchID(const UUID& request, const std::string&, const std::optional<std::string>& password,
                                  Completion completion, std::optional<std::string> reason) {
    forget(request);
    if (!password) {
        send("cancelled " + request.string() + " " + base64Encode(reason.value_or(touchIDDidNotSignIn)));
        if (onSignInEnded) onSignInEnded(Outcome::cancelled, Kind::touchID);
        if (completion) completion(Outcome::cancelled);
        return;
    }
    send("credentials " + request.string() + " " + base64Encode(*password));
    uint64_t generation = ++m_generation;
    m_pending[request] = {Kind::touchID, std::move(completion), generation};
    std::weak_ptr<WindowsSignIn> weak = weak_from_this();
    dispatch::main().asyncAfter(resultTimeout, [weak, request, generation] {
        auto self = weak.lock();
        if (!self) return;
        auto found = self->m_pending.find(request);
        if (found != self->m_pending.end() && found->second.generation == generation) self->end(request, Outcome::failed);
    });
}

bool WindowsSignIn::startSignIn(Kind kind, const std::string& password, const std::string& account, Completion completion) {
    if (!m_isRunning || !m_connected || m_version < 2) return false;
    if (!m_offered || !sameIgnoringCase(*m_offered, account)) offer(account);
    for (auto* pending : {&m_waiting, &m_request}) {
        if (!*pending) continue;
        pending->reset();
        if (pending == &m_waiting && onWaiting) onWaiting(m_waiting);
        if (pending == &m_request && onRequest) onRequest(m_request);
    }
    // A newer sign-in of the host replaces one that is still waiting for its result.
    std::vector<UUID> replaced;
    for (const auto& [id, pending] : m_pending)
        if (pending.kind != Kind::touchID) replaced.push_back(id);
    for (const auto& id : replaced) end(id, Outcome::gone);

    UUID id = UUID::random();
    send("sign-in " + id.string() + " " + base64Encode(password));
    uint64_t generation = ++m_generation;
    m_pending[id] = {kind, std::move(completion), generation};
    std::weak_ptr<WindowsSignIn> weak = weak_from_this();
    dispatch::main().asyncAfter(resultTimeout, [weak, id, generation] {
        auto self = weak.lock();
        if (!self) return;
        auto found = self->m_pending.find(id);
        if (found != self->m_pending.end() && found->second.generation == generation) self->end(id, Outcome::failed);
    });
    return true;
}

bool WindowsSignIn::signIn(const std::string& password, const std::string& account, Completion completion) {
    return startSignIn(Kind::typed, password, account, std::move(completion));
}

bool WindowsSignIn::signInDirectly(const std::string& password, Completion completion) {
    auto account = m_account ? m_account() : std::nullopt;
    if (!account) account = m_offered;
    if (!account) return false;
    return startSignIn(Kind::given, password, *account, std::move(completion));
}

void WindowsSignIn::stop() {
    m_stopped = true;
    m_isRunning = false;
    if (m_poll) m_poll->cancel();
    m_poll.reset();
    onWaiting = nullptr;
    onRequest = nullptr;
    onScreenChange = nullptr;
    onSignInEnded = nullptr;
    onOfferChange = nullptr;
    if (m_channel) {
        m_channel->onLine = nullptr;
        m_channel->onConnection = nullptr;
    }
}

}  // namespace brisel
