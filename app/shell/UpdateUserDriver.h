#pragma once
// Shows every step of an update the user is meant to see in the update popup: a check, an update
// found, download and preparation progress, ready to install, installing, errors; and the popups the
// update model needs around installing (saving machines, machines slow to close). It publishes the
// running download for the library toolbar. Main thread only.
#include "platform/updater/Updater.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brisel {

class UpdatePopup;
class Updates;

class UpdateUserDriver final : public updater::UserDriver {
public:
    enum class Phase { idle, downloading, preparing };

    UpdateUserDriver(Updates& updates, std::string appVersion);
    ~UpdateUserDriver() override;

    UpdatePopup& popup() { return *m_popup; }
    Phase phase() const { return m_phase; }
    bool ownsReadyUpdate() const { return m_ownsReadyUpdate; }
    bool isCancelPending() const { return m_isCancelPending; }

    // The framework's steps.
    void checkStarted(std::function<void()> cancel) override;
    void updateFound(const updater::UpdateItem& item, updater::UpdateState state,
                     std::function<void(updater::Choice)> reply) override;
    void noUpdateFound(const updater::UpdaterError& error, std::function<void()> acknowledge) override;
    void failed(const updater::UpdaterError& error, std::function<void()> acknowledge) override;
    void downloadStarted(std::function<void()> cancel) override;
    void expectedContentLength(uint64_t bytes) override;
    void dataReceived(uint64_t bytes) override;
    void extractionStarted() override;
    void extractionProgress(double fraction) override;
    void readyToInstall(std::function<void(updater::Choice)> reply) override;
    void installing(bool applicationTerminated, std::function<void()> retry) override;
    void showInFocus() override;
    void dismissInstallation() override;

    // For the update model.
    void showCurrentState();
    void showSavingMachines(std::function<void()> cancel);
    void showSlowToClose(const std::vector<std::string>& names, size_t count, std::function<void()> forceQuit,
                         std::function<void()> cancel);
    void showReady(const std::string& version, const std::string& build, std::function<void()> install, bool owned);

    void showDownloading();
    void showDownloadProgress();
    void showPreparing(std::optional<double> fraction);
    void cancelDownload();
    void resetDownload();

    // The slow-to-close sentence for these names and this count.
    static std::string slowToCloseText(const std::vector<std::string>& names, size_t count);

private:
    enum class Bring { activate, front };
    void present(Bring bring);
    std::function<void()> installShowingProgress(bool owned, std::function<void()> install);
    void installChosen(updater::UpdateState state, std::function<void(updater::Choice)> reply);

    Updates& m_updates;
    std::string m_appVersion;
    std::unique_ptr<UpdatePopup> m_popup;
    Phase m_phase = Phase::idle;
    std::string m_version;
    std::string m_build;
    uint64_t m_expectedLength = 0;
    uint64_t m_receivedLength = 0;
    std::function<void()> m_stopDownload;
    bool m_isCancelPending = false;
    bool m_ownsReadyUpdate = false;
    std::function<void()> m_retryInstalling;
    std::string m_shownMessage;
    bool m_shownDeterminate = false;
};

}  // namespace brisel
