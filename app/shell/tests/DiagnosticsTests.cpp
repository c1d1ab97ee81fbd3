#include "app/shell/Diagnostics.h"

#include "shared/model/BriselMessage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using namespace Diagnostics;

class DiagnosticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root = fs::path(::testing::TempDir()) / "diagnostics" / info->name();
        fs::remove_all(root);
        places.logs = root / "Logs" / "Brisel";
        places.crashReports = root / "Logs" / "DiagnosticReports";
        places.scratch = root / "scratch";
        places.zip = Places::current().zip;
        for (const auto& folder : {places.logs, places.crashReports, places.scratch}) fs::create_directories(folder);
    }
    static void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    static void setModified(const fs::path& file, Date date) {
        timespec times[2];
        auto since = date.time_since_epoch();
        times[0].tv_sec = std::chrono::duration_cast<std::chrono::seconds>(since).count();
        times[0].tv_nsec = 0;
        times[1] = times[0];
        ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    }
    static std::set<std::string> listZip(const fs::path& zip) {
        std::string command = "bsdtar -tf '" + zip.string() + "'";
        FILE* pipe = ::popen(command.c_str(), "r");
        std::set<std::string> entries;
        char line[4096];
        while (pipe && std::fgets(line, sizeof line, pipe)) {
            std::string entry(line);
            if (!entry.empty() && entry.back() == '\n') entry.pop_back();
            entries.insert(entry);
        }
        if (pipe) ::pclose(pipe);
        return entries;
    }
    static std::string extract(const fs::path& zip, const std::string& entry) {
        std::string command = "bsdtar -xOf '" + zip.string() + "' '" + entry + "'";
        FILE* pipe = ::popen(command.c_str(), "r");
        std::string text;
        char buffer[4096];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
        ::pclose(pipe);
        return text;
    }
    fs::path root;
    Places places;
};

TEST_F(DiagnosticsTest, RedactionLooksAtKeysAndEnvironments) {
    std::string input = R"({"Password":"p","apiToken":"t","passwordStatus":"set","clientSecretRef":"r",
        "list":[{"token":"x","name":"kept"}],"agentOS":{"env":{"ANTHROPIC_API_KEY":"sk-1","HOME":"/root"},
        "image":"a/b"},"note":"password: in a value stays"})";
    auto output = nlohmann::json::parse(redactJSON(input));
    EXPECT_EQ(output["Password"], "(left out)");
    EXPECT_EQ(output["apiToken"], "(left out)");
    EXPECT_EQ(output["passwordStatus"], "set");
    EXPECT_EQ(output["clientSecretRef"], "(left out)");
    EXPECT_EQ(output["list"][0]["token"], "(left out)");
    EXPECT_EQ(output["list"][0]["name"], "kept");
    EXPECT_EQ(output["agentOS"]["env"]["ANTHROPIC_API_KEY"], "(left out)");
    EXPECT_EQ(output["agentOS"]["env"]["HOME"], "(left out)");
    EXPECT_EQ(output["agentOS"]["image"], "a/b");
    EXPECT_EQ(output["note"], "password: in a value stays");
    EXPECT_NE(redactJSON(input).find("\"a/b\""), std::string::npos);  // "/" not escaped
    for (const char* bad : {"{not json", "42", "\"text\"", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(redactJSON(bad), "(Not JSON: left out.)\n");
    }
}

TEST_F(DiagnosticsTest, LogTails) {
    const uint64_t limit = 1048576;
    fs::path exact = root / "exact.log";
    write(exact, std::string(limit, 'a'));
    EXPECT_EQ(logTail(exact, limit)->size(), limit);

    fs::path longer = root / "longer.log";
    std::string text(limit + 1, 'b');
    text[1] = '\n';
    write(longer, text);
    std::string tail = *logTail(longer, limit);
    std::string header = "(The log's first 2 bytes are left out.)\n";
    ASSERT_EQ(tail.substr(0, header.size()), header);
    EXPECT_EQ(tail.size() - header.size(), limit - 1);

    fs::path noLines = root / "nolines.log";
    write(noLines, std::string(limit + 5, 'c'));
    EXPECT_EQ(logTail(noLines, limit)->substr(0, 40), "(The log's first 5 bytes are left out.)\n");
    EXPECT_EQ(logTail(root / "missing.log", limit), std::nullopt);
}

TEST_F(DiagnosticsTest, TheZipHoldsWhatTheReportNeeds) {
    Date date = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    fs::path bundle = root / "VMs" / "ABC.brisel";
    write(bundle / "config.json", R"({"name":"A/B:C","account":{"password":"hunter2"},"agentOS":{"env":{"KEY":"sk"}}})");
    write(bundle / "base.json", "not json");
    write(bundle / "tools-connected", "1.2.3");
    write(places.logs / "A-B:C.log", "line\n");
    fs::path containers = root / "Containers";
    write(containers / "console.log", "booted\n");
    write(containers / "Containers.log", "engine\n");
    // Crash reports: 25 qualifying, one too old, one of another product.
    for (int i = 0; i < 25; ++i) {
        fs::path report = places.crashReports / ("Brisel-" + std::to_string(i) + ".ips");
        write(report, "crash");
        setModified(report, date - std::chrono::hours(i));
    }
    write(places.crashReports / "Brisel-old.ips", "old");
    setModified(places.crashReports / "Brisel-old.ips", date - std::chrono::seconds(2592001));
    write(places.crashReports / "brisel-lower.ips", "other");

    Machine machine{UUID::parse("1A2B3C4D-0000-4000-8000-000000000000").value(), "A/B:C", bundle, false};
    fs::path zip = collect(R"({"brisel":{"token":"t"}})", std::string("It froze."), {machine}, containers,
                           containers / "Containers.log", date, places);
    std::string top = "Brisel Diagnostics " + dateStamp(date) + "/";
    auto entries = listZip(zip);
    for (const std::string& entry : {top + "README.txt", top + "report.json", top + "Logs/A-B-C (1A2B3C4D).log",
                                     top + "VMs/A-B-C (1A2B3C4D)/config.json", top + "VMs/A-B-C (1A2B3C4D)/base.json",
                                     top + "VMs/A-B-C (1A2B3C4D)/tools-connected", top + "Containers/console.log",
                                     top + "Containers/Containers.log", top + "Crash Reports/Brisel-0.ips"})
        EXPECT_TRUE(entries.contains(entry)) << entry;
    size_t crashes = std::count_if(entries.begin(), entries.end(), [&](const std::string& e) {
        return e.starts_with(top + "Crash Reports/") && e.ends_with(".ips");
    });
    EXPECT_EQ(crashes, 20u);
    EXPECT_FALSE(entries.contains(top + "Crash Reports/Brisel-old.ips"));
    EXPECT_FALSE(entries.contains(top + "Crash Reports/brisel-lower.ips"));
    std::string config = extract(zip, top + "VMs/A-B-C (1A2B3C4D)/config.json");
    EXPECT_EQ(config.find("hunter2"), std::string::npos);
    EXPECT_EQ(config.find("sk"), std::string::npos);
    EXPECT_EQ(extract(zip, top + "VMs/A-B-C (1A2B3C4D)/base.json"), "(Not JSON: left out.)\n");
    EXPECT_NE(extract(zip, top + "README.txt").find("What went wrong, as the user said it:\nIt froze.\n\n"),
              std::string::npos);
    EXPECT_TRUE(fs::is_empty(places.scratch));
}

TEST_F(DiagnosticsTest, NoMachinesAndPruningToFive) {
    fs::path diagnostics = places.logs / "Diagnostics";
    Date now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    for (int i = 0; i < 6; ++i) {
        write(diagnostics / ("old " + std::to_string(i) + ".zip"), "z");
        setModified(diagnostics / ("old " + std::to_string(i) + ".zip"), now - std::chrono::hours(i + 1));
    }
    write(diagnostics / "notes.txt", "kept");
    fs::path zip = collect("{}", std::nullopt, {}, root / "none", root / "none" / "Containers.log", now, places);
    auto entries = listZip(zip);
    std::string top = "Brisel Diagnostics " + dateStamp(now) + "/";
    EXPECT_TRUE(entries.contains(top + "Logs/"));
    EXPECT_TRUE(entries.contains(top + "README.txt"));
    EXPECT_FALSE(entries.contains(top + "VMs/"));
    EXPECT_EQ(extract(zip, top + "README.txt").find("What went wrong"), std::string::npos);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(diagnostics)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"old 0.zip", "old 1.zip", "old 2.zip", "old 3.zip", zip.filename().string(),
                                           "notes.txt"}));
}

TEST_F(DiagnosticsTest, AFailedZipLeavesNothing) {
    places.zip = [](const std::vector<std::string>& arguments) {
        std::ofstream(arguments.back()) << "partial";
        return 3;
    };
    Date now = std::chrono::system_clock::now();
    try {
        collect("{}", std::nullopt, {}, root, root / "Containers.log", now, places);
        FAIL();
    } catch (const BriselMessage& error) {
        EXPECT_EQ(error.text(), "Brisel couldn't zip the diagnostics (ditto 3).");
    }
    EXPECT_FALSE(fs::exists(places.logs / "Diagnostics" / ("Brisel Diagnostics " + dateStamp(now) + ".zip")));
    EXPECT_TRUE(fs::is_empty(places.scratch));
}

TEST_F(DiagnosticsTest, Labels) {
    Machine machine{UUID::parse("1A2B3C4D-0000-4000-8000-000000000000").value(), "Dev/Build", "/x", false};
    EXPECT_EQ(label(machine), "Dev-Build (1A2B3C4D)");
    auto facts = macFacts();
    EXPECT_GT(std::get<int64_t>(facts["cores"]), 0);
    EXPECT_TRUE(facts.contains("model") && facts.contains("chip") && facts.contains("macOS"));
}

}  // namespace
}  // namespace brisel
