#include "hypervisor/engine/Probe.h"

#include "platform/hypervisor/Hypervisor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <vector>

namespace korvane {
namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) result.push_back(line);
    return result;
}

TEST(Probe, ReportsTheCycleCounterAgainstTheVirtualCounter) {
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    Probe::run(out);
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    std::fputs(text.c_str(), stdout);  // what this host's layer shows, for the test log
    auto report = lines(text);
    ASSERT_GE(report.size(), 2u) << text;

    const std::regex exitLine(R"(exit (\d+): reason (\d+) class 0x([0-9a-f]+) syndrome 0x[0-9a-f]+ PC 0x([0-9a-f]+))");
    const std::regex finalLine(R"(PMCCNTR before (\d+) after (\d+) \(delta (-?\d+)\); CNTVCT delta (\d+); PMCR 0x([0-9a-f]+))");
    std::vector<std::string> classes;
    for (size_t i = 0; i + 1 < report.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(report[i], match, exitLine)) << report[i];
        EXPECT_EQ(match[1], std::to_string(i));
        classes.push_back(match[3]);
    }
    ASSERT_EQ(classes.back(), "16") << "the program ends with its HVC:\n" << text;
    EXPECT_EQ(report[report.size() - 2].substr(report[report.size() - 2].size() - 7), "0x10038") << "PC after the HVC";
    std::smatch final;
    ASSERT_TRUE(std::regex_match(report.back(), final, finalLine)) << report.back();
    EXPECT_GT(std::stoull(final[4]), 0u) << "the virtual counter advanced over the loop";
    if (classes.size() == 6) {
        // Every PMU access trapped: two writes stepped over, three reads answered with 12345.
        for (size_t i = 0; i < 5; ++i) EXPECT_EQ(classes[i], "18");
        EXPECT_EQ(final[1], "12345");
        EXPECT_EQ(final[2], "12345");
        EXPECT_EQ(final[3], "0");
        EXPECT_EQ(final[5], "3039");
    } else {
        ASSERT_EQ(classes.size(), 1u) << text;
        EXPECT_GT(std::stoll(final[3]), 0) << "the cycle counter runs for the guest";
    }

    // Nothing is left behind: a machine can be made afterwards.
    ASSERT_TRUE(hypervisor::ok(hypervisor::vmCreate(nullptr)));
    ASSERT_TRUE(hypervisor::ok(hypervisor::vmDestroy()));
}

}  // namespace
}  // namespace korvane
