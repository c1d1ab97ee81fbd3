#pragma once
// Small texts and parsers of the machine link: arguments, points and messages that arrive as text.
#include "foundation/UUID.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisel {

// The non-empty texts joined with one space, or with nothing where the preferred language is Chinese
// or Japanese (the model's joinSentences: one implementation).
std::string joinedSentences(const std::vector<std::string>& sentences);

// Why a machine's apps can't run on the Mac now, for an unavailability word ("notRunning", …), the
// machine's name and whether the guest is Linux; nullopt for a word with no text.
std::optional<std::string> appsOnMacUnavailableText(std::string_view reason, const std::string& machineName,
                                                    bool isLinux);

namespace MachineLink {

// "--recovery", "--by-agent" and "--in-background" of the set flags, in that order, joined by spaces;
// nullopt when none is set.
std::optional<std::string> launchFlagsText(bool recovery, bool byAgent, bool inBackground);

// The machine after the first "--terminal-tab"; nullopt when missing, last or not a UUID.
std::optional<UUID> terminalTabArgument(const std::vector<std::string>& arguments);

// The machine after the first "--open-settings" and, when the next argument exists and does not begin
// with "-", the pane name.
struct OpenSettingsArgument {
    UUID machine;
    std::optional<std::string> pane;
    friend bool operator==(const OpenSettingsArgument&, const OpenSettingsArgument&) = default;
};
std::optional<OpenSettingsArgument> openSettingsArgument(const std::vector<std::string>& arguments);

// The folders a machine process is started with: the argument after the first "--machine" and the
// one after the first "--base", whatever they are; none unless both are there.
struct MachineFolders {
    std::filesystem::path machine;
    std::filesystem::path base;
    friend bool operator==(const MachineFolders&, const MachineFolders&) = default;
};
std::optional<MachineFolders> machineArguments(const std::vector<std::string>& arguments);

// "x,y": pieces between commas (empty ones dropped) that read as numbers; a point when exactly two
// remain and both are finite. Pieces are not trimmed.
struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};
std::optional<Point> parsePoint(std::string_view text);

// A base64 message from a guest as one line: its lines (split at any line break, trimmed of spaces
// and tabs, empty ones dropped) joined by spaces, cut to 500 characters. nullopt when the text is not
// base64 or not UTF-8, or the message is empty or "-".
std::optional<std::string> decodeMessageText(std::string_view base64);

}  // namespace MachineLink

}  // namespace brisel
