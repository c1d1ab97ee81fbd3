#pragma once
// Windows Setup's answers: the unattended-setup file that installs Windows on the machine's disk and
// makes its account, and the small disk that carries it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::WindowsAnswers {

// autounattend.xml for an Arm machine: the whole disk for Windows, the account (an administrator
// that signs in automatically once), the machine's name, time zone and language. Passwords are
// written in Setup's encoded form, never as plain text.
std::string autounattend(std::string_view userName, std::string_view password, std::string_view machineName,
                         std::string_view timeZone, std::string_view language);

// The Windows name of a time zone ("Europe/Berlin" → "W. Europe Standard Time"); "UTC" when unknown.
std::string timeZoneID(std::string_view zone);
// This computer's time zone, from /etc/localtime.
std::string currentTimeZone();

// The folders of the app that the answers disk carries beside the answer file (none on this computer).
std::vector<std::filesystem::path> extraFolders();

// Writes the answers disk with `answerFile` as autounattend.xml and the extra folders beside it.
// Throws BriselError "the answer file for Windows Setup couldn't be made" when it fails.
void makeDisk(const std::filesystem::path& disk, const std::filesystem::path& answerFile,
              const std::vector<std::filesystem::path>& folders);

// The whole step: the answer text written (mode 0600) into a temporary file of the private scratch
// folder, the disk made from it, and the file removed on every path.
void makeAnswersDisk(const std::filesystem::path& disk, const std::string& answers,
                     const std::vector<std::filesystem::path>& folders, const std::filesystem::path& scratch);

}  // namespace brisel::WindowsAnswers
