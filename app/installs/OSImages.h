#pragma once
// The Base OS catalogue: the images kept in the library's "Base OS" folder, the built-in downloads
// that can add one, and the shared, cancellable work items that bring a new machine its installer.
// Confined to the main queue.
#include "app/installs/InstallSpace.h"
#include "app/installs/LinuxRelease.h"
#include "app/installs/OSImage.h"
#include "app/installs/WindowsMedia.h"
#include "platform/dispatch/Task.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace http {
class Client;
}

namespace brisel {

class FileDownloader;

// The status a running work item shows: a title, a fraction and a line of detail (the machine
// library's install status).
struct WorkStatus {
    std::string title;
    std::optional<double> fraction;
    std::optional<std::string> detail;
    friend bool operator==(const WorkStatus&, const WorkStatus&) = default;
};

// Keeps the computer from idle sleep while bytes arrive (the app shell's wakefulness).
class KeepAwake {
public:
    virtual ~KeepAwake();
    virtual void begin() = 0;
    virtual void end() = 0;
    virtual bool isActive() const = 0;
};

// Whether a system offers an edition without a desktop.
enum class TerminalOnlyChoice { optional, always, never };

// The kind word of a system in suggested machine names ("Ubuntu", "Ubuntu Server", "Windows", …).
std::string kindTitle(const std::optional<OSImage>& image, bool server);
// "<display name> can't be installed without a desktop."
std::string withoutDesktopMessage(const OSImage& image);

class OSImages {
public:
    struct Options {
        http::Client* client = nullptr;  // the shared client when none
        // Makes the keep-awake of one download from its reason; none keeps nothing awake.
        std::function<std::unique_ptr<KeepAwake>(const std::string& reason)> keepAwake;
        // Logged lines ("Removing …", "… answered HTTP …").
        std::function<void(const std::string&)> log;
        // The host system's major version, which decides the older macOS releases on offer.
        int hostMacOSMajor = 26;
        // The user's preferred languages, in order (language tags).
        std::vector<std::string> preferredLanguages;
    };

    explicit OSImages(std::filesystem::path libraryRoot);
    OSImages(std::filesystem::path libraryRoot, Options options);
    ~OSImages();
    OSImages(const OSImages&) = delete;
    OSImages& operator=(const OSImages&) = delete;

    // Observed state; `changed` runs after each change.
    const std::vector<OSImage>& images() const { return m_images; }
    const std::map<OSImageWork, WorkStatus>& progress() const { return m_progress; }
    const std::set<OSImageWork>& underWay() const { return m_underWay; }
    const std::set<OSImageWork>& abandoned() const { return m_abandoned; }
    std::function<void()> changed;

    std::map<OSImageSource, OSImageOffer> offers;
    std::map<std::filesystem::path, OSImage> identified;
    // Sizes servers reported (at most 2^50 bytes), when each source was last measured with an
    // offer, and the sources being measured now.
    std::map<OSImageSource, int64_t> measured;
    std::map<OSImageSource, dispatch::Time> measuredAt;
    std::set<OSImageSource> measuring;

    // Folders.
    std::filesystem::path baseOSFolder() const { return m_root / "Base OS"; }
    std::filesystem::path stagingFolder() const { return baseOSFolder() / ".staging"; }
    std::filesystem::path downloadFolder(const OSImageWork& work) const;
    std::filesystem::path windowsFolder(const OSImageWork& work) const { return downloadFolder(work) / ".Brisel Windows"; }
    std::optional<std::string> destinationVolumeName(const OSImageWork& work) const;

    // The catalogue.
    void reload();
    static std::optional<OSImage> read(const std::filesystem::path& folder);
    std::optional<OSImage> image(const std::string& name) const;
    std::optional<OSImage> expectedImage(const OSImageSource& source) const;
    std::optional<OSImage> localImage(const OSImageSource& source) const;

    // Built-in downloads.
    static GuestOS guest(Download download);
    static std::optional<LinuxDistribution> distribution(Download download);
    static std::optional<LinuxRelease> linuxRelease(Download download);
    static std::optional<MacOSRelease> macOSRelease(Download download);
    static std::string productName(Download download);
    static std::string origin(Download download);
    static std::string title(Download download);
    std::optional<OSImageOffer> offer(Download download) const;
    std::optional<std::filesystem::path> partialDownloadFile(Download download) const;
    std::vector<std::vector<Download>> olderReleases() const;

    // Finds what a download offers now and how large it is; never fails, and asks again only
    // after an hour or when the size is still missing.
    dispatch::Task<void> measure(OSImageSource source);

    // The room a new machine from the source needs, in bytes.
    struct SpaceNeeds {
        int64_t download = 0;   // still to fetch
        int64_t file = 0;       // the installer file once complete
        int64_t working = 0;    // beside the file while it becomes an installer
        int64_t installed = 0;  // the new machine's disk
        int64_t temporary = 0;  // in the temporary folder while installing
        int64_t downloaded = 0; // of a partial download already on disk
        bool isEstimate = false;
        friend bool operator==(const SpaceNeeds&, const SpaceNeeds&) = default;
    };
    SpaceNeeds spaceNeeds(const OSImageSource& source, bool terminalOnly) const;

    // What a file the user chose installs: a restore image, a Linux ISO or a Windows ISO. Throws
    // InstallError (the Linux reader's refusal, or a sentence naming the file) or the restore-image
    // loader's error.
    dispatch::Task<OSImage> identify(std::filesystem::path file);
    // The same, remembered in `identified` by the file's path; failures are not remembered.
    dispatch::Task<OSImage> identification(std::filesystem::path file);

    // The terminal-only edition of a source, and the source that gives the asked edition.
    TerminalOnlyChoice terminalChoice(const OSImageSource& source) const;
    OSImageSource editionSource(const OSImageSource& source, bool terminal) const;

    // Status of a work.
    static std::string macOSDownloadTitle(const std::string& version, const std::string& volume);
    void showRetry(int attempt, int tries, const OSImageWork& work, const std::string& title);
    void showWaiting(const OSImageWork& work, const std::string& title, KeepAwake* awake);
    void showProgress(int64_t received, int64_t expected, double bytesPerSecond, const OSImageWork& work,
                      const std::string& title, int64_t knownSize, KeepAwake* awake);
    void setStatus(const OSImageWork& work, WorkStatus status);

    // Keeping a finished file.
    OSImage keep(const std::filesystem::path& file, OSImage image, const OSImageWork& work);

    // Files of downloads.
    using Accept = std::function<dispatch::Task<bool>(std::filesystem::path)>;
    using Check = std::function<dispatch::Task<void>(std::filesystem::path)>;
    dispatch::Task<std::filesystem::path> freeFileURL(std::filesystem::path proposed, Accept accept, Check verifying);
    static std::vector<std::filesystem::path> partialDownloads(const std::filesystem::path& folder);
    std::vector<std::filesystem::path> partialDownloads() const;
    void dropAbandoned(const OSImageWork& work, const std::filesystem::path& file);
    static bool isKeptCopy(const OSImage& kept, const OSImage& expected, const std::filesystem::path& file, int64_t size);

    // The download engine: the checked file for a work. `sha256` (when given) or `check` checks it.
    struct DownloadRequest {
        std::string url;
        OSImageWork work;
        std::optional<std::filesystem::path> into;
        std::string title;
        int64_t size = 0;
        Accept accept;
        std::optional<std::string> sha256;
        Check check;
    };
    dispatch::Task<std::filesystem::path> download(DownloadRequest request);

    // Fetch steps and work items.
    dispatch::Task<OSImage> fetchLinux(LinuxRelease release, OSImageWork work);
    dispatch::Task<OSImage> fetchNewestMacOS(OSImageWork work);
    dispatch::Task<OSImage> fetchMacOS(MacOSRelease release, OSImageWork work);
    dispatch::Task<OSImage> fetchWindows(OSImageWork work);
    // The newest Windows 11 for Arm; Microsoft is asked at most once in ten minutes.
    dispatch::Task<WindowsMedia::Download> newestWindowsDownload();
    static OSImage expectedWindowsImage(const std::string& build, const std::optional<std::string>& language);
    dispatch::Task<OSImage> prepareWindowsInstaller(std::filesystem::path esd, std::string build, std::string language,
                                                    OSImageWork work, bool removingESD);
    // Whether the file is a restore image of that build.
    static dispatch::Task<bool> restoreImage(std::filesystem::path file, std::string build);
    dispatch::Task<OSImage> runWork(OSImageSource source, OSImageWork work);
    dispatch::Task<OSImage> bringFile(std::filesystem::path file, OSImageWork work);
    void finishWork(const OSImageWork& work);
    dispatch::Task<OSImage> fetch(OSImageSource source, OSImageDestination destination);
    void cancel(const OSImageWork& work, bool abandon);
    void clearPartialDownloads(const OSImageWork& work);
    void removeLeftovers(const std::set<std::string>& keeping);

    static constexpr int announcedTries = 5;

private:
    struct Running;
    struct WindowsLookup;
    void notify();
    void log(const std::string& line) const;
    std::unique_ptr<KeepAwake> makeKeepAwake(const std::string& reason) const;
    bool onLibraryDrive(const std::filesystem::path& folder) const;

    std::filesystem::path m_root;
    Options m_options;
    std::vector<OSImage> m_images;
    std::map<OSImageWork, WorkStatus> m_progress;
    std::set<OSImageWork> m_underWay;
    std::set<OSImageWork> m_abandoned;
    std::map<OSImageWork, std::shared_ptr<Running>> m_tasks;
    std::map<OSImageWork, std::shared_ptr<FileDownloader>> m_downloaders;
    std::shared_ptr<WindowsLookup> m_windowsOffer;
    std::shared_ptr<bool> m_alive;
};

// Whether a name from the network or a file is one plain path component: not empty, not "." or
// "..", without "/" or NUL.
bool isPlainName(std::string_view name);

}  // namespace brisel
