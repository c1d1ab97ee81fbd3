#include "machine/containers/api/IPv4.h"

#include <gtest/gtest.h>

namespace brisel::containers {
namespace {

TEST(IPv4, Texts) {
    const struct {
        const char* text;
        std::optional<std::string> parsed;
    } cases[] = {
        {"192.168.64.1", "192.168.64.1"}, {"001.002.003.004", "1.2.3.4"}, {"+1.-0.010.255", "1.0.10.255"},
        {"1.2.3", std::nullopt},          {"1.2.3.4.5", std::nullopt},    {"1..2.3", std::nullopt},
        {"256.1.1.1", std::nullopt},      {"1.2.3.0004", std::nullopt},   {"", std::nullopt},
        {"-1.2.3.4", std::nullopt},       {"1.2.3.4 ", std::nullopt},     {"+.1.2.3", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto address = IPv4::parse(c.text);
        EXPECT_EQ(address ? std::optional(address->description()) : std::nullopt, c.parsed);
    }
    EXPECT_EQ(IPv4::parse("192.168.64.1")->value, 0xC0A84001u);
    EXPECT_EQ(IPv4::parse("192.168.64.1")->macAddress(), "02:42:c0:a8:40:01");
    EXPECT_LT(*IPv4::parse("10.0.0.2"), *IPv4::parse("10.0.1.1"));
}

TEST(Subnet, TextsAndArithmetic) {
    const struct {
        const char* text;
        std::optional<std::string> parsed;
    } cases[] = {
        {"10.0.0.7/24", "10.0.0.0/24"}, {"10.1.2.3/16", "10.1.0.0/16"}, {"10.0.0.0/0", std::nullopt},
        {"10.0.0.0/31", std::nullopt},  {"10.0.0.0", std::nullopt},     {"10.0.0.0/8/8", std::nullopt},
        {"10.0.0.0/x", std::nullopt},   {"/10.0.0.0/8", "10.0.0.0/8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto subnet = Subnet::parse(c.text);
        EXPECT_EQ(subnet ? std::optional(subnet->description()) : std::nullopt, c.parsed);
    }
    auto net = *Subnet::parse("10.0.0.0/24");
    EXPECT_TRUE(net.contains(*IPv4::parse("10.0.0.255")));
    EXPECT_FALSE(net.contains(*IPv4::parse("10.0.1.0")));
    EXPECT_EQ(net.broadcastAddress().description(), "10.0.0.255");
    EXPECT_EQ(net.lastHostAddress().description(), "10.0.0.254");
    auto wide = *Subnet::parse("10.0.0.0/16"), narrow = *Subnet::parse("10.0.5.0/24");
    EXPECT_TRUE(wide.overlaps(narrow));
    EXPECT_TRUE(narrow.overlaps(wide));
    EXPECT_FALSE(net.overlaps(*Subnet::parse("10.0.1.0/24")));
}

TEST(Subnet, DefaultPool) {
    const auto& pool = Subnet::defaultPool();
    ASSERT_EQ(pool.size(), 30u);
    EXPECT_EQ(pool.front().description(), "172.17.0.0/16");
    EXPECT_EQ(pool.back().description(), "192.168.240.0/20");
    for (const auto& subnet : pool) EXPECT_FALSE(subnet.contains(*IPv4::parse("192.168.64.1"))) << subnet.description();
}

}  // namespace
}  // namespace brisel::containers
