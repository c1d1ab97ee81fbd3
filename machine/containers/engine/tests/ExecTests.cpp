// Exec instances' signal bookkeeping and the engine's two exec routes' readers.
#include "machine/containers/api/ContainerError.h"
#include "machine/containers/engine/DockerExec.h"

#include <gtest/gtest.h>

namespace brisel::containers {
namespace {

TEST(ExecSignalNames, FourNamesInAnyCase) {
    struct Case {
        std::optional<std::string> value;
        std::string name;  // empty: refused
    };
    const Case cases[] = {{std::nullopt, "KILL"}, {"sigint", "INT"}, {"SIGTERM", "TERM"}, {"hup", "HUP"},
                          {"Kill", "KILL"},       {"SIG", ""},       {"9", ""},           {"SIGUSR1", ""}, {"", ""}};
    for (const auto& each : cases) {
        if (each.name.empty()) {
            try {
                parseExecSignal(each.value);
                ADD_FAILURE() << *each.value;
            } catch (const ContainerError& error) {
                EXPECT_EQ(error.status(), 400);
                EXPECT_EQ(error.message(), "invalid signal: " + *each.value + ": it's TERM, KILL, INT or HUP");
            }
        } else {
            EXPECT_EQ(parseExecSignal(each.value), each.name) << each.value.value_or("(none)");
        }
    }
}

TEST(ExecSignalNames, KillGoesToTheWholeTree) {
    EXPECT_EQ(killScript("KILL", 42),
              "d() { for c in $(pgrep -P \"$1\"); do echo \"$c\"; d \"$c\"; done; }; kill -KILL $(d 42) 42 2>/dev/null");
    EXPECT_EQ(killScript("TERM", 7), "kill -TERM 7 2>/dev/null");
}

TEST(ExecSignalNames, SignalsWaitForThePid) {
    ExecSignals signals;
    EXPECT_THROW(signals.record("TERM", false, "e1"), ContainerError);
    EXPECT_TRUE(signals.sent.empty()) << "nothing is recorded for an exec that doesn't run";
    EXPECT_FALSE(signals.record("TERM", true, "e1"));
    EXPECT_FALSE(signals.record("INT", true, "e1"));
    EXPECT_EQ(signals.pending, "INT") << "only the last one waits";
    EXPECT_EQ(signals.sent, (std::set<std::string>{"TERM", "INT"}));
    signals.pid = 99;
    EXPECT_EQ(signals.record("KILL", true, "e1"), 99);
    try {
        signals.record("KILL", false, "e1");
    } catch (const ContainerError& error) {
        EXPECT_EQ(error.status(), 409);
        EXPECT_EQ(error.message(), "Exec e1 is not running");
    }
}

TEST(ExecSignalNames, SecondsAndTheirBounds) {
    EXPECT_EQ(parseSecondsQuery("86400", "seconds", 0.001, 86400), 86400);
    EXPECT_EQ(parseSecondsQuery("1e2", "seconds", 0.001, 86400), 100);
    EXPECT_EQ(parseSecondsQuery("0", "grace", 0, 3600), 0);
    struct Case {
        std::optional<std::string> value;
        const char* name;
        double min, max;
        std::string message;
    };
    const Case refused[] = {
        {"0", "seconds", 0.001, 86400, "invalid seconds: 0: it's seconds, 0.001 to 86400"},
        {std::nullopt, "seconds", 0.001, 86400, "invalid seconds: : it's seconds, 0.001 to 86400"},
        {"3601", "grace", 0, 3600, "invalid grace: 3601: it's seconds, 0 to 3600"},
        {"nan", "grace", 0, 3600, "invalid grace: nan: it's seconds, 0 to 3600"},
        {"5s", "grace", 0, 3600, "invalid grace: 5s: it's seconds, 0 to 3600"},
    };
    for (const auto& each : refused) {
        try {
            parseSecondsQuery(each.value, each.name, each.min, each.max);
            ADD_FAILURE() << each.message;
        } catch (const ContainerError& error) {
            EXPECT_EQ(error.status(), 400);
            EXPECT_EQ(error.message(), each.message);
        }
    }
}

}  // namespace
}  // namespace brisel::containers
