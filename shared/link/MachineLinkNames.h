#pragma once
// The names of the notifications between the main app and the machine processes. All are posted with
// no object, delivered at once, and observed on the main queue.
namespace brisel::MachineLink {

inline constexpr const char* commandNotification = "com.dravik.Brisel.command";
inline constexpr const char* menuNotification = "com.dravik.Brisel.menu";
inline constexpr const char* toolRequestNotification = "com.dravik.Brisel.toolRequest";
inline constexpr const char* toolReplyNotification = "com.dravik.Brisel.toolReply";
inline constexpr const char* reportNotification = "com.dravik.Brisel.report";
inline constexpr const char* terminalTabNotification = "com.dravik.Brisel.terminalTab";
inline constexpr const char* openSettingsNotification = "com.dravik.Brisel.openSettings";
// Tells every terminal session to read "Brisel.FastCursorRepeat" again; no user info.
inline constexpr const char* terminalCursorRepeatChangedNotification =
    "com.dravik.Brisel.terminalCursorRepeatChanged";

}  // namespace brisel::MachineLink
