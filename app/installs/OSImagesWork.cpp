#include "app/installs/OSImages.h"

#include "app/installs/DownloadSizes.h"
#include "app/installs/FileDownloader.h"
#include "app/installs/InstallError.h"
#include "app/installs/LinuxISO.h"
#include "app/installs/OwnerMark.h"
#include "app/installs/ReleaseChecksums.h"
#include "app/installs/ReleaseText.h"
#include "platform/dispatch/Queue.h"
#include "platform/http/URLError.h"
#include "platform/virtualization/RestoreImage.h"

#include <array>
#include <cctype>

namespace brisel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::array<dispatch::Duration, 5> retryWaits = {5s, 15s, 30s, 60s, 120s};

// Runs a blocking job on a worker queue and comes back to the main queue.
dispatch::Task<void> offMain(std::function<void()> job) {
    co_await dispatch::resumeOn(dispatch::global(dispatch::QoS::utility));
    std::exception_ptr failure;
    try {
        job();
    } catch (...) {
        failure = std::current_exception();
    }
    co_await dispatch::resumeOn(dispatch::main());
    if (failure) std::rethrow_exception(failure);
}

// The SHA-256 check of a finished file, off the main queue.
dispatch::Task<void> checkSHA256(fs::path file, std::string digest) {
    std::function<void()> job = [file, digest] {
        try {
            verifySHA256(file, digest);
        } catch (const InstallError& error) {
            // The check reads the partial file; the user knows the download by its own name.
            if (error.kind() != InstallError::Case::damagedDownload || file.extension() != ".download") throw;
            throw InstallError::damagedDownload(file.stem().string());
        }
    };
    co_await offMain(std::move(job));
}

std::string hostOf(const std::string& url) {
    size_t start = url.find("://");
    if (start == std::string::npos) return {};
    start += 3;
    size_t end = url.find_first_of("/?#", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void removeIfEmpty(const fs::path& file) {
    std::error_code error;
    if (fs::exists(file, error) && fs::file_size(file, error) == 0 && !error) fs::remove(file, error);
}

bool isDownloadFailed(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const InstallError& failure) {
        return failure.kind() == InstallError::Case::downloadFailed;
    } catch (...) {
        return false;
    }
}


}  // namespace

struct OSImages::Running {
    std::optional<dispatch::Result<OSImage>> result;
    std::vector<dispatch::Resume<OSImage>> waiters;
    dispatch::TaskHandle handle;

    void deliver(const dispatch::Resume<OSImage>& resume) const {
        if (result->succeeded()) resume(const_cast<dispatch::Result<OSImage>&>(*result).value());
        else resume.fail(result->error());
    }
};

dispatch::Task<fs::path> OSImages::download(DownloadRequest request) {
    const OSImageWork work = request.work;
    const std::string fileName = lastPathComponent(request.url);
    // The name comes from the network: it must stay one file inside the download folder.
    if (!isPlainName(fileName) || fileName.starts_with("."))
        throw http::URLError(http::URLErrorCode::badURL, "the download has no usable file name: " + request.url);
    const fs::path folder = request.into ? *request.into : downloadFolder(work);
    fs::create_directories(folder);
    fs::path finalFile = folder / fileName;
    const std::optional<std::string> owner = work.source.key();
    std::error_code ignored;

    Check check = request.check;
    if (request.sha256) {
        const std::string digest = *request.sha256;
        check = [digest](fs::path file) { return checkSHA256(std::move(file), digest); };
    }

    if (work.destination.kind == OSImageDestination::Kind::baseOS) {
        fs::remove(stagingFolder() / (fileName + ".resume"), ignored);
        const fs::path ours = FileDownloader::partialFile(finalFile).lexically_normal();
        for (const auto& partial : partialDownloads()) {
            if (partial.lexically_normal() == ours) continue;
            if (downloadOwner(partial) == *owner) {
                log("Removing " + partial.filename().string() + ": a newer file downloads instead");
                fs::remove(partial, ignored);
            }
        }
    } else if (work.destination.kind == OSImageDestination::Kind::folder && !request.into) {
        finalFile = co_await freeFileURL(finalFile, request.accept, check);
        if (fs::exists(finalFile, ignored)) co_return finalFile;
    }

    if (co_await dispatch::isCancelled()) {
        dropAbandoned(work, finalFile);
        throw dispatch::Cancelled();
    }

    auto downloader = std::make_shared<FileDownloader>(m_options.client);
    m_downloaders[work] = downloader;
    std::shared_ptr<KeepAwake> awake = makeKeepAwake("Downloading " + fileName);
    if (awake) awake->begin();
    InstallSpace::Room room;
    room.folder = folder;
    room.isMac = onLibraryDrive(folder);
    room.volumeName = InstallSpace::volumeName(folder);
    room.volumes = InstallSpace::Volumes::live();
    setStatus(work, WorkStatus{request.title, 0.0, std::nullopt});

    const fs::path partial = FileDownloader::partialFile(finalFile);
    std::weak_ptr<bool> alive = m_alive;
    FileDownloader::Waiting waiting = [this, alive, work, title = request.title, awake] {
        if (!alive.expired()) showWaiting(work, title, awake.get());
    };
    FileDownloader::Progress progress = [this, alive, work, title = request.title, size = request.size,
                                         awake](DownloadProgress p) {
        if (!alive.expired()) showProgress(p.received, p.expected, p.bytesPerSecond, work, title, size, awake.get());
    };

    std::exception_ptr outcome;
    int attempt = 1;
    for (;;) {
        std::exception_ptr failure;
        bool done = false;
        // An attempt: a file already in place is checked, else the transfer runs with its waits.
        if (fs::exists(finalFile, ignored)) {
            if (work.destination.kind == OSImageDestination::Kind::machine) break;
            setStatus(work, WorkStatus{"Checking the download…", std::nullopt, std::nullopt});
            if (!check) break;
            try {
                co_await check(finalFile);
                done = true;
            } catch (...) {
                failure = std::current_exception();
            }
            if (done) break;
            if (dispatch::isCancellation(failure)) {
                outcome = failure;
                break;
            }
            fs::remove(finalFile, ignored);
            failure = nullptr;
        }
        int waitIndex = 0;
        int64_t sizeBefore = fileSize(partial);
        bool resuming = true;
        bool restarted = false;
        for (;;) {
            failure = nullptr;
            try {
                co_await downloader->transfer(request.url, partial, resuming, room, owner, waiting, progress);
            } catch (...) {
                failure = std::current_exception();
            }
            if (!failure) break;
            bool restart = false;
            try {
                std::rethrow_exception(failure);
            } catch (const DownloadRestart&) {
                restart = true;
            } catch (...) {
            }
            if (restart && !restarted) {
                restarted = true;
                resuming = false;
                continue;
            }
            if (!restart && FileDownloader::isRetryable(failure) && !downloader->isStopped()) {
                int index = fileSize(partial) > sizeBefore ? 0 : waitIndex;
                if (index <= 4) {
                    dispatch::main().async([this, alive, index, work, title = request.title] {
                        if (!alive.expired()) showRetry(index + 1, announcedTries, work, title);
                    });
                    std::exception_ptr waitFailure;
                    try {
                        co_await dispatch::sleep(retryWaits[static_cast<size_t>(index)]);
                    } catch (...) {
                        waitFailure = std::current_exception();
                    }
                    if (waitFailure || downloader->isStopped()) {
                        removeIfEmpty(partial);
                        failure = waitFailure ? waitFailure : std::make_exception_ptr(dispatch::Cancelled());
                        break;
                    }
                    waitIndex = index + 1;
                    sizeBefore = fileSize(partial);
                    resuming = true;
                    continue;
                }
            }
            removeIfEmpty(partial);
            break;
        }
        if (!failure) {
            // Completion: the check, then the move into place.
            setStatus(work, WorkStatus{"Checking the download…", std::nullopt, std::nullopt});
            try {
                if (check) co_await check(partial);
            } catch (...) {
                failure = std::current_exception();
                fs::remove(partial, ignored);
            }
            if (!failure) {
                std::error_code moved;
                fs::rename(partial, finalFile, moved);
                if (moved) {
                    failure = std::make_exception_ptr(fs::filesystem_error("move", partial, finalFile, moved));
                } else {
                    removeFileAttribute(finalFile, ownerAttribute);
                    removeFileAttribute(finalFile, validatorAttribute);
                    break;
                }
            }
        }
        // A failed attempt.
        if (isDownloadFailed(failure) && attempt != 4 && !(co_await dispatch::isCancelled())) {
            try {
                std::rethrow_exception(failure);
            } catch (const InstallError& error) {
                log(hostOf(request.url) + " answered HTTP " + std::to_string(error.status()) + ": trying again");
            }
            ++attempt;
            continue;
        }
        if (FileDownloader::isRetryable(failure)) {
            log(hostOf(request.url) + ": " + describeFailure(failure) + ", after its tries again");
            outcome = std::make_exception_ptr(
                InstallError::message("The download kept stopping. Resume it to go on from where it was."));
        } else {
            outcome = failure;
        }
        break;
    }
    if (!outcome && (co_await dispatch::isCancelled())) outcome = std::make_exception_ptr(dispatch::Cancelled());
    if (awake && awake->isActive()) awake->end();
    dropAbandoned(work, finalFile);
    if (outcome) std::rethrow_exception(outcome);
    co_return finalFile;
}

dispatch::Task<OSImage> OSImages::fetchLinux(LinuxRelease release, OSImageWork work) {
    static const char* plainNames[] = {"Ubuntu", "Fedora", "CentOS Stream", "Pop!_OS", "Kali Linux", "Brisel OS", "Omarchy"};
    setStatus(work, WorkStatus{std::string("Asking ") + plainNames[static_cast<size_t>(release.distribution)] +
                                   " for its newest release…",
                               std::nullopt, std::nullopt});
    LinuxRelease newest = co_await release.newestRelease(m_options.client);
    reload();
    for (const auto& kept : m_images)
        if (kept.guest == GuestOS::linux && kept.build == newest.build && kept.distribution == release.distribution &&
            kept.edition == newest.edition())
            co_return kept;
    const std::string digest = co_await expectedChecksum(newest, m_options.client);
    const std::string name = linuxDistributionDisplayName(newest.distribution, newest.edition()) + " " + newest.version;
    auto volume = destinationVolumeName(work);
    DownloadRequest request;
    request.url = newest.image;
    request.work = work;
    request.title = volume ? "Downloading " + name + " to “" + *volume + "”…" : "Downloading " + name + "…";
    request.sha256 = digest;
    fs::path file = co_await download(request);
    OSImage image;
    image.guest = GuestOS::linux;
    image.distribution = release.distribution;
    image.version = newest.version;
    image.build = newest.build;
    image.fileName = file.filename().string();
    image.origin = origin(*std::find_if(std::begin(allDownloads), std::end(allDownloads), [&](Download d) {
        return distribution(d) == release.distribution;
    }));
    image.createdAt = std::chrono::system_clock::now();
    image.edition = newest.edition();
    co_return keep(file, image, work);
}

namespace {

std::string versionText(const virtualization::OperatingSystemVersion& version) {
    std::string text = std::to_string(version.majorVersion) + "." + std::to_string(version.minorVersion);
    if (version.patchVersion >= 1) text += "." + std::to_string(version.patchVersion);
    return text;
}

bool runsHere(const virtualization::RestoreImage& image) {
    return image.isSupported && image.mostFeaturefulSupportedConfiguration &&
           image.mostFeaturefulSupportedConfiguration->hardwareModel.isSupported;
}

OSImage macOSImage(const virtualization::RestoreImage& restore, std::string version, std::string build, const fs::path& file) {
    OSImage image;
    image.guest = GuestOS::macOS;
    image.version = std::move(version);
    image.build = std::move(build);
    image.fileName = file.filename().string();
    image.origin = "Apple";
    image.createdAt = std::chrono::system_clock::now();
    if (restore.mostFeaturefulSupportedConfiguration) {
        image.minimumCPUCount = restore.mostFeaturefulSupportedConfiguration->minimumSupportedCPUCount;
        image.minimumMemorySize = restore.mostFeaturefulSupportedConfiguration->minimumSupportedMemorySize;
    }
    return image;
}

dispatch::Task<virtualization::RestoreImage> loadRestoreImage(fs::path file) {
    virtualization::RestoreImage image;
    std::function<void()> job = [&] { image = virtualization::RestoreImage::load(file); };
    co_await offMain(std::move(job));
    co_return image;
}

}  // namespace

dispatch::Task<bool> OSImages::restoreImage(fs::path file, std::string build) {
    try {
        virtualization::RestoreImage image = co_await loadRestoreImage(file);
        co_return image.buildVersion == build;
    } catch (const virtualization::RestoreImageError&) {
        co_return false;
    }
}

dispatch::Task<OSImage> OSImages::fetchNewestMacOS(OSImageWork work) {
    setStatus(work, WorkStatus{"Asking Apple which macOS this Mac runs…", std::nullopt, std::nullopt});
    virtualization::RestoreImage newest = co_await virtualization::RestoreImage::fetchLatestSupported(m_options.client);
    const std::string build = newest.buildVersion;
    const std::string version = versionText(newest.operatingSystemVersion);
    reload();
    for (const auto& kept : m_images)
        if (kept.guest == GuestOS::macOS && kept.build == build) co_return kept;
    if (!runsHere(newest)) throw InstallError::message("This Mac can't run the macOS version Apple offers for virtual machines.");
    auto volume = destinationVolumeName(work);
    DownloadRequest request;
    request.url = newest.url;
    request.work = work;
    request.title = volume ? macOSDownloadTitle(version, *volume) : "Downloading macOS " + version + "…";
    request.accept = [build](fs::path file) { return restoreImage(std::move(file), build); };
    fs::path file = co_await download(request);
    co_return keep(file, macOSImage(newest, version, build, file), work);
}

dispatch::Task<OSImage> OSImages::fetchMacOS(MacOSRelease release, OSImageWork work) {
    reload();
    for (const auto& kept : m_images)
        if (kept.guest == GuestOS::macOS && kept.build == release.build) co_return kept;
    auto volume = destinationVolumeName(work);
    DownloadRequest request;
    request.url = release.image;
    request.work = work;
    request.title = volume ? macOSDownloadTitle(release.version, *volume) : "Downloading macOS " + release.version + "…";
    request.size = release.size;
    request.check = [release](fs::path file) -> dispatch::Task<void> {
        std::function<void()> job = [release, file] { release.checkDownload(file); };
        return offMain(std::move(job));
    };
    fs::path file = co_await download(request);
    const bool keepsFile = work.destination.kind == OSImageDestination::Kind::folder;
    std::error_code ignored;
    std::optional<virtualization::RestoreImage> restore;
    std::exception_ptr failure;
    try {
        restore = co_await loadRestoreImage(file);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (!keepsFile) fs::remove(file, ignored);
        std::rethrow_exception(failure);
    }
    if (!runsHere(*restore)) {
        if (!keepsFile) fs::remove(file, ignored);
        throw InstallError::message("This Mac can't run macOS " + release.version + " (" + release.build +
                                    ") in a virtual machine. A Mac can only run its own macOS version or an older one.");
    }
    try {
        co_return keep(file, macOSImage(*restore, release.version, release.build, file), work);
    } catch (...) {
        if (!keepsFile) fs::remove(file, ignored);
        throw;
    }
}

dispatch::Task<OSImage> OSImages::identify(fs::path file) {
    const std::string name = file.filename().string();
    std::string extension = file.extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    OSImage image;
    image.fileName = name;
    image.origin = name;
    image.createdAt = std::chrono::system_clock::now();
    image.folder = "/";
    image.isKept = true;
    if (extension == ".ipsw") {
        virtualization::RestoreImage restore = co_await loadRestoreImage(file);
        const std::string version = versionText(restore.operatingSystemVersion);
        if (!runsHere(restore))
            throw InstallError::message("This Mac can't run macOS " + version + " (" + restore.buildVersion +
                                        ") in a virtual machine. A Mac can only run its own macOS version or an older one.");
        image.guest = GuestOS::macOS;
        image.version = version;
        image.build = restore.buildVersion;
        image.minimumCPUCount = restore.mostFeaturefulSupportedConfiguration->minimumSupportedCPUCount;
        image.minimumMemorySize = restore.mostFeaturefulSupportedConfiguration->minimumSupportedMemorySize;
        co_return image;
    }
    std::optional<LinuxISO> iso;
    std::exception_ptr linuxFailure;
    {
        std::function<void()> read = [&] {
            try {
                iso = LinuxISO::identify(file);
            } catch (...) {
                linuxFailure = std::current_exception();
            }
        };
        co_await offMain(std::move(read));
    }
    if (iso && iso->distribution) {
        image.guest = GuestOS::linux;
        image.distribution = iso->distribution;
        image.version = iso->version;
        image.build = iso->build;
        image.edition = iso->edition;
        co_return image;
    }
    std::optional<std::string> language;
    {
        std::function<void()> read = [&] { language = WindowsMedia::defaultLanguageOfISO(file); };
        co_await offMain(std::move(read));
    }
    if (language) {
        auto [version, release] = windowsVersion(name);
        image.guest = GuestOS::windows;
        image.version = version;
        image.build = release;
        image.isDVD = true;
        image.language = *language;
        co_return image;
    }
    if (linuxFailure) {
        try {
            std::rethrow_exception(linuxFailure);
        } catch (const InstallError& error) {
            if (error.kind() == InstallError::Case::unsupportedLinuxISO) throw;
        } catch (...) {
        }
        throw InstallError::message("“" + name + "” isn't something Brisel installs: choose macOS's restore image (IPSW), "
                                    "Windows 11 for Arm's ISO, or a Linux ISO for Arm.");
    }
    image.guest = GuestOS::linux;
    image.version = iso->version;
    image.build = iso->build;
    image.isInstalledByUser = true;
    co_return image;
}

dispatch::Task<OSImage> OSImages::identification(fs::path file) {
    if (auto found = identified.find(file); found != identified.end()) co_return found->second;
    OSImage image = co_await identify(file);
    identified[file] = image;
    co_return image;
}

dispatch::Task<OSImage> OSImages::bringFile(fs::path file, OSImageWork work) {
    setStatus(work, WorkStatus{"Reading " + file.filename().string() + "…", std::nullopt, std::nullopt});
    OSImage image = co_await identify(file);
    image.createdAt = std::chrono::system_clock::now();
    if (work.destination.kind != OSImageDestination::Kind::baseOS) {
        image.folder = file.parent_path();
        image.fileName = file.filename().string();
        image.isKept = false;
        co_return image;
    }
    reload();
    std::error_code error;
    auto size = fs::file_size(file, error);
    const int64_t bytes = error ? 0 : static_cast<int64_t>(size);
    for (const auto& kept : m_images)
        if (isKeptCopy(kept, image, file, bytes)) co_return kept;
    setStatus(work, WorkStatus{"Copying " + file.filename().string() + "…", std::nullopt, std::nullopt});
    fs::create_directories(stagingFolder());
    auto source = InstallSpace::driveIdentifier(file);
    auto staging = InstallSpace::driveIdentifier(stagingFolder());
    bool checkSpace = true;
    if ((source && staging && *source == *staging) || (!source && !staging))
        checkSpace = !InstallSpace::supportsCloning(stagingFolder());
    if (checkSpace) {
        auto room = InstallSpace::Room::make(stagingFolder(), m_root);
        if (auto shortage = room.shortage(bytes, "its copy in Base OS")) throw *shortage;
    }
    const fs::path copy = stagingFolder() / file.filename();
    fs::remove_all(copy, error);
    std::function<void()> copyJob = [file, copy] { fs::copy(file, copy, fs::copy_options::recursive); };
    co_await offMain(std::move(copyJob));
    image.fileName = file.filename().string();
    co_return keep(copy, image, work);
}

dispatch::Task<OSImage> OSImages::runWork(OSImageSource source, OSImageWork work) {
    if (std::get_if<OSImageSource::Image>(&source.value)) throw dispatch::Cancelled();
    if (auto file = std::get_if<OSImageSource::File>(&source.value)) co_return co_await bringFile(file->path, work);
    const Download download = *source.asDownload();
    if (download == Download::agentOS) throw InstallError::message("Agent OS has no file in Base OS.");
    if (download == Download::windows) co_return co_await fetchWindows(work);
    if (download == Download::macOS) co_return co_await fetchNewestMacOS(work);
    if (auto release = macOSRelease(download)) co_return co_await fetchMacOS(*release, work);
    if (auto release = linuxRelease(download)) co_return co_await fetchLinux(*release, work);
    throw InstallError::message(title(download) + " can't be downloaded.");
}

void OSImages::finishWork(const OSImageWork& work) {
    m_tasks.erase(work);
    bool changedState = m_underWay.erase(work) > 0;
    m_downloaders.erase(work);
    changedState = m_progress.erase(work) > 0 || changedState;
    m_abandoned.erase(work);
    if (changedState) notify();
}

dispatch::Task<OSImage> OSImages::fetch(OSImageSource source, OSImageDestination destination) {
    if (auto named = std::get_if<OSImageSource::Image>(&source.value)) {
        reload();
        if (auto found = image(named->name)) co_return *found;
        throw InstallError::message("The Base OS this VM installs from is gone. Make the VM again, with another one.");
    }
    const OSImageWork work{source, destination};
    // The awaiters are built outside the co_await expressions: GCC 12 destroys a temporary lambda's
    // captures twice there.
    auto join = [](std::shared_ptr<Running> running) {
        std::function<void(dispatch::Resume<OSImage>)> start = [running](dispatch::Resume<OSImage> resume) {
            if (running->result) running->deliver(resume);
            else running->waiters.push_back(resume);
        };
        return dispatch::completion<OSImage>(std::move(start));
    };
    if (auto found = m_tasks.find(work); found != m_tasks.end()) {
        auto joined = join(found->second);
        OSImage image = co_await joined;
        co_return image;
    }
    auto running = std::make_shared<Running>();
    m_tasks[work] = running;
    m_underWay.insert(work);
    notify();
    running->handle = dispatch::spawn(dispatch::main(), runWork(source, work), [running](dispatch::Result<OSImage> result) {
        running->result.emplace(std::move(result));
        for (const auto& waiter : running->waiters) running->deliver(waiter);
        running->waiters.clear();
    });
    std::optional<OSImage> image;
    std::exception_ptr failure;
    try {
        auto started = join(running);
        image = co_await started;
    } catch (...) {
        failure = std::current_exception();
    }
    if (running->result) finishWork(work);
    if (failure) std::rethrow_exception(failure);
    co_return *image;
}

void OSImages::cancel(const OSImageWork& work, bool abandon) {
    auto found = m_tasks.find(work);
    if (found == m_tasks.end()) return;
    if (abandon && work.destination.kind == OSImageDestination::Kind::baseOS) m_abandoned.insert(work);
    found->second->handle.cancel();
    if (auto downloader = m_downloaders.find(work); downloader != m_downloaders.end()) downloader->second->stop();
}

void OSImages::clearPartialDownloads(const OSImageWork& work) {
    if (m_tasks.count(work)) return;
    const std::string key = work.source.key();
    for (const fs::path& folder : {downloadFolder(work), windowsFolder(work)}) {
        for (const auto& partial : partialDownloads(folder)) {
            auto owner = downloadOwner(partial);
            if (owner && decodeUTF8(*owner) == key) {
                log("Removing " + partial.filename().string() + ": it downloads again");
                std::error_code ignored;
                fs::remove(partial, ignored);
            }
        }
    }
}

void OSImages::removeLeftovers(const std::set<std::string>& keeping) {
    std::set<std::string> running;
    for (const auto& [work, task] : m_tasks)
        if (work.destination.kind == OSImageDestination::Kind::baseOS) running.insert(work.source.key());
    for (const auto& partial : partialDownloads()) {
        auto owner = downloadOwner(partial);
        bool stays = owner && !owner->empty() ? keeping.count(decodeUTF8(*owner)) || running.count(decodeUTF8(*owner))
                                              : !keeping.empty() || !running.empty();
        if (stays) continue;
        log("Removing " + partial.filename().string() + ": no VM waits for it");
        std::error_code ignored;
        fs::remove(partial, ignored);
    }
}

}  // namespace brisel
