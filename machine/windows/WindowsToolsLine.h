#pragma once
// The lines of the Windows guest tools on the agent port, as the machine process reads and writes
// them. One line each way per message, ASCII words separated by single spaces, texts as standard
// base64 of their UTF-8 bytes. The guest answers every "poll" with exactly one line ("idle" when it
// has nothing to say).
//
// Guest to host (the forms this header reads):
//   hello [version]                      the tools started; the rest of the line is their version
//   features <word> …                    what the tools understand
//   idle                                 nothing to say
//   clipboard <text>                     Windows' clipboard now holds this text
//   files <offer> <count> <bytes>        Windows' clipboard holds files, fetched by offer (a token
//                                        of 1 to 64 letters, digits, "-" or "_")
//   drag-files <id> <bytes> <entry> …    the answer to "drag-check": files being dragged
//   drag-none                            the answer to "drag-check": no drag
//   cursor held | cursor free            the answer to "cursor": whether a program holds the mouse
//   tablet-position                      the tools ask where the host's tablet pointer is
//   repair-display-result ok|failed [detail]   the display driver repair's outcome
//   gpu-timeout <none|seconds>           Windows' GPU time-out
//   system <build> <name …>              Windows' build ("26100.2033") and version name
//   hostname <name>                      Windows' computer name
//   displays-layout …                    the displays' places (the engine's decoder reads it)
//   shared-folders none                  no shared-folders drive report
//   shared-folders <state> <winfsp> <problem> <next> <detail>
//                                        the drive: state word, WinFsp version, problem word, next
//                                        try (seconds since 1970), detail text; "-" for a missing one
//   mcp-request <client> <text>          a coding agent's MCP message through the tools
//   mcp-disconnect <client>              that agent's connection ended
//   agent-config <json>                  the coding agent the tools run
//   agent-status <json>                  which coding agents the tools added
//   agent-register-result <request> <json>
// and lines whose form belongs to the owner's own readers (handed over whole): exec-output,
// exec-result, tree-result, apps-on-mac-ports, account-check-result, auto-sign-in-result.
//
// Host to guest (besides those the session sends itself):
//   poll, cursor, drag-check, drag-end, clipboard <text>, focus on|off, pointer on|off,
//   tablet-position <x> <y> | tablet-position none (fractions of the screen, 0 to 1),
//   mcp-response <client> <text>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/UUID.h"
#include "hypervisor/gpu/DisplayLayout.h"
#include "hypervisor/gpu/WindowsGPUTimeout.h"
#include "shared/model/MachineReport.h"
#include "shared/model/SharedFoldersDrive.h"
#include "shared/views/DragOutOffer.h"

namespace brisel::WindowsTools {

// Lines handed whole to a reader the owner sets, because their values are other parts' types.
enum class Delegated { executionOutput, executionResult, treeResult, appsOnMacPorts, accountCheck, autoSignIn };

struct Hello {
    std::optional<std::string> version;
};
struct Features {
    std::set<std::string> words;
};
struct Idle {};
struct ClipboardText {
    std::string text;
};
struct FilesOffer {
    std::string offer;
    int64_t count = 0;
    int64_t bytes = 0;
    bool operator==(const FilesOffer&) const = default;
};
struct DragFiles {
    DragOutOffer offer;
};
struct DragNone {};
struct Cursor {
    bool held = false;
};
struct TabletQuestion {};
struct DisplayRepair {
    bool ok = false;
    std::string detail;
};
struct GPUTimeout {
    korvane::WindowsGPUTimeout timeout = korvane::WindowsGPUTimeout::never();
};
struct System {
    std::string build;
    std::string name;
};
struct HostName {
    std::string name;
};
struct DisplayPlaces {
    std::map<int64_t, korvane::DisplayPlace> places;
};
struct SharedFolders {
    std::optional<SharedFoldersDrive> drive;
};
struct MCPRequest {
    std::string client;
    std::string text;
};
struct MCPDisconnect {
    std::string client;
};
struct AgentConfiguration {
    CodingAgentConfiguration configuration;
};
struct AgentStatus {
    CodingAgentStatus status;
};
struct AgentRegistration {
    UUID request;
    bool ok = false;
    std::string message;
};
struct Handed {
    Delegated kind;
};

using GuestLine = std::variant<Hello, Features, Idle, ClipboardText, FilesOffer, DragFiles, DragNone, Cursor, TabletQuestion,
                               DisplayRepair, GPUTimeout, System, HostName, DisplayPlaces, SharedFolders, MCPRequest,
                               MCPDisconnect, AgentConfiguration, AgentStatus, AgentRegistration, Handed>;

// None for a line of no known form, or a known word whose fields break its rules.
std::optional<GuestLine> parseGuestLine(std::string_view line);

// The line's first word, cut to 32 characters (what a log may say of a line it didn't understand).
std::string verb(std::string_view line);

// An MCP client's id or a files offer: 1 to 64 ASCII letters, digits, "-" or "_".
bool isClientID(std::string_view text);

// Host lines.
std::string clipboardLine(std::string_view text);
std::string mcpResponseLine(std::string_view client, std::string_view reply);
std::string tabletLine(std::optional<std::pair<double, double>> position);

// Longest clipboard text sent to or taken from the tools.
constexpr size_t maximumClipboardText = 16u << 20;

void fuzzGuestLine(std::string_view input);

}  // namespace brisel::WindowsTools
