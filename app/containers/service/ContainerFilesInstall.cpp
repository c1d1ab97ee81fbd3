#include "app/containers/service/ContainerFilesInstall.h"

#include "app/containers/Background.h"
#include "app/installs/FileDownloader.h"
#include "app/installs/InstallError.h"
#include "app/installs/MachineTransfer.h"
#include "app/installs/OwnerMark.h"
#include "app/installs/ReleaseChecksums.h"
#include "platform/defaults/Defaults.h"
#include "platform/dispatch/Queue.h"
#include "shared/model/LibraryPaths.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace brisel::ContainerFiles {

namespace fs = std::filesystem;

namespace {

// The maker's file server for builds that name no other in their settings.
constexpr const char* defaultFileServer = "https://files.dravik.com/brisel";
// The SHA-256 of the published archive of the current version; a build that knows none leaves it
// empty, and its downloads then fail their check (a setting can supply it).
constexpr const char* builtInDigest = "";
constexpr const char* thingName = "the Linux kernel";

void write(const InstallOptions& options, const std::string& line) {
    if (options.log) options.log(line);
    else std::fprintf(stderr, "%s\n", line.c_str());
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

InstallOptions InstallOptions::fromSettings() {
    InstallOptions options;
    auto& settings = defaults::mainAppDefaults();
    auto server = settings.string("BriselFileServer");
    options.fileServer = server && !server->empty() ? *server : defaultFileServer;
    options.libraryRoot = LibraryPaths::fromDefaults().root;
    return options;
}

const std::set<std::string>& extractedNames() {
    static const std::set<std::string> names{"Image", "root.ext4"};
    return names;
}

std::string expectedDigest() {
    auto digest = defaults::mainAppDefaults().string("BriselContainersVMSHA256");
    return digest && !digest->empty() ? *digest : builtInDigest;
}

std::string sourceURL(const std::string& fileServer, int version) {
    std::string server = fileServer;
    while (!server.empty() && server.back() == '/') server.pop_back();
    return server + "/containers/" + std::to_string(version) + "/vm.aar";
}

namespace {

bool isDamagedDownload(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const InstallError& failure) {
        return failure.kind() == InstallError::Case::damagedDownload;
    } catch (...) {
        return false;
    }
}

template <class T>
bool holds(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const T&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// Errors are taken out of their handlers before they are thrown again: GCC 12 mishandles a throw
// inside a coroutine's handler.
dispatch::Task<void> verify(fs::path file, std::string digest) {
    std::exception_ptr error;
    try {
        std::function<void()> check = [file, digest] { verifySHA256(file, digest); };
        co_await background<void>(std::move(check));
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) co_return;
    if (isDamagedDownload(error)) throw Failure::damaged();
    std::rethrow_exception(error);
}

dispatch::Task<void> download(std::string source, fs::path archive, std::string digest, InstallSpace::Room room, std::string owner,
                              ProgressHandler progress, InstallOptions options) {
    std::shared_ptr<KeepAwake> awake;
    if (options.keepAwake) {
        awake = options.keepAwake("Downloading Linux for containers");
        if (awake) awake->begin();
    }
    FileDownloader downloader(options.client);
    std::exception_ptr error;
    std::error_code ignored;
    try {
        co_await dispatch::checkCancellation();
        bool proven = false;
        if (fs::exists(archive, ignored)) {
            std::exception_ptr checkError;
            try {
                co_await verify(archive, digest);
                proven = true;
            } catch (...) {
                checkError = std::current_exception();
            }
            if (checkError && dispatch::isCancellation(checkError)) std::rethrow_exception(checkError);
            if (checkError) fs::remove(archive, ignored);
        }
        if (!proven) {
            // Named, not temporaries of the await: GCC 12 destroys those twice.
            FileDownloader::Check check = [digest](fs::path partial) { return verify(partial, digest); };
            FileDownloader::Waiting waiting = [awake, progress] {
                if (awake && awake->isActive()) awake->end();
                if (progress) progress(Progress{Progress::Kind::waitingForNetwork});
            };
            FileDownloader::Progress transferred = [awake, progress](DownloadProgress step) {
                if (awake && !awake->isActive()) awake->begin();
                if (progress) progress(Progress{Progress::Kind::downloading, step.received, step.expected, step.bytesPerSecond, 0});
            };
            FileDownloader::Retrying retrying;
            std::optional<std::string> ownerMark = owner;
            co_await downloader.download(source, archive, room, ownerMark, check, retrying, waiting, transferred);
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (awake && awake->isActive()) awake->end();
    if (!error) co_return;
    if (dispatch::isCancellation(error)) throw dispatch::Cancelled();
    if (holds<Failure>(error) || holds<InstallSpace::Shortage>(error)) std::rethrow_exception(error);
    const std::string description = describe(error);
    write(options, "Linux for containers didn't download from " + source + ": " + description);
    if (auto shortage = room.shortage(0, thingName)) throw *shortage;
    throw Failure::download(description);
}

dispatch::Task<void> unpack(fs::path archive, fs::path versionFolder, InstallSpace::Room room, ProgressHandler progress,
                            InstallOptions options) {
    if (progress) progress(Progress{Progress::Kind::unpacking});
    const fs::path side = versionFolder.parent_path() / (versionFolder.filename().string() + ".partial");
    std::error_code ignored;
    fs::remove_all(side, ignored);
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::exception_ptr error;
    try {
        auto extraction = dispatch::completion<void>(
            [archive, side, cancelled, progress](dispatch::Resume<void> resume) {
                dispatch::global(dispatch::QoS::userInitiated).async([archive, side, cancelled, progress, resume] {
                    try {
                        MachineTransfer::extractArchive(
                            archive, side, extractedNames(),
                            [progress](double fraction) {
                                dispatch::main().async([progress, fraction] {
                                    if (progress) progress(Progress{Progress::Kind::unpacking, 0, 0, 0, fraction});
                                });
                            },
                            [cancelled] { return cancelled->load(); });
                        resume();
                    } catch (...) {
                        resume.fail(std::current_exception());
                    }
                });
            },
            [cancelled] { cancelled->store(true); });
        co_await extraction;
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        fs::remove_all(side, ignored);
        if (dispatch::isCancellation(error)) std::rethrow_exception(error);
        const std::string description = describe(error);
        write(options, "Linux for containers couldn't be unpacked from " + archive.string() + ": " + description);
        if (auto shortage = room.shortage(0, thingName)) throw *shortage;
        throw Failure::unpack(description);
    }
    if (!ContainerPaths::kernelFiles(side)) {
        write(options, archive.string() + " hasn't both Image and root.ext4");
        fs::remove_all(side, ignored);
        fs::remove(archive, ignored);
        throw Failure::damaged();
    }
    std::error_code swapError;
    if (fs::exists(versionFolder, swapError)) fs::remove_all(versionFolder, swapError);
    if (!swapError) fs::rename(side, versionFolder, swapError);
    if (swapError) {
        fs::remove_all(side, ignored);
        throw Failure::unpack(swapError.message());
    }
}

dispatch::Task<void> install(ContainerPaths paths, int version, std::string digest, ProgressHandler progress, InstallOptions options) {
    const fs::path versionFolder = paths.linuxFolder(version);
    if (ContainerPaths::kernelFiles(versionFolder)) co_return;
    const fs::path vm = paths.root / "VM";
    fs::create_directories(vm);
    if (digest.empty()) write(options, "Linux for containers has no expected digest in this build: every download of it fails its check");
    InstallSpace::Room room = InstallSpace::Room::make(vm, options.libraryRoot.empty() ? paths.root.parent_path() : options.libraryRoot, options.volumes);
    const std::string source = sourceURL(options.fileServer, version);
    const fs::path archive = vm / (std::to_string(version) + ".aar");
    write(options, "Getting Linux for containers " + std::to_string(version) + " from " + source);
    co_await download(source, archive, digest, room, "containers-vm-" + std::to_string(version), progress, options);
    co_await unpack(archive, versionFolder, room, progress, options);
    std::error_code ignored;
    fs::remove(archive, ignored);
    write(options, "Linux for containers " + std::to_string(version) + " is in " + versionFolder.string());
}

}  // namespace brisel::ContainerFiles
