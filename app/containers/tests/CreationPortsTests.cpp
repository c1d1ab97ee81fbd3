#include "app/containers/CreationPorts.h"
#include "app/containers/tests/TestWaiting.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brisel {
namespace {

using namespace CreationPorts;

TEST(CreationPorts, SuggestionsAndReservations) {
    auto allFree = [](int64_t, bool) { return true; };
    const struct {
        int64_t container;
        std::optional<int64_t> suggested;
    } cases[] = {{80, 8080}, {443, 8443}, {5432, 5432}, {1023, 9023}, {1024, 1024}, {65535, 65535}};
    for (const auto& c : cases) EXPECT_EQ(suggestedHostPort(c.container, false, {}, allFree), c.suggested) << c.container;
    EXPECT_EQ(suggestedHostPort(80, false, {8080}, allFree), std::nullopt);
    EXPECT_EQ(suggestedHostPort(80, true, {}, [](int64_t port, bool udp) { return !(port == 8080 && udp); }), std::nullopt);

    const std::vector<Holder> creations = {
        {"a", Holder::Phase::pulling, {8080}},
        {"b", Holder::Phase::starting, {5432}},
        {"c", Holder::Phase::failed, {6379}},
        {"d", Holder::Phase::stopped, {3306}},
    };
    EXPECT_EQ(inUse(creations, std::nullopt), (std::set<int64_t>{8080, 5432}));
    EXPECT_EQ(inUse(creations, std::string("a")), (std::set<int64_t>{5432}));

    // A known image plans its ports; the user's own rows plan theirs; a port another creation holds
    // is left to the engine.
    ContainerCreation::Request postgres{"postgres:17", std::nullopt, std::nullopt, {}, {}};
    EXPECT_EQ(plannedHostPorts(postgres, {}, allFree), std::set<int64_t>{5432});
    EXPECT_EQ(plannedHostPorts(postgres, {5432}, allFree), std::set<int64_t>{});
    ContainerCreation::Request unknown{"team/app", std::nullopt, std::nullopt, {}, {{3000, false, 3000}, {53, true, 3000}}};
    EXPECT_EQ(plannedHostPorts(unknown, {}, allFree), std::set<int64_t>{3000});
    ContainerCreation::Request rabbit{"rabbitmq", std::nullopt, std::nullopt, {}, {}};
    EXPECT_EQ(plannedHostPorts(rabbit, {}, allFree), (std::set<int64_t>{5672, 15672}));
}

TEST(CreationPorts, AProgramListeningOnLoopbackHoldsItsPort) {
    auto [fd, port] = testing::loopbackListener();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(portIsFree(port, false));
    EXPECT_EQ(suggestedHostPort(port, false, {}), std::nullopt);
    // The user's own choice is not put to the test.
    ContainerCreation::Request chosen{"team/app", std::nullopt, std::nullopt, {}, {{port, false, port}}};
    EXPECT_EQ(plannedHostPorts(chosen, {}), std::set<int64_t>{port});
    ::close(fd);
    EXPECT_TRUE(portIsFree(port, false));
}

}  // namespace
}  // namespace brisel
