#include "app/installs/OSImages.h"

#include "app/installs/FileDownloader.h"
#include "app/installs/InstallError.h"
#include "app/installs/ReleaseText.h"
#include "platform/dispatch/Queue.h"

namespace brisel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

dispatch::Task<void> onWorker(std::function<void()> job) {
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

}  // namespace

struct OSImages::WindowsLookup {
    dispatch::Time asked;
    std::optional<dispatch::Result<WindowsMedia::Download>> result;
    std::vector<dispatch::Resume<WindowsMedia::Download>> waiters;

    void deliver(const dispatch::Resume<WindowsMedia::Download>& resume) {
        if (result->succeeded()) resume(result->value());
        else resume.fail(result->error());
    }
};

dispatch::Task<WindowsMedia::Download> OSImages::newestWindowsDownload() {
    std::shared_ptr<WindowsLookup> lookup = m_windowsOffer;
    if (!lookup || dispatch::now() - lookup->asked >= 600s) {
        lookup = std::make_shared<WindowsLookup>();
        lookup->asked = dispatch::now();
        m_windowsOffer = lookup;
        dispatch::spawn(dispatch::main(), WindowsMedia::newestDownload(m_options.preferredLanguages, m_options.client),
                        [lookup](dispatch::Result<WindowsMedia::Download> result) {
                            lookup->result.emplace(std::move(result));
                            for (const auto& waiter : lookup->waiters) lookup->deliver(waiter);
                            lookup->waiters.clear();
                        });
    }
    std::exception_ptr failure;
    std::optional<WindowsMedia::Download> download;
    try {
        // Built outside the co_await expression: GCC 12 destroys a temporary lambda's captures twice there.
        std::function<void(dispatch::Resume<WindowsMedia::Download>)> start = [lookup](dispatch::Resume<WindowsMedia::Download> resume) {
            if (lookup->result) lookup->deliver(resume);
            else lookup->waiters.push_back(resume);
        };
        auto answer = dispatch::completion<WindowsMedia::Download>(std::move(start));
        download = co_await answer;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A failed lookup is not reused: the next caller asks again.
        if (m_windowsOffer == lookup) m_windowsOffer.reset();
        std::rethrow_exception(failure);
    }
    co_return *download;
}

OSImage OSImages::expectedWindowsImage(const std::string& build, const std::optional<std::string>& language) {
    OSImage image;
    image.guest = GuestOS::windows;
    image.version = "11";
    image.build = build;
    image.fileName = "Windows install media.cdr";
    image.language = language;
    image.origin = "Microsoft";
    image.createdAt = std::chrono::system_clock::now();
    return image;
}

dispatch::Task<OSImage> OSImages::prepareWindowsInstaller(fs::path esd, std::string build, std::string language,
                                                          OSImageWork work, bool removingESD) {
    const fs::path destination = downloadFolder(work);
    const fs::path folder = windowsFolder(work);
    const fs::path output = folder / "install.cdr";
    std::error_code ignored;
    auto volume = destinationVolumeName(work);
    const std::string title = volume ? "Preparing the Windows installer on “" + *volume + "”…" : "Preparing the Windows installer…";
    setStatus(work, WorkStatus{title, 0.0, std::nullopt});
    std::error_code sizeError;
    auto esdSize = fs::file_size(esd, sizeError);
    const int64_t size = sizeError ? 0 : static_cast<int64_t>(esdSize);
    const int64_t needed = size * 180 / 100;
    InstallSpace::Room room = InstallSpace::Room::make(destination, m_root);
    if (auto shortage = room.shortage(2 * needed - size, "the Windows installer")) {
        fs::remove_all(folder, ignored);
        throw *shortage;
    }
    std::weak_ptr<bool> alive = m_alive;
    auto report = [this, alive, work, title](double fraction) {
        dispatch::main().async([this, alive, work, title, fraction] {
            if (!alive.expired()) setStatus(work, WorkStatus{title, fraction, std::nullopt});
        });
    };
    std::function<void()> build_ = [esd, folder, output, removingESD, report] {
        fs::create_directories(folder);
        WindowsMedia::makeInstaller(esd, folder, output, removingESD, report);
    };
    std::exception_ptr failure;
    try {
        co_await onWorker(std::move(build_));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        fs::remove_all(folder, ignored);
        std::rethrow_exception(failure);
    }
    OSImage image = expectedWindowsImage(build, language);
    if (work.destination.kind == OSImageDestination::Kind::baseOS) {
        try {
            OSImage kept = keep(output, image, work);
            fs::remove_all(folder, ignored);
            co_return kept;
        } catch (...) {
            fs::remove_all(folder, ignored);
            throw;
        }
    }
    const fs::path target = destination / ("Windows 11 " + build + " " + language + ".cdr");
    fs::remove(target, ignored);
    std::error_code moved;
    fs::rename(output, target, moved);
    fs::remove_all(folder, ignored);
    if (moved) throw fs::filesystem_error("move", output, target, moved);
    image.folder = target.parent_path();
    image.fileName = target.filename().string();
    image.isKept = false;
    co_return image;
}

dispatch::Task<OSImage> OSImages::fetchWindows(OSImageWork work) {
    setStatus(work, WorkStatus{"Asking Microsoft for the newest Windows 11 for Arm…", std::nullopt, std::nullopt});
    WindowsMedia::Download offer = co_await newestWindowsDownload();
    const std::string build = offer.build();
    const std::optional<std::string> language = WindowsMedia::canonicalLanguage(offer.language);
    reload();
    for (const auto& kept : m_images)
        if (kept.guest == GuestOS::windows && kept.build == build && !kept.isDVD && kept.language == language) co_return kept;
    std::error_code ignored;
    if (work.destination.kind != OSImageDestination::Kind::baseOS && language) {
        const fs::path earlier = downloadFolder(work) / ("Windows 11 " + build + " " + *language + ".cdr");
        if (fs::exists(earlier, ignored)) {
            OSImage image = expectedWindowsImage(build, language);
            image.folder = earlier.parent_path();
            image.fileName = earlier.filename().string();
            image.isKept = false;
            co_return image;
        }
    }
    auto volume = destinationVolumeName(work);
    DownloadRequest request;
    request.url = offer.url;
    request.work = work;
    request.into = windowsFolder(work);
    request.title = volume ? "Downloading Windows 11 from Microsoft to “" + *volume + "”…" : "Downloading Windows 11 from Microsoft…";
    request.size = offer.size;
    const std::string sha1 = offer.sha1;
    request.check = [sha1](fs::path file) {
        std::function<void()> job = [file, sha1] { WindowsMedia::verifySHA1(file, sha1); };
        return onWorker(std::move(job));
    };
    fs::path esd = co_await download(request);
    std::optional<std::string> fromFile;
    std::function<void()> readLanguage = [&fromFile, esd] { fromFile = WindowsMedia::defaultLanguage(esd); };
    co_await onWorker(std::move(readLanguage));
    const std::string installerLanguage = fromFile ? *fromFile : language ? *language : "en-US";
    std::exception_ptr failure;
    std::optional<OSImage> image;
    try {
        image = co_await prepareWindowsInstaller(esd, build, installerLanguage, work, true);
    } catch (...) {
        failure = std::current_exception();
    }
    fs::remove(esd, ignored);
    if (failure) std::rethrow_exception(failure);
    co_return *image;
}

}  // namespace brisel
