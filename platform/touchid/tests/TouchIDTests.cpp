// Local authentication against python-dbusmock's polkit authority on a private bus.
#include "platform/touchid/TouchID.h"

#include "platform/keychain/tests/PrivateKeyring.h"

#include <gtest/gtest.h>
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace touchid {
namespace {

using namespace std::chrono_literals;

constexpr const char* mockInterface = "org.freedesktop.DBus.Mock";
constexpr const char* authorityPath = "/org/freedesktop/PolicyKit1/Authority";

// One answer of evaluate(), waited for.
struct Answer {
    std::mutex mutex;
    std::condition_variable condition;
    std::optional<std::pair<bool, std::optional<Error>>> value;

    std::function<void(bool, std::optional<Error>)> reply() {
        return [this](bool success, std::optional<Error> error) {
            std::lock_guard lock(mutex);
            value.emplace(success, error);
            condition.notify_all();
        };
    }
    std::optional<std::pair<bool, std::optional<Error>>> wait(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex);
        condition.wait_for(lock, limit, [&] { return value.has_value(); });
        return value;
    }
};

// A bus of the test's own standing for the system bus, with or without the mock authority on it.
class AuthorityBus {
public:
    explicit AuthorityBus(bool withAuthority) : m_bus(keychain::testing::PrivateKeyring::Daemon::none) {
        if (!m_bus.ready()) return;
        address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        GError* error = nullptr;
        m_connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!m_connection) {
            g_error_free(error);
            return;
        }
        if (!withAuthority) {
            m_ready = true;
            return;
        }
        m_mock = ::fork();
        if (m_mock == 0) {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
            ::execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--template", "polkitd", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int attempt = 0; attempt < 200 && !m_ready; ++attempt) {
            m_ready = nameHasOwner();
            if (!m_ready) std::this_thread::sleep_for(50ms);
        }
    }
    ~AuthorityBus() {
        if (m_connection) g_object_unref(m_connection);
        if (m_mock > 0) {
            ::kill(m_mock, SIGTERM);
            ::waitpid(m_mock, nullptr, 0);
        }
    }
    bool ready() const { return m_ready; }

    GVariant* callMock(const char* method, GVariant* parameters, const char* replyType = nullptr) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(m_connection, "org.freedesktop.PolicyKit1", authorityPath,
                                                      mockInterface, method, parameters,
                                                      replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (error) {
            ADD_FAILURE() << method << ": " << error->message;
            g_error_free(error);
        }
        return reply;
    }
    void call(const char* method, GVariant* parameters) {
        if (GVariant* reply = callMock(method, parameters)) g_variant_unref(reply);
    }
    static GVariant* actions(std::initializer_list<const char*> names) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
        for (const char* name : names) g_variant_builder_add(&builder, "s", name);
        return g_variant_new("(as)", &builder);
    }
    bool flag(const char* method) {
        GVariant* reply = callMock(method, nullptr, "(b)");
        gboolean value = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &value);
            g_variant_unref(reply);
        }
        return value;
    }
    size_t callsOf(const char* method) {
        GVariant* reply = callMock("GetMethodCalls", g_variant_new("(s)", method), "(a(tav))");
        size_t count = 0;
        if (reply) {
            GVariant* list = g_variant_get_child_value(reply, 0);
            count = g_variant_n_children(list);
            g_variant_unref(list);
            g_variant_unref(reply);
        }
        return count;
    }

    std::string address;

private:
    bool nameHasOwner() {
        GVariant* reply = g_dbus_connection_call_sync(m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner",
                                                      g_variant_new("(s)", "org.freedesktop.PolicyKit1"),
                                                      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        gboolean owned = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        return owned;
    }

    keychain::testing::PrivateKeyring m_bus;
    GDBusConnection* m_connection = nullptr;
    pid_t m_mock = -1;
    bool m_ready = false;
};

TEST(TouchID, WithoutAnAuthorityBiometryIsNotAvailable) {
    AuthorityBus bus(false);
    if (!bus.ready()) GTEST_SKIP() << "no private bus could be started";
    Context context(bus.address);
    std::optional<Error> error;
    EXPECT_FALSE(context.canEvaluate(Policy::deviceOwnerAuthenticationWithBiometrics, &error));
    EXPECT_EQ(error, Error::biometryNotAvailable);
    Answer answer;
    context.evaluate(Policy::deviceOwnerAuthentication, "sign in", answer.reply());
    auto value = answer.wait();
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, std::make_pair(false, std::optional<Error>(Error::biometryNotAvailable)));

    // Nothing listens at all at the address.
    Context nowhere("unix:path=/nonexistent/brisel-bus");
    EXPECT_FALSE(nowhere.canEvaluate(Policy::deviceOwnerAuthentication, &error));
    EXPECT_EQ(error, Error::biometryNotAvailable);
}

TEST(TouchID, TheAuthorityAllowsOrRefuses) {
    AuthorityBus bus(true);
    if (!bus.ready()) GTEST_SKIP() << "python3-dbusmock's polkitd template could not be started on a private bus";
    Context context(bus.address);
    std::optional<Error> error = Error::invalidContext;
    EXPECT_TRUE(context.canEvaluate(Policy::deviceOwnerAuthenticationWithBiometricsOrCompanion, &error));
    EXPECT_EQ(error, std::nullopt);

    Answer refused;
    context.evaluate(Policy::deviceOwnerAuthentication, "sign in", refused.reply());
    auto value = refused.wait();
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, std::make_pair(false, std::optional<Error>(Error::authenticationFailed)));

    bus.call("SetAllowed", AuthorityBus::actions({actionID}));
    Answer allowed;
    context.evaluate(Policy::deviceOwnerAuthentication, "sign in", allowed.reply());
    value = allowed.wait();
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, std::make_pair(true, std::optional<Error>()));

    // Another application's action being allowed does not allow ours.
    bus.call("SetAllowed", AuthorityBus::actions({"org.example.other"}));
    Answer other;
    context.evaluate(Policy::deviceOwnerAuthentication, "sign in", other.reply());
    value = other.wait();
    ASSERT_TRUE(value);
    EXPECT_FALSE(value->first);
}

TEST(TouchID, InvalidateCancelsTheCheckUnderWay) {
    AuthorityBus bus(true);
    if (!bus.ready()) GTEST_SKIP() << "python3-dbusmock's polkitd template could not be started on a private bus";
    bus.call("AddMethod", g_variant_new("(sssss)", "org.freedesktop.PolicyKit1.Authority", "CancelCheckAuthorization",
                                        "s", "", ""));
    bus.call("SetAllowed", AuthorityBus::actions({actionID}));
    bus.call("SimulateHangActions", AuthorityBus::actions({actionID}));
    Context context(bus.address);
    Answer answer;
    context.evaluate(Policy::deviceOwnerAuthentication, "sign in", answer.reply());
    for (int attempt = 0; attempt < 200 && !bus.flag("HaveHangingCalls"); ++attempt) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(bus.flag("HaveHangingCalls"));
    EXPECT_FALSE(answer.wait(200ms));

    context.invalidate();
    auto value = answer.wait();
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, std::make_pair(false, std::optional<Error>(Error::appCancel)));
    EXPECT_EQ(bus.callsOf("CancelCheckAuthorization"), 1u);

    // Released late, the authority's yes reaches nobody; the context answers no more evaluations.
    bus.call("ReleaseHangingCalls", nullptr);
    Answer later;
    context.evaluate(Policy::deviceOwnerAuthentication, "sign in", later.reply());
    value = later.wait();
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, std::make_pair(false, std::optional<Error>(Error::invalidContext)));
}

}  // namespace
}  // namespace touchid
