#include "shared/model/WindowsAnswers.h"

#include "foundation/Base64.h"
#include "shared/model/DecodingError.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;

std::string output(const std::string& command) {
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    ::pclose(pipe);
    return text;
}

struct Folder {
    fs::path path;
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "brisel-windows-answers-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~Folder() { fs::remove_all(path); }
};

TEST(WindowsAnswers, TheAnswerFileIsWellFormedAndKeepsNoPlainPassword) {
    Folder folder;
    const std::string xml = WindowsAnswers::autounattend("Anna <admin>", "s3cret&pass", "Work PC: 11 (Arm)", "W. Europe Standard Time", "de-DE");
    std::ofstream(folder.path / "autounattend.xml") << xml;
    EXPECT_EQ(std::system(("xmllint --noout '" + (folder.path / "autounattend.xml").string() + "'").c_str()), 0) << xml;
    EXPECT_EQ(xml.find("s3cret"), std::string::npos) << "the password is never in the clear";
    EXPECT_NE(xml.find("<PlainText>false</PlainText>"), std::string::npos);
    // Setup's encoded form: UTF-16LE of the password and "Password", in Base64.
    std::string expected;
    for (char c : std::string("s3cret&passPassword")) expected += std::string{c, '\0'};
    EXPECT_NE(xml.find("<Value>" + base64Encode(std::string_view(expected)) + "</Value>"), std::string::npos);
    EXPECT_NE(xml.find("<Name>Anna &lt;admin&gt;</Name>"), std::string::npos);
    EXPECT_NE(xml.find("<ComputerName>Work-PC-11-Arm</ComputerName>"), std::string::npos);
    EXPECT_NE(xml.find("<UILanguage>de-DE</UILanguage>"), std::string::npos);
    EXPECT_NE(xml.find("<TimeZone>W. Europe Standard Time</TimeZone>"), std::string::npos);
    EXPECT_NE(xml.find("processorArchitecture=\"arm64\""), std::string::npos);
    const std::string names = output("xmllint --xpath \"count(//*[local-name()='settings'])\" '" +
                                     (folder.path / "autounattend.xml").string() + "'");
    EXPECT_EQ(names, "3\n");
}

TEST(WindowsAnswers, TimeZones) {
    EXPECT_EQ(WindowsAnswers::timeZoneID("Europe/Berlin"), "W. Europe Standard Time");
    EXPECT_EQ(WindowsAnswers::timeZoneID("America/Los_Angeles"), "Pacific Standard Time");
    EXPECT_EQ(WindowsAnswers::timeZoneID("Mars/Olympus_Mons"), "UTC");
}

TEST(WindowsAnswers, TheDiskCarriesTheAnswerFileAndTheFileNeverStays) {
    Folder folder;
    fs::create_directories(folder.path / "scratch");
    fs::create_directories(folder.path / "extra" / "drivers");
    std::ofstream(folder.path / "extra" / "drivers" / "vioscsi.inf") << "driver";
    const std::string text = WindowsAnswers::autounattend("anna", "pw", "Work", "UTC", "en-US");
    const fs::path disk = folder.path / "answers.img";
    WindowsAnswers::makeAnswersDisk(disk, text, {folder.path / "extra"}, folder.path / "scratch");
    EXPECT_TRUE(fs::is_empty(folder.path / "scratch"));
    EXPECT_EQ(output("mtype -i '" + disk.string() + "@@1M' ::/autounattend.xml"), text);
    EXPECT_EQ(output("mtype -i '" + disk.string() + "@@1M' ::/extra/drivers/vioscsi.inf"), "driver");
    EXPECT_NE(output("sfdisk -d '" + disk.string() + "'").find("start=        2048"), std::string::npos);

    // A disk that cannot be made: the sentence, and still no answer file left behind.
    try {
        WindowsAnswers::makeAnswersDisk(folder.path / "missing" / "answers.img", text, {}, folder.path / "scratch");
        ADD_FAILURE() << "made";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Brisel can't go on: the answer file for Windows Setup couldn't be made.");
    }
    EXPECT_TRUE(fs::is_empty(folder.path / "scratch"));
}

}  // namespace
}  // namespace brisel
