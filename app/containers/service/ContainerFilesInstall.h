#pragma once
// Getting Linux for containers: the archive of one version downloaded from the maker's file server
// with resume and retries, proved against its SHA-256, and its kernel and root file system unpacked
// into the version's folder through a side folder, with progress for the caller.
#include "app/containers/ContainerFiles.h"
#include "app/containers/ContainerPaths.h"
#include "app/installs/InstallSpace.h"
#include "app/installs/OSImages.h"
#include "platform/dispatch/Task.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace http {
class Client;
}

namespace brisel::ContainerFiles {

using ProgressHandler = std::function<void(const Progress&)>;

// Where installs come from and what they run with. The file server and the digest are settings
// ("BriselFileServer", "BriselContainersVMSHA256" of the app), so that a mirror or a test can stand in.
struct InstallOptions {
    std::string fileServer;
    http::Client* client = nullptr;  // the process's client when none
    std::filesystem::path libraryRoot;
    InstallSpace::Volumes volumes = InstallSpace::Volumes::live();
    std::function<std::unique_ptr<KeepAwake>(const std::string&)> keepAwake;
    std::function<void(const std::string&)> log;

    static InstallOptions fromSettings();
};

// "Image" and "root.ext4".
const std::set<std::string>& extractedNames();
// The digest of the current version's archive, from the settings; empty when none is set.
std::string expectedDigest();
// "<server>/containers/<n>/vm.aar".
std::string sourceURL(const std::string& fileServer, int version);

// Throws Failure damaged when the file's SHA-256 differs.
dispatch::Task<void> verify(std::filesystem::path file, std::string digest);
dispatch::Task<void> download(std::string source, std::filesystem::path archive, std::string digest, InstallSpace::Room room,
                              std::string owner, ProgressHandler progress, InstallOptions options);
dispatch::Task<void> unpack(std::filesystem::path archive, std::filesystem::path versionFolder, InstallSpace::Room room,
                            ProgressHandler progress, InstallOptions options);
// Makes version `version` complete; throws Failure, InstallSpace::Shortage, dispatch::Cancelled or
// the error of creating "VM".
dispatch::Task<void> install(ContainerPaths paths, int version, std::string digest, ProgressHandler progress,
                             InstallOptions options = InstallOptions::fromSettings());

}  // namespace brisel::ContainerFiles
