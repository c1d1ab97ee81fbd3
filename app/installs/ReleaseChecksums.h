#pragma once
// The two halves of checking a download: the digest its publisher lists, and the digest of the file
// on disk. Hex digests compare without regard to letter case.
#include "platform/dispatch/Task.h"

#include <filesystem>
#include <string>

namespace http {
class Client;
}

namespace brisel {

struct LinuxRelease;

// The digest listed for the release's image (lower case). Asks up to four times while the server
// answers outside 2xx; throws InstallError downloadFailed or damagedDownload, or the transport's error.
dispatch::Task<std::string> expectedChecksum(const LinuxRelease& release, http::Client* client = nullptr);

// Hash the file in 8 MiB pieces and compare; InstallError damagedDownload (with the file's name) on a
// mismatch, std::system_error when the file cannot be read. Blocking: run it off the main queue.
void verifySHA256(const std::filesystem::path& file, const std::string& expected);
void verifySHA1(const std::filesystem::path& file, const std::string& expected);
// Lower-case hex digests of a file.
std::string fileSHA256(const std::filesystem::path& file);
std::string fileSHA1(const std::filesystem::path& file);

}  // namespace brisel
