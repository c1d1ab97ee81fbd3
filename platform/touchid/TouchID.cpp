#include "platform/touchid/TouchID.h"

#include "platform/dispatch/Queue.h"

#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace touchid {

namespace {

constexpr const char* authorityName = "org.freedesktop.PolicyKit1";
constexpr const char* authorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* authorityInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr guint32 allowUserInteraction = 1;
// An interactive check waits for the user; the agent gives up long before this.
constexpr gint callTimeout = 10 * 60 * 1000;

std::string busAddress(const std::string& given) {
    if (!given.empty()) return given;
    if (const char* variable = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); variable && *variable) return variable;
    return "unix:path=/run/dbus/system_bus_socket";
}

GDBusConnection* connect(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) g_error_free(error);
    return connection;
}

bool authorityAnswers(GDBusConnection* connection) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", authorityName), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
        g_error_free(error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// The start time of this process in clock ticks since boot, which polkit uses with the pid to tell a
// process from a later one that got the same pid.
guint64 processStartTime() {
    std::ifstream stat("/proc/self/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    // Fields after the command: state is the 3rd of the line, start time the 22nd.
    for (int index = 3; index < 22 && fields >> field; ++index) {
    }
    guint64 start = 0;
    fields >> start;
    return start;
}

}  // namespace

struct Context::State {
    std::string address;
    std::mutex mutex;
    bool invalidated = false;
    GCancellable* pending = nullptr;
    GDBusConnection* pendingConnection = nullptr;
    std::string cancellationID;
    std::atomic<uint64_t> counter{0};
};

Context::Context(std::string systemBus) : m_state(std::make_shared<State>()) {
    m_state->address = busAddress(systemBus);
}

Context::~Context() {
    invalidate();
}

bool Context::canEvaluate(Policy, std::optional<Error>* error) {
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->invalidated) {
            if (error) *error = Error::invalidContext;
            return false;
        }
    }
    GDBusConnection* connection = connect(m_state->address);
    const bool answers = connection && authorityAnswers(connection);
    if (connection) g_object_unref(connection);
    if (!answers && error) *error = Error::biometryNotAvailable;
    if (answers && error) error->reset();
    return answers;
}

void Context::evaluate(Policy, const std::string&, std::function<void(bool, std::optional<Error>)> reply) {
    std::shared_ptr<State> state = m_state;
    dispatch::global(dispatch::QoS::userInitiated).async([state, reply = std::move(reply)] {
        GCancellable* cancellable = g_cancellable_new();
        std::string cancellationID;
        {
            std::lock_guard lock(state->mutex);
            if (state->invalidated) {
                g_object_unref(cancellable);
                reply(false, Error::invalidContext);
                return;
            }
            cancellationID = "brisel-" + std::to_string(::getpid()) + "-" + std::to_string(++state->counter);
        }
        GDBusConnection* connection = connect(state->address);
        if (!connection || !authorityAnswers(connection)) {
            if (connection) g_object_unref(connection);
            g_object_unref(cancellable);
            reply(false, Error::biometryNotAvailable);
            return;
        }
        {
            std::lock_guard lock(state->mutex);
            if (state->invalidated) {
                g_object_unref(connection);
                g_object_unref(cancellable);
                reply(false, Error::appCancel);
                return;
            }
            state->pending = cancellable;
            state->pendingConnection = connection;
            state->cancellationID = cancellationID;
        }

        GVariantBuilder subjectDetails;
        g_variant_builder_init(&subjectDetails, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&subjectDetails, "{sv}", "pid", g_variant_new_uint32(guint32(::getpid())));
        g_variant_builder_add(&subjectDetails, "{sv}", "start-time", g_variant_new_uint64(processStartTime()));
        g_variant_builder_add(&subjectDetails, "{sv}", "uid", g_variant_new_int32(gint32(::getuid())));
        GVariantBuilder details;
        g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
        GVariant* parameters = g_variant_new("((sa{sv})sa{ss}us)", "unix-process", &subjectDetails, actionID, &details,
                                             allowUserInteraction, cancellationID.c_str());

        GError* error = nullptr;
        GVariant* answer = g_dbus_connection_call_sync(connection, authorityName, authorityPath, authorityInterface,
                                                       "CheckAuthorization", parameters, G_VARIANT_TYPE("((bba{ss}))"),
                                                       G_DBUS_CALL_FLAGS_NONE, callTimeout, cancellable, &error);
        bool cancelled = false;
        {
            std::lock_guard lock(state->mutex);
            state->pending = nullptr;
            state->pendingConnection = nullptr;
            cancelled = g_cancellable_is_cancelled(cancellable);
        }
        g_object_unref(connection);
        g_object_unref(cancellable);

        if (!answer) {
            const bool wasCancelled =
                cancelled || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
                (g_dbus_error_is_remote_error(error) &&
                 std::string(g_dbus_error_get_remote_error(error) ? g_dbus_error_get_remote_error(error) : "") ==
                     "org.freedesktop.PolicyKit1.Error.Cancelled");
            g_error_free(error);
            // Anything else (an unknown action, a broken authority) means there is nothing to ask with.
            reply(false, wasCancelled ? Error::appCancel : Error::biometryNotAvailable);
            return;
        }
        gboolean authorized = FALSE, challenge = FALSE;
        GVariant* result = nullptr;
        g_variant_get(answer, "(@(bba{ss}))", &result);
        GVariant* resultDetails = nullptr;
        g_variant_get(result, "(bb@a{ss})", &authorized, &challenge, &resultDetails);
        const char* dismissed = nullptr;
        const bool userDismissed = g_variant_lookup(resultDetails, "polkit.dismissed", "&s", &dismissed);
        g_variant_unref(resultDetails);
        g_variant_unref(result);
        g_variant_unref(answer);

        if (authorized)
            reply(true, std::nullopt);
        else if (userDismissed)
            reply(false, Error::userCancel);
        else if (challenge)
            reply(false, Error::biometryNotAvailable);  // nobody could be asked: no agent
        else
            reply(false, Error::authenticationFailed);
    });
}

void Context::invalidate() {
    GCancellable* cancellable = nullptr;
    GDBusConnection* connection = nullptr;
    std::string cancellationID;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->invalidated = true;
        if (m_state->pending) {
            cancellable = G_CANCELLABLE(g_object_ref(m_state->pending));
            connection = G_DBUS_CONNECTION(g_object_ref(m_state->pendingConnection));
            cancellationID = m_state->cancellationID;
        }
    }
    if (!cancellable) return;
    // The authority closes its agent's dialog; the local cancellation ends our wait either way.
    GVariant* reply = g_dbus_connection_call_sync(connection, authorityName, authorityPath, authorityInterface,
                                                  "CancelCheckAuthorization", g_variant_new("(s)", cancellationID.c_str()),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    g_object_unref(connection);
}

}  // namespace touchid
