#include "shared/link/LinkErrors.h"
#include "shared/link/LinkText.h"

#include "foundation/Base64.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

using MachineLink::Point;

TEST(ParsePoint, ReadsTwoFiniteNumbersBetweenCommas) {
    const struct {
        const char* text;
        std::optional<Point> point;
    } cases[] = {
        {"12.5,-3", Point{12.5, -3}},
        {"1,,2", Point{1, 2}},           // an empty piece is dropped
        {",1,2,", Point{1, 2}},
        {"1,word,2", Point{1, 2}},       // a piece that is not a number is skipped
        {"+4,1e2", Point{4, 100}},
        {"1", std::nullopt},
        {"1,2,3", std::nullopt},
        {"1,inf", std::nullopt},
        {"1,1e999", std::nullopt},       // too large is infinite
        {"nan,2", std::nullopt},
        {"1, 2", std::nullopt},          // pieces are not trimmed: " 2" is not a number
        {"", std::nullopt},
        {"--1,2", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MachineLink::parsePoint(c.text), c.point);
    }
}

TEST(DecodeMessageText, MakesOneTrimmedLineOfAtMost500Characters) {
    const std::string sixHundred(600, 'a');
    const std::string accented = [] {
        std::string text;
        for (int i = 0; i < 520; ++i) text += "e\xCC\x81";  // e + combining acute: one character, two code points
        return text;
    }();
    const struct {
        const char* name;
        std::string message;
        std::optional<std::string> text;
    } cases[] = {
        {"one line", "WinFsp 2.0 is installed", "WinFsp 2.0 is installed"},
        {"two lines", "first line\n  second line\t", "first line second line"},
        {"every kind of break", "a\rb\x0B" "c\x0C" "d\xC2\x85" "e\xE2\x80\xA8" "f\xE2\x80\xA9g", "a b c d e f g"},
        {"empty lines dropped", "\n\n \t\nx\n\n", "x"},
        {"dash", "-", std::nullopt},
        {"dash with spaces", "  -  ", std::nullopt},
        {"whitespace only", " \t\n ", std::nullopt},
        {"cut to 500", sixHundred, std::string(500, 'a')},
        {"characters, not code points", accented, [] {
             std::string text;
             for (int i = 0; i < 500; ++i) text += "e\xCC\x81";
             return text;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MachineLink::decodeMessageText(base64Encode(c.message)), c.text);
    }
    EXPECT_EQ(MachineLink::decodeMessageText("not base64!"), std::nullopt);
    EXPECT_EQ(MachineLink::decodeMessageText(base64Encode(std::string("\xC3\x28 bad UTF-8"))), std::nullopt);
    EXPECT_EQ(MachineLink::decodeMessageText(""), std::nullopt);
}

TEST(LaunchFlagsText, NamesTheSetFlagsInOrder) {
    EXPECT_EQ(MachineLink::launchFlagsText(false, false, false), std::nullopt);
    EXPECT_EQ(MachineLink::launchFlagsText(true, false, true), "--recovery --in-background");
    EXPECT_EQ(MachineLink::launchFlagsText(true, true, true), "--recovery --by-agent --in-background");
    EXPECT_EQ(MachineLink::launchFlagsText(false, true, false), "--by-agent");
}

TEST(ProcessArguments, TerminalTabAndOpenSettings) {
    const std::string id = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    const UUID machine = *UUID::parse(id);
    EXPECT_EQ(MachineLink::terminalTabArgument({"Brisel", "--terminal-tab", id}), machine);
    EXPECT_EQ(MachineLink::terminalTabArgument({"Brisel", "--terminal-tab"}), std::nullopt);
    EXPECT_EQ(MachineLink::terminalTabArgument({"Brisel", "--terminal-tab", "nope", "--terminal-tab", id}),
              std::nullopt);  // only the first counts
    EXPECT_EQ(MachineLink::terminalTabArgument({"Brisel"}), std::nullopt);

    using Setting = MachineLink::OpenSettingsArgument;
    EXPECT_EQ(MachineLink::openSettingsArgument({"--open-settings", id, "network"}), (Setting{machine, "network"}));
    EXPECT_EQ(MachineLink::openSettingsArgument({"--open-settings", id, "-x"}), (Setting{machine, std::nullopt}));
    EXPECT_EQ(MachineLink::openSettingsArgument({"--open-settings", id}), (Setting{machine, std::nullopt}));
    EXPECT_EQ(MachineLink::openSettingsArgument({"--open-settings", "bad", "network"}), std::nullopt);
    EXPECT_EQ(MachineLink::openSettingsArgument({"--open-settings"}), std::nullopt);
}

TEST(LinkTexts, ErrorsAndSentences) {
    EXPECT_STREQ(BriselError::machineBaseMissing("macOS", "25A1").what(),
                 "This VM's folder has no base.json, which says what system it runs, so it can't start.");
    EXPECT_STREQ(BriselError::message("Shown as it is.").what(), "Shown as it is.");
    EXPECT_EQ(BriselError::machineBaseMissing("macOS", "25A1").build(), "25A1");
    EXPECT_EQ(MCPRelayFailure("Cannot open the VM control lock.").message(), "Cannot open the VM control lock.");

    EXPECT_EQ(appsOnMacUnavailableText("notRunning", "Work", false), "Start Windows to run its apps on the Mac.");
    EXPECT_EQ(appsOnMacUnavailableText("toolsTooOld", "Work", false),
              "Brisel Tools in Windows are too old to run Windows apps on the Mac. Update them with Work › Reinstall "
              "Brisel Tools.");
    EXPECT_EQ(appsOnMacUnavailableText("signInAgain", "Work", false), std::nullopt);
    EXPECT_EQ(appsOnMacUnavailableText("signInAgain", "Work", true),
              "Restart Linux, or sign out and in again, to run its apps on the Mac.");
    EXPECT_EQ(appsOnMacUnavailableText("nonsense", "Work", true), std::nullopt);
}

TEST(ProcessArguments, MachineFolders) {
    using Folders = MachineLink::MachineFolders;
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::optional<Folders> folders;
    } cases[] = {
        {"both", {"BriselMachine", "--machine", "/m/A.brisel", "--base", "/b"}, Folders{"/m/A.brisel", "/b"}},
        {"either order", {"BriselMachine", "--base", "/b", "--show", "--machine", "/m"}, Folders{"/m", "/b"}},
        {"no base", {"BriselMachine", "--machine", "/m"}, std::nullopt},
        {"base last", {"BriselMachine", "--machine", "/m", "--base"}, std::nullopt},
        {"first of each counts", {"x", "--machine", "/1", "--machine", "/2", "--base", "/b"}, Folders{"/1", "/b"}},
        {"the next word whatever it is", {"x", "--machine", "--base", "--base", "/b"}, Folders{"--base", "--base"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MachineLink::machineArguments(c.arguments), c.folders);
    }
}

}  // namespace
}  // namespace brisel
