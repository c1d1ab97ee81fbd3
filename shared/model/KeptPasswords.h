#pragma once
// Guest account passwords kept for machines: the password itself is the machine's keychain item, and
// a small record beside the machine's configuration ("kept-password.json") says whose password it is,
// who gave it and whether it still worked when last checked in the guest.
//
// The static half (the keychain item) is what the configuration reader and the machine process use.
// An instance is the main app's observable service, one per library, used on the main thread only:
// its fields are observable, so views that read them redraw when they change.
#include "foundation/ISO8601.h"
#include "foundation/UUID.h"
#include "platform/dispatch/Task.h"
#include "shared/model/MachineStatus.h"
#include "shared/observation/Observable.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brisel {

struct MachineReport;

class KeptPasswords {
public:
    // Where the items live: the keychain by default; tests may put a store of their own.
    class Store {
    public:
        virtual ~Store();
        // Replaces the machine's item; throws std::runtime_error with the keychain's sentence.
        virtual void write(const std::string& service, const std::string& account, const std::string& label,
                           const std::string& description, const std::string& password) = 0;
        virtual std::optional<std::string> read(const std::string& service, const std::string& account) = 0;
        // Deletes the item; false when there was none or it could not be deleted.
        virtual bool remove(const std::string& service, const std::string& account);
    };

    static constexpr const char* service = "com.dravik.Brisel.vm-account";
    static constexpr const char* recordFileName = "kept-password.json";

    // Throws std::runtime_error when the item cannot be stored. The item is replaced in one step, so a
    // failed write leaves the password kept before.
    static void writeKeychainItem(const std::string& password, const UUID& machine, const std::string& machineName);
    // nullopt when there is no item, the keychain refuses or the bytes are not UTF-8.
    static std::optional<std::string> readKeychainItem(const UUID& machine);
    static bool deleteKeychainItem(const UUID& machine);

    static void setStore(std::shared_ptr<Store> store);  // nullptr: the keychain again

    // Who gave the password.
    enum class Origin { made, agent, user };
    // The outcome of the last check in the guest.
    enum class Status { checked, changed, uncheckable };

    struct Record {
        std::string userName;
        Origin origin = Origin::user;
        std::optional<Status> status;
        std::optional<Date> checkedAt;
        std::optional<std::string> reason;
        friend bool operator==(const Record&, const Record&) = default;

        std::string encode() const;
        // Throws JSONRecord::Failure or FoundationError: a missing user name or origin, a member of the
        // wrong type or an unknown word.
        static Record decode(std::string_view json);
    };

    // The machine's answer to a control request: "brisel/sign-in", "brisel/type-password",
    // "brisel/check-account", "brisel/touch-id".
    struct SignIn {
        std::string result;
        std::optional<std::string> reason;
        std::optional<std::string> prompt;
        friend bool operator==(const SignIn&, const SignIn&) = default;
    };
    using ParamValue = std::variant<std::string, bool, std::vector<std::string>>;
    using Params = std::map<std::string, ParamValue>;

    // What the service reads of a machine; the library's machine objects adopt it.
    class Machine {
    public:
        virtual ~Machine();
        virtual UUID id() const = 0;
        virtual std::string name() const = 0;
        virtual std::filesystem::path folder() const = 0;
        virtual MachineStatus status() const = 0;
        // The `name` of the configuration's account; empty when none.
        virtual std::string accountName() const = 0;
        virtual bool isWindows() const = 0;
    };

    // `controlFolder`: where the machines' control sockets are (the private control folder).
    explicit KeptPasswords(std::filesystem::path controlFolder = {});
    ~KeptPasswords();
    KeptPasswords(const KeptPasswords&) = delete;
    KeptPasswords& operator=(const KeptPasswords&) = delete;

    // Observed fields. A machine's revision counts writes of its password (an absent id counts as 0);
    // a writer adds one first, so that a check started before the write cannot mark the new password.
    Observable<std::map<UUID, int64_t>> revisions;
    Observable<std::set<UUID>> checking;
    Observable<std::map<UUID, bool>> couldCheck;
    Observable<std::set<UUID>> updateRequests;
    Observable<std::map<UUID, std::string>> autoSignInProblems;
    Observable<std::map<UUID, Record>> records;

    // Asks a machine process to read its settings again (the owner posts the command). A Windows
    // machine gets it whenever its record changes, since its sign-in offers depend on the record.
    std::function<void(const UUID&)> reloadSettings;

    // The record from the table, else from the machine's file (none when missing or not a record).
    std::optional<Record> loadRecord(const Machine& machine);
    // Writes the record (atomically) and puts it in the table. Throws FoundationError.
    void storeRecord(const Record& record, const Machine& machine);
    void setRecord(const Record& record, const Machine& machine) { storeRecord(record, machine); }

    // Keeps the password as the machine's keychain item and the record with the user name and origin.
    // Throws std::runtime_error whose text says what went wrong.
    void keep(const std::string& password, const std::string& userName, Origin origin, const Machine& machine);
    // With a check in the running guest first when it can be made: a refused pair fails with "That
    // isn't the password of “{user}” in “{machine}”." and keeps nothing.
    dispatch::Task<void> keepUserAccount(std::string password, std::string userName, Origin origin,
                                         std::shared_ptr<const Machine> machine);
    // Throws std::runtime_error when there is no record or it cannot be written.
    void setUserName(const std::string& userName, const Machine& machine);

    // The record's user name, else the configuration's account name; none when empty.
    std::optional<std::string> userName(const Machine& machine);
    std::optional<std::string> knownUserName(const Machine& machine) { return userName(machine); }
    std::optional<std::string> record(const Machine& machine) { return userName(machine); }
    // The record's user name when its status is changed or uncheckable.
    std::optional<std::string> obsoleteUserName(const Machine& machine);
    std::optional<std::string> problemText(const Machine& machine);

    std::optional<int64_t> revision(const Machine& machine) const;
    void markFailed(const std::optional<std::string>& reason, const Machine& machine, std::optional<int64_t> revision);

    // The machine's password from the keychain, read off the main thread; none when missing, not
    // UTF-8 or not read within 3 seconds. Answered exactly once.
    static dispatch::Task<std::optional<std::string>> password(UUID machine);

    bool canCheck(const Machine& machine);
    // Starts a check when one can be made now.
    void checkAccount(std::shared_ptr<const Machine> machine);
    // Starts a check of the kept password when there is a record and no check runs.
    void checkAgain(std::shared_ptr<const Machine> machine);

    // Keeps the source's password for the new machine too (item and record); nothing without one.
    dispatch::Task<void> copy(std::shared_ptr<const Machine> from, std::shared_ptr<const Machine> to);
    // The password kept under the old id becomes the machine's item under its id, with the record.
    dispatch::Task<void> carryOver(Record record, UUID oldMachine, std::shared_ptr<const Machine> machine);
    // Deletes the item and drops the record; reports nothing.
    void forget(const Machine& machine);

    void requestUpdate(const Machine& machine);
    bool takeUpdateRequest(const Machine& machine);

    // Follows what the machine says about its guest account: whether passwords can be checked, and
    // each new Touch ID request, answered once with the kept password or a failure.
    void handleReport(const MachineReport& report, std::shared_ptr<const Machine> machine);

    // One JSON-RPC 2.0 request over the machine's control socket, answered with the result object;
    // never throws. Runs off the main thread.
    static dispatch::Task<SignIn> controlRequest(std::string method, Params params, UUID machine,
                                                 std::filesystem::path controlFolder = {});
    // The answer line's reading (exposed for the fuzz target and the tests).
    static SignIn readAnswer(std::string_view line);

    // Where the service's log lines go (standard error by default). Never a password.
    static void setLogSink(std::function<void(const std::string&)> sink);

private:
    struct Facts;
    dispatch::Task<void> runCheck(Facts facts);
    dispatch::Task<void> answerTouchID(Facts facts, UUID request, std::string userName);
    void put(const Record& record, const Facts& facts);
    void bump(const UUID& machine);

    std::filesystem::path m_controlFolder;
    std::map<UUID, UUID> m_answeredTouchID;
    std::shared_ptr<bool> m_alive;
};

std::string_view rawValue(KeptPasswords::Origin origin);
std::string_view rawValue(KeptPasswords::Status status);

void fuzzKeptPasswordRecord(std::span<const uint8_t> input);
void fuzzControlAnswer(std::span<const uint8_t> input);

}  // namespace brisel
