#include "platform/crashreports/CrashReports.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace crashreports {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The ELF address of a frame's instruction in the crasher, for a check by the system's own tool.
std::string addr2line(const std::string& report, const std::string& function) {
    std::istringstream in(report);
    std::string line;
    unsigned long long base = 0, pc = 0;
    bool first = false, inMaps = false;
    while (std::getline(in, line)) {
        if (line == "maps:") inMaps = true;
        if (pc == 0 && line.find(" " + function + " (") != std::string::npos) {
            pc = std::stoull(line.substr(line.find("0x")), nullptr, 16);
            first = line.rfind("  0 ", 0) == 0;
        }
        if (inMaps && base == 0 && line.find(BRISEL_CRASHER) != std::string::npos) {
            // "start-end perms offset dev inode path": the mapping at file offset 0 is the load base.
            std::istringstream fields(line);
            std::string range, perms, offset;
            fields >> range >> perms >> offset;
            if (std::stoull(offset, nullptr, 16) == 0) base = std::stoull(range, nullptr, 16);
        }
    }
    if (!pc || !base) return {};
    char command[512];
    std::snprintf(command, sizeof command, "eu-addr2line -f -e '%s' 0x%llx", BRISEL_CRASHER, pc - base - (first ? 0 : 1));
    FILE* pipe = ::popen(command, "r");
    char output[512] = {};
    if (pipe) {
        if (!std::fgets(output, sizeof output, pipe)) output[0] = 0;
        ::pclose(pipe);
    }
    std::string name(output);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

TEST(CrashReports, EachCrashLeavesOneReportNamingItsFunction) {
    const struct {
        const char* mode;
        int signal;
        const char* function;
    } cases[] = {
        {"null", SIGSEGV, "crashByNull"},
        {"abort", SIGABRT, "crashByAbort"},
        {"terminate", SIGABRT, "crashByTerminate"},
        {"overflow", SIGSEGV, "crashByOverflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        fs::path folder = fs::path(::testing::TempDir()) / "crash-reports" / c.mode;
        fs::remove_all(folder);
        pid_t child = ::fork();
        if (child == 0) {
            ::execl(BRISEL_CRASHER, BRISEL_CRASHER, folder.c_str(), c.mode, nullptr);
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);
        std::vector<fs::path> reports;
        for (const auto& entry : fs::directory_iterator(folder)) reports.push_back(entry.path());
        ASSERT_EQ(reports.size(), 1u);
        std::string name = reports[0].filename().string();
        EXPECT_TRUE(name.starts_with("Brisel-") && name.ends_with("-" + std::to_string(child) + ".ips")) << name;
        std::string report = symbolicate(read(reports[0]));
        EXPECT_NE(report.find("signal: "), std::string::npos);
        EXPECT_EQ(crashingFunction(report), c.function) << report.substr(0, 3000);
        EXPECT_EQ(addr2line(report, c.function), c.function);
    }
}

TEST(CrashReports, SymbolicationLeavesUnknownFramesAlone) {
    std::string report = "Brisel crash report\nframes:\n  0 0x10\nmaps:\n";
    EXPECT_EQ(symbolicate(report), report);
    EXPECT_EQ(crashingFunction(report), "");
}

}  // namespace
}  // namespace crashreports
