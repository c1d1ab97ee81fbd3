#include "shared/model/KeptPasswords.h"

#include "foundation/AtomicFile.h"
#include "foundation/JSONFile.h"
#include "foundation/JSONRecord.h"
#include "platform/dispatch/detail/Activity.h"
#include "platform/keychain/Keychain.h"
#include "shared/control/ControlSocket.h"
#include "shared/model/LinkCoding.h"
#include "shared/model/MachineReport.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brisel {

using nlohmann::json;
using namespace std::chrono_literals;

KeptPasswords::Store::~Store() = default;
bool KeptPasswords::Store::remove(const std::string&, const std::string&) {
    return false;
}
KeptPasswords::Machine::~Machine() = default;

namespace {

bool isUTF8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

class KeychainStore final : public KeptPasswords::Store {
public:
    void write(const std::string& service, const std::string& account, const std::string& label,
               const std::string& description, const std::string& password) override {
        keychain::addGenericPassword(
            {service, account, label, description, std::vector<uint8_t>(password.begin(), password.end())});
    }
    std::optional<std::string> read(const std::string& service, const std::string& account) override {
        try {
            auto bytes = keychain::findGenericPassword(service, account);
            if (!bytes) return std::nullopt;
            return std::string(bytes->begin(), bytes->end());
        } catch (const keychain::Failure&) {
            return std::nullopt;
        }
    }
    bool remove(const std::string& service, const std::string& account) override {
        try {
            return keychain::deleteGenericPassword(service, account);
        } catch (const keychain::Failure&) {
            return false;
        }
    }
};

std::mutex g_mutex;
std::shared_ptr<KeptPasswords::Store> g_store;
std::function<void(const std::string&)> g_logSink;

std::shared_ptr<KeptPasswords::Store> currentStore() {
    std::lock_guard lock(g_mutex);
    if (!g_store) g_store = std::make_shared<KeychainStore>();
    return g_store;
}

void log(const std::string& line) {
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard lock(g_mutex);
        sink = g_logSink;
    }
    if (sink)
        sink(line);
    else
        std::cerr << line << '\n';
}

std::string curlyQuoted(const std::string& text) {
    return "\u201C" + text + "\u201D";
}

constexpr size_t answerLimit = 1u << 20;

// Waits until the descriptor is ready for `events` or the dispatch clock reaches `deadline`. Polls in
// short slices so that a virtual clock's deadline is seen too.
bool waitFor(int descriptor, short events, dispatch::Time deadline) {
    for (;;) {
        const auto now = dispatch::now();
        if (now >= deadline) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        pollfd entry{descriptor, events, 0};
        // Waiting on the peer is not work: a virtual clock's advance must not wait for it.
        dispatch::detail::BlockedScope waiting;
        const int ready = ::poll(&entry, 1, int(std::clamp<int64_t>(left, 1, 100)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return true;  // the next send or recv says what is wrong
    }
}

KeptPasswords::SignIn failed(std::string reason) {
    return {"failed", std::move(reason), std::nullopt};
}
KeptPasswords::SignIn unknown(std::string reason) {
    return {"unknown", std::move(reason), std::nullopt};
}

KeptPasswords::SignIn exchange(const std::string& request, const UUID& machine, const std::filesystem::path& folder) {
    int descriptor = -1;
    try {
        descriptor = folder.empty() ? MachineLink::connectControlSocket(machine)
                                    : MachineLink::connectControlSocket(machine, folder);
    } catch (const std::exception& error) {
        return failed(error.what());
    }
    struct Closer {
        int descriptor;
        ~Closer() { ::close(descriptor); }
    } closer{descriptor};

    size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t count = ::send(descriptor, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (count > 0) {
            sent += size_t(count);
        } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(descriptor, POLLOUT, dispatch::now() + 10s)) return failed("the VM didn't take the question.");
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            return failed("the VM's connection closed.");
        }
    }

    const auto deadline = dispatch::now() + 90s;
    std::string answer;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::recv(descriptor, buffer, sizeof buffer, 0);
        if (count > 0) {
            const size_t searchFrom = answer.size();
            answer.append(buffer, size_t(count));
            const size_t end = answer.find('\n', searchFrom);
            if (end != std::string::npos) return KeptPasswords::readAnswer(std::string_view(answer).substr(0, end));
            if (answer.size() > answerLimit) return unknown("the VM's answer was too long.");
        } else if (count == 0) {
            return unknown("the VM ended the connection before it answered.");
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!waitFor(descriptor, POLLIN, deadline)) return unknown("the VM didn't answer within a minute and a half.");
        } else if (errno != EINTR) {
            return unknown("the VM's connection closed.");
        }
    }
}

// Made outside the coroutine: the awaiter's captures stay out of the coroutine's frame.
dispatch::detail::CompletionAwaiter<KeptPasswords::SignIn> exchangeOffMain(std::string request, UUID machine,
                                                                           std::filesystem::path folder) {
    return dispatch::completion<KeptPasswords::SignIn>(
        [request = std::move(request), machine, folder](dispatch::Resume<KeptPasswords::SignIn> resume) {
            dispatch::global(dispatch::QoS::userInitiated).async([request, machine, folder, resume] {
                resume(exchange(request, machine, folder));
            });
        });
}

json paramValue(const KeptPasswords::ParamValue& value) {
    return std::visit([](const auto& member) { return json(member); }, value);
}

}  // namespace

// The facts of a machine an operation needs after it has waited: the machine object may be gone by then.
struct KeptPasswords::Facts {
    UUID id;
    std::string name;
    std::filesystem::path folder;
    bool isWindows = false;

    static Facts of(const Machine& machine) {
        return {machine.id(), machine.name(), machine.folder(), machine.isWindows()};
    }
};

std::string_view rawValue(KeptPasswords::Origin origin) {
    switch (origin) {
    case KeptPasswords::Origin::made: return "made";
    case KeptPasswords::Origin::agent: return "agent";
    case KeptPasswords::Origin::user: return "user";
    }
    return "user";
}

std::string_view rawValue(KeptPasswords::Status status) {
    switch (status) {
    case KeptPasswords::Status::checked: return "checked";
    case KeptPasswords::Status::changed: return "changed";
    case KeptPasswords::Status::uncheckable: return "uncheckable";
    }
    return "checked";
}

std::string KeptPasswords::Record::encode() const {
    json object{{"userName", userName}, {"origin", std::string(rawValue(origin))}};
    if (status) object["status"] = std::string(rawValue(*status));
    if (checkedAt) object["checkedAt"] = linkcoding::encodeDate(*checkedAt);
    if (reason) object["reason"] = *reason;
    return encodePrettyJSON(object);
}

KeptPasswords::Record KeptPasswords::Record::decode(std::string_view text) {
    const json value = parseJSON(text, recordFileName);
    JSONRecord record(value, recordFileName);
    Record result;
    result.userName = record.string("userName");
    const std::string origin = record.string("origin");
    if (origin == "made")
        result.origin = Origin::made;
    else if (origin == "agent")
        result.origin = Origin::agent;
    else if (origin == "user")
        result.origin = Origin::user;
    else
        record.fail("origin", "is not an origin");
    if (auto status = record.optionalString("status")) {
        if (*status == "checked")
            result.status = Status::checked;
        else if (*status == "changed")
            result.status = Status::changed;
        else if (*status == "uncheckable")
            result.status = Status::uncheckable;
        else
            record.fail("status", "is not a check status");
    }
    result.checkedAt = linkcoding::optionalDate(record, "checkedAt");
    result.reason = record.optionalString("reason");
    return result;
}

void KeptPasswords::setStore(std::shared_ptr<Store> store) {
    std::lock_guard lock(g_mutex);
    g_store = std::move(store);
}

void KeptPasswords::setLogSink(std::function<void(const std::string&)> sink) {
    std::lock_guard lock(g_mutex);
    g_logSink = std::move(sink);
}

void KeptPasswords::writeKeychainItem(const std::string& password, const UUID& machine, const std::string& machineName) {
    // The store replaces the item in one step: deleting first would lose the kept password when the
    // new one cannot be added.
    currentStore()->write(service, machine.string(), "Brisel: " + machineName, "VM account password", password);
}

std::optional<std::string> KeptPasswords::readKeychainItem(const UUID& machine) {
    auto password = currentStore()->read(service, machine.string());
    if (!password || !isUTF8(*password)) return std::nullopt;
    return password;
}

bool KeptPasswords::deleteKeychainItem(const UUID& machine) {
    return currentStore()->remove(service, machine.string());
}

KeptPasswords::KeptPasswords(std::filesystem::path controlFolder)
    : m_controlFolder(std::move(controlFolder)), m_alive(std::make_shared<bool>(true)) {}

KeptPasswords::~KeptPasswords() = default;

std::optional<KeptPasswords::Record> KeptPasswords::loadRecord(const Machine& machine) {
    const UUID id = machine.id();
    {
        auto table = records.get();
        if (auto found = table.find(id); found != table.end()) return found->second;
    }
    std::optional<Record> record;
    try {
        record = Record::decode(readFileContents(machine.folder() / recordFileName, 1u << 20));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    records.modify([&](auto& table) { table[id] = *record; });
    return record;
}

void KeptPasswords::put(const Record& record, const Facts& facts) {
    writeFileAtomically(facts.folder / recordFileName, record.encode(), 0600);
    records.modify([&](auto& table) { table[facts.id] = record; });
    if (facts.isWindows && reloadSettings) reloadSettings(facts.id);
}

void KeptPasswords::storeRecord(const Record& record, const Machine& machine) {
    put(record, Facts::of(machine));
}

void KeptPasswords::bump(const UUID& machine) {
    revisions.modify([&](auto& table) { ++table[machine]; });
}

void KeptPasswords::keep(const std::string& password, const std::string& userName, Origin origin,
                         const Machine& machine) {
    bump(machine.id());
    try {
        writeKeychainItem(password, machine.id(), machine.name());
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("Brisel couldn't keep the password in the keychain: ") + error.what());
    }
    Record record;
    record.userName = userName;
    record.origin = origin;
    storeRecord(record, machine);
}

dispatch::Task<void> KeptPasswords::keepUserAccount(std::string password, std::string userName, Origin origin,
                                                    std::shared_ptr<const Machine> machine) {
    const Facts facts = Facts::of(*machine);
    std::optional<Record> outcome;
    if (canCheck(*machine)) {
        checking.modify([&](auto& set) { set.insert(facts.id); });
        std::weak_ptr<bool> alive = m_alive;
        SignIn answer;
        std::exception_ptr error;
        Params params;
        params["userName"] = userName;
        params["password"] = password;
        try {
            answer = co_await controlRequest("brisel/check-account", std::move(params), facts.id, m_controlFolder);
        } catch (...) {
            error = std::current_exception();
        }
        if (alive.expired()) co_return;
        checking.modify([&](auto& set) { set.erase(facts.id); });
        if (error) std::rethrow_exception(error);
        co_await dispatch::checkCancellation();
        if (answer.result == "differs")
            throw std::runtime_error("That isn't the password of " + curlyQuoted(userName) + " in " + curlyQuoted(facts.name) + ".");
        outcome.emplace();
        outcome->checkedAt = std::chrono::time_point_cast<Date::duration>(std::chrono::system_clock::now());
        if (answer.result == "matches") {
            outcome->status = Status::checked;
        } else {
            outcome->status = Status::uncheckable;
            outcome->reason = answer.reason;
        }
    }
    keep(password, userName, origin, *machine);
    if (outcome) {
        Record record = *loadRecord(*machine);
        record.status = outcome->status;
        record.checkedAt = outcome->checkedAt;
        record.reason = outcome->reason;
        put(record, facts);
    }
}

void KeptPasswords::setUserName(const std::string& userName, const Machine& machine) {
    auto record = loadRecord(machine);
    if (!record) throw std::runtime_error("Brisel keeps no password for this VM.");
    record->userName = userName;
    try {
        storeRecord(*record, machine);
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("Brisel couldn't save the user name: ") + error.what());
    }
}

std::optional<std::string> KeptPasswords::userName(const Machine& machine) {
    auto record = loadRecord(machine);
    std::string name = record ? record->userName : machine.accountName();
    if (name.empty()) return std::nullopt;
    return name;
}

std::optional<std::string> KeptPasswords::obsoleteUserName(const Machine& machine) {
    auto record = loadRecord(machine);
    if (!record || !record->status || *record->status == Status::checked) return std::nullopt;
    return record->userName;
}

std::optional<std::string> KeptPasswords::problemText(const Machine& machine) {
    auto record = loadRecord(machine);
    if (!record || !record->status) return std::nullopt;
    const std::string user = curlyQuoted(record->userName);
    switch (*record->status) {
    case Status::checked: return std::nullopt;
    case Status::changed:
        if (record->reason == "It didn't sign in to the VM.")
            return "The password Brisel keeps for " + user + " is obsolete: it didn't sign in to the VM.";
        if (record->reason == "A password prompt in the VM didn't take it.")
            return "The password Brisel keeps for " + user + " may be obsolete: a password prompt in the VM didn't take it.";
        return "The password Brisel keeps for " + user + " is obsolete: it was changed in the VM.";
    case Status::uncheckable:
        return "Brisel couldn't check the password it keeps for " + user + ": " + record->reason.value_or("");
    }
    return std::nullopt;
}

std::optional<int64_t> KeptPasswords::revision(const Machine& machine) const {
    auto table = revisions.get();
    if (auto found = table.find(machine.id()); found != table.end()) return found->second;
    return std::nullopt;
}

void KeptPasswords::markFailed(const std::optional<std::string>& reason, const Machine& machine,
                               std::optional<int64_t> taken) {
    if (revision(machine) != taken) return;
    auto record = loadRecord(machine);
    if (!record) return;
    record->status = Status::changed;
    record->checkedAt = std::chrono::time_point_cast<Date::duration>(std::chrono::system_clock::now());
    record->reason = reason;
    log(machine.name() + ": the password Brisel keeps didn't work in the VM: " + reason.value_or("Brisel Tools checked it"));
    storeRecord(*record, machine);
}

namespace {

dispatch::detail::CompletionAwaiter<std::optional<std::string>> readWithDeadline(UUID machine) {
    return dispatch::completion<std::optional<std::string>>([machine](dispatch::Resume<std::optional<std::string>> resume) {
        dispatch::global(dispatch::QoS::userInitiated).async([machine, resume] {
            resume(KeptPasswords::readKeychainItem(machine));
        });
        dispatch::global().asyncAfter(dispatch::Duration(3s), [resume] { resume(std::nullopt); });
    });
}

}  // namespace

dispatch::Task<std::optional<std::string>> KeptPasswords::password(UUID machine) {
    auto password = co_await readWithDeadline(machine);
    co_return password;
}

bool KeptPasswords::canCheck(const Machine& machine) {
    auto table = couldCheck.get();
    auto found = table.find(machine.id());
    return found != table.end() && found->second && machine.status() == MachineStatus::running;
}

void KeptPasswords::checkAccount(std::shared_ptr<const Machine> machine) {
    if (canCheck(*machine)) checkAgain(std::move(machine));
}

void KeptPasswords::checkAgain(std::shared_ptr<const Machine> machine) {
    if (!loadRecord(*machine) || checking.get().count(machine->id())) return;
    const Facts facts = Facts::of(*machine);
    checking.modify([&](auto& set) { set.insert(facts.id); });
    dispatch::spawn(dispatch::main(), runCheck(facts));
}

dispatch::Task<void> KeptPasswords::runCheck(Facts facts) {
    std::weak_ptr<bool> alive = m_alive;
    const std::filesystem::path controlFolder = m_controlFolder;
    const auto taken = [&] {
        auto table = revisions.peek();
        auto found = table.find(facts.id);
        return found == table.end() ? std::optional<int64_t>() : std::optional<int64_t>(found->second);
    };
    const std::optional<int64_t> before = taken();
    const std::optional<Record> kept = records.peek().count(facts.id) ? std::optional<Record>(records.peek().at(facts.id))
                                                                      : std::nullopt;
    SignIn answer;
    try {
        auto password = co_await KeptPasswords::password(facts.id);
        if (!password) {
            answer = {"uncheckable", "The keychain didn't give Brisel the password.", std::nullopt};
        } else {
            Params params;
            params["userName"] = kept ? kept->userName : std::string();
            params["password"] = *password;
            answer = co_await controlRequest("brisel/check-account", std::move(params), facts.id, controlFolder);
        }
    } catch (...) {
        answer = {"uncheckable", "The check was stopped.", std::nullopt};
    }
    if (alive.expired()) co_return;
    checking.modify([&](auto& set) { set.erase(facts.id); });
    // A password kept or forgotten while the check ran is not the one that was checked.
    if (taken() != before || !kept) co_return;
    auto current = records.peek();
    auto found = current.find(facts.id);
    if (found == current.end() || found->second.userName != kept->userName) co_return;
    Record record = found->second;
    record.checkedAt = std::chrono::time_point_cast<Date::duration>(std::chrono::system_clock::now());
    record.reason.reset();
    if (answer.result == "matches") {
        record.status = Status::checked;
    } else if (answer.result == "differs") {
        record.status = Status::changed;
    } else {
        record.status = Status::uncheckable;
        record.reason = answer.reason;
    }
    try {
        put(record, facts);
    } catch (const std::exception& error) {
        log(facts.name + ": the outcome of the password check couldn't be saved: " + error.what());
    }
}

dispatch::Task<void> KeptPasswords::copy(std::shared_ptr<const Machine> from, std::shared_ptr<const Machine> to) {
    auto record = loadRecord(*from);
    if (!record) co_return;
    const Facts target = Facts::of(*to);
    std::weak_ptr<bool> alive = m_alive;
    auto password = co_await KeptPasswords::password(from->id());
    if (!password || alive.expired()) co_return;
    bump(target.id);
    writeKeychainItem(*password, target.id, target.name);
    put(*record, target);
}

dispatch::Task<void> KeptPasswords::carryOver(Record record, UUID oldMachine, std::shared_ptr<const Machine> machine) {
    const Facts target = Facts::of(*machine);
    std::weak_ptr<bool> alive = m_alive;
    auto password = co_await KeptPasswords::password(oldMachine);
    if (!password || alive.expired()) co_return;
    bump(target.id);
    writeKeychainItem(*password, target.id, target.name);
    put(record, target);
}

void KeptPasswords::forget(const Machine& machine) {
    const UUID id = machine.id();
    bump(id);
    deleteKeychainItem(id);
    std::error_code ignored;
    std::filesystem::remove(machine.folder() / recordFileName, ignored);
    records.modify([&](auto& table) { table.erase(id); });
}

void KeptPasswords::requestUpdate(const Machine& machine) {
    updateRequests.modify([&](auto& set) { set.insert(machine.id()); });
}

bool KeptPasswords::takeUpdateRequest(const Machine& machine) {
    if (!updateRequests.peek().count(machine.id())) return false;
    updateRequests.modify([&](auto& set) { set.erase(machine.id()); });
    return true;
}

void KeptPasswords::handleReport(const MachineReport& report, std::shared_ptr<const Machine> machine) {
    const UUID id = machine->id();
    const bool can = report.canCheckAccount.value_or(false);
    auto known = couldCheck.peek();
    if (auto found = known.find(id); found == known.end() || found->second != can)
        couldCheck.modify([&](auto& table) { table[id] = can; });

    if (!report.touchIDRequest) return;
    const TouchIDRequest& request = *report.touchIDRequest;
    if (auto answered = m_answeredTouchID.find(id); answered != m_answeredTouchID.end() && answered->second == request.id)
        return;
    m_answeredTouchID[id] = request.id;
    dispatch::spawn(dispatch::main(), answerTouchID(Facts::of(*machine), request.id, request.userName));
}

dispatch::Task<void> KeptPasswords::answerTouchID(Facts facts, UUID request, std::string userName) {
    // Nothing of the service is touched after the first wait: it may be gone by then.
    const std::filesystem::path controlFolder = m_controlFolder;
    auto password = co_await KeptPasswords::password(facts.id);
    Params params;
    params["request"] = request.string();
    if (password)
        params["password"] = *password;
    else
        params["failure"] = std::string("Brisel keeps no password for " + curlyQuoted(userName) + " in this VM.");
    co_await controlRequest("brisel/touch-id", std::move(params), facts.id, controlFolder);
}

dispatch::Task<KeptPasswords::SignIn> KeptPasswords::controlRequest(std::string method, Params params, UUID machine,
                                                                    std::filesystem::path controlFolder) {
    std::string request;
    try {
        json members = json::object();
        for (const auto& [key, value] : params) members[key] = paramValue(value);
        request = json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", members}}.dump() + "\n";
    } catch (const std::exception&) {
        co_return failed("the request couldn't be made.");
    }
    SignIn answer = co_await exchangeOffMain(std::move(request), machine, controlFolder);
    co_return answer;
}

KeptPasswords::SignIn KeptPasswords::readAnswer(std::string_view line) {
    json answer;
    try {
        answer = parseJSON(line, "the VM's answer");
    } catch (const std::exception&) {
        return failed("the VM's answer couldn't be read.");
    }
    if (!answer.is_object()) return failed("the VM's answer couldn't be read.");
    if (auto error = answer.find("error"); error != answer.end() && error->is_object()) {
        auto message = error->find("message");
        if (message != error->end() && message->is_string()) return failed(message->get<std::string>());
        return failed("the VM didn't take it.");
    }
    auto result = answer.find("result");
    if (result != answer.end() && result->is_object()) {
        auto word = result->find("result");
        if (word != result->end() && word->is_string()) {
            SignIn signIn{word->get<std::string>(), std::nullopt, std::nullopt};
            if (auto reason = result->find("reason"); reason != result->end() && reason->is_string())
                signIn.reason = reason->get<std::string>();
            if (auto prompt = result->find("prompt"); prompt != result->end() && prompt->is_string())
                signIn.prompt = prompt->get<std::string>();
            return signIn;
        }
    }
    return failed("the VM's answer couldn't be read.");
}

void fuzzKeptPasswordRecord(std::span<const uint8_t> input) {
    try {
        auto record = KeptPasswords::Record::decode(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
        // What was read must write back as a record that reads again.
        (void)KeptPasswords::Record::decode(record.encode());
    } catch (const std::exception&) {
    }
}

void fuzzControlAnswer(std::span<const uint8_t> input) {
    (void)KeptPasswords::readAnswer(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
}

}  // namespace brisel
