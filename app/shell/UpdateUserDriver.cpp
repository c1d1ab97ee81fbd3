#include "app/shell/UpdateUserDriver.h"

#include "app/installs/ByteCount.h"
#include "app/library/LibraryText.h"
#include "app/shell/UpdatePopup.h"
#include "app/shell/Updates.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <limits>

namespace brisel {

using updater::Choice;
using Progress = UpdatePopup::Progress;

namespace {

std::string byteText(uint64_t bytes) {
    return formatByteCount(int64_t(std::min<uint64_t>(bytes, uint64_t(std::numeric_limits<int64_t>::max()))));
}

// "A, B and C", as the list formatter words a list.
std::string listed(const std::vector<std::string>& items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += (i + 1 == items.size()) ? " and " : ", ";
        text += items[i];
    }
    return text;
}

}  // namespace

UpdateUserDriver::UpdateUserDriver(Updates& updates, std::string appVersion)
    : m_updates(updates), m_appVersion(std::move(appVersion)), m_popup(std::make_unique<UpdatePopup>()) {
    m_popup->whatsNew = [this] {
        if (m_updates.environment().openURL) m_updates.environment().openURL(m_updates.changelogURL());
    };
}

UpdateUserDriver::~UpdateUserDriver() = default;

void UpdateUserDriver::present(Bring bring) {
    QWidget* window = m_popup->window();
    if (!window->isVisible()) {
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect area = screen->availableGeometry();
            window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
        }
    }
    window->show();
    window->raise();
    if (bring == Bring::activate) {
        if (m_updates.environment().activate) m_updates.environment().activate();
        window->activateWindow();
    }
}

void UpdateUserDriver::checkStarted(std::function<void()> cancel) {
    UpdatePopup::Content content;
    content.title = "Checking for Updates…";
    content.progress = Progress::indeterminate();
    content.buttons = {{"Cancel", cancel}};
    content.escapeButton = 0;
    content.close = cancel;
    m_popup->show(std::move(content));
    present(Bring::activate);
}

void UpdateUserDriver::updateFound(const updater::UpdateItem& item, updater::UpdateState state,
                                   std::function<void(Choice)> reply) {
    m_version = item.version;
    m_build = std::to_string(item.build);
    if (state.stage == updater::UpdateState::Stage::installing) {
        showReady(m_version, m_build, [reply] { reply(Choice::install); }, true);
        return;
    }
    UpdatePopup::Content content;
    content.title = "A new version of Brisel is available";
    content.message = "Brisel " + item.version + " is available. You have " + m_appVersion + ".";
    content.showsWhatsNew = true;
    content.buttons = {{"Install Update", [this, state, reply] { installChosen(state, reply); }},
                       {"Later", [reply] { reply(Choice::dismiss); }}};
    content.returnButton = 0;
    content.escapeButton = 1;
    content.close = [reply] { reply(Choice::dismiss); };
    m_popup->show(std::move(content));
    present(state.userInitiated ? Bring::activate : Bring::front);
}

void UpdateUserDriver::installChosen(updater::UpdateState state, std::function<void(Choice)> reply) {
    if (state.stage == updater::UpdateState::Stage::downloaded || state.stage == updater::UpdateState::Stage::installing) {
        showPreparing(std::nullopt);
    } else {
        showDownloading();
    }
    reply(Choice::install);
}

void UpdateUserDriver::noUpdateFound(const updater::UpdaterError& error, std::function<void()> acknowledge) {
    UpdatePopup::Content content;
    content.title = error.description;
    content.message = error.recoverySuggestion;
    content.buttons = {{"OK", acknowledge}};
    content.returnButton = 0;
    content.close = acknowledge;
    m_popup->show(std::move(content));
    present(Bring::activate);
}

void UpdateUserDriver::failed(const updater::UpdaterError& error, std::function<void()> acknowledge) {
    resetDownload();
    UpdatePopup::Content content;
    content.title = "Update Error";
    content.message = error.description;
    content.buttons = {{"OK", acknowledge}};
    content.returnButton = 0;
    content.close = acknowledge;
    m_popup->show(std::move(content));
    present(Bring::activate);
}

void UpdateUserDriver::showDownloading() {
    m_phase = Phase::downloading;
    UpdatePopup::Content content;
    content.title = "Downloading Brisel " + m_version;
    content.progress = Progress::indeterminate();
    content.buttons = {{"Cancel", [this] { cancelDownload(); }}};
    content.escapeButton = 0;
    m_popup->show(std::move(content));
    m_shownMessage.clear();
    m_shownDeterminate = false;
    present(Bring::front);
}

void UpdateUserDriver::downloadStarted(std::function<void()> cancel) {
    if (m_isCancelPending) {
        m_isCancelPending = false;
        cancel();
        return;
    }
    m_stopDownload = std::move(cancel);
    m_expectedLength = 0;
    m_receivedLength = 0;
    if (m_phase != Phase::downloading) showDownloading();
    showDownloadProgress();
}

void UpdateUserDriver::expectedContentLength(uint64_t bytes) {
    if (m_phase != Phase::downloading) return;
    m_expectedLength = bytes;
    showDownloadProgress();
}

void UpdateUserDriver::dataReceived(uint64_t bytes) {
    if (m_phase != Phase::downloading) return;
    m_receivedLength += bytes;
    showDownloadProgress();
}

void UpdateUserDriver::showDownloadProgress() {
    std::string received = byteText(m_receivedLength);
    std::optional<double> fraction;
    std::string message = received;
    if (m_expectedLength > 0) {
        fraction = std::min(1.0, double(m_receivedLength) / double(m_expectedLength));
        message = received + " of " + byteText(m_expectedLength);
    }
    bool changedShape = message.empty() != m_shownMessage.empty() || fraction.has_value() != m_shownDeterminate;
    m_popup->setProgress(fraction ? Progress::of(*fraction) : Progress::indeterminate(), message);
    if (changedShape) m_popup->fitToContent();
    m_shownMessage = message;
    m_shownDeterminate = fraction.has_value();
    m_updates.setDownload(Updates::Download{m_version, "Downloading Brisel " + m_version, fraction, message});
}

void UpdateUserDriver::extractionStarted() {
    if (m_phase == Phase::idle) return;
    showPreparing(std::nullopt);
}

void UpdateUserDriver::extractionProgress(double fraction) {
    if (m_phase == Phase::idle) return;
    showPreparing(fraction);
}

void UpdateUserDriver::showPreparing(std::optional<double> fraction) {
    m_stopDownload = nullptr;
    std::string title = "Preparing Brisel " + m_version;
    Progress progress = fraction ? Progress::of(*fraction) : Progress::indeterminate();
    if (m_phase == Phase::preparing) {
        bool changedShape = !m_shownMessage.empty() || fraction.has_value() != m_shownDeterminate;
        m_popup->setProgress(progress, "");
        if (changedShape) m_popup->fitToContent();
    } else {
        m_phase = Phase::preparing;
        UpdatePopup::Content content;
        content.title = title;
        content.progress = progress;
        m_popup->show(std::move(content));
        present(Bring::front);
    }
    m_shownMessage.clear();
    m_shownDeterminate = fraction.has_value();
    m_updates.setDownload(Updates::Download{m_version, title, fraction, ""});
}

void UpdateUserDriver::cancelDownload() {
    std::function<void()> stop = std::move(m_stopDownload);
    m_stopDownload = nullptr;
    resetDownload();
    m_popup->dismiss();
    if (stop) stop();
    else m_isCancelPending = true;
}

void UpdateUserDriver::resetDownload() {
    m_phase = Phase::idle;
    m_stopDownload = nullptr;
    if (m_updates.download()) m_updates.setDownload(std::nullopt);
}

void UpdateUserDriver::readyToInstall(std::function<void(Choice)> reply) {
    resetDownload();
    showReady(m_version, m_build, [reply] { reply(Choice::install); }, true);
}

std::function<void()> UpdateUserDriver::installShowingProgress(bool owned, std::function<void()> install) {
    return [this, owned, install] {
        if (owned && m_popup->window()->isVisible()) {
            UpdatePopup::Content content;
            content.title = "Installing Brisel " + m_version;
            content.progress = Progress::indeterminate();
            m_popup->show(std::move(content));
            present(Bring::front);
        }
        install();
    };
}

void UpdateUserDriver::showReady(const std::string& version, const std::string& build, std::function<void()> install,
                                 bool owned) {
    if (!version.empty()) m_version = version;
    if (owned) {
        m_ownsReadyUpdate = true;
        m_updates.receiveReady(Updates::Ready{version, build, installShowingProgress(true, install)});
    }
    UpdatePopup::Content content;
    content.title = "Brisel " + version + " is ready to install";
    content.message = "It installs when you quit Brisel.";
    Updates::Ready ready{version, build, installShowingProgress(owned, install)};
    content.buttons = {{"Install and Relaunch", [this, ready] { m_updates.confirmInstall(ready); }}, {"Later", [] {}}};
    content.returnButton = 0;
    content.escapeButton = 1;
    m_popup->show(std::move(content));
    present(Bring::front);
}

void UpdateUserDriver::installing(bool applicationTerminated, std::function<void()> retry) {
    if (applicationTerminated) return;
    m_popup->dismiss();
    m_retryInstalling = std::move(retry);
}

void UpdateUserDriver::showInFocus() {
    if (m_retryInstalling) {
        showReady(m_version, m_build, m_retryInstalling, false);
        if (m_updates.environment().activate) m_updates.environment().activate();
        m_popup->window()->activateWindow();
        return;
    }
    showCurrentState();
}

void UpdateUserDriver::showCurrentState() {
    QWidget* window = m_popup->window();
    if (!window->isVisible() && m_phase == Phase::idle) {
        if (const auto& ready = m_updates.ready()) {
            showReady(ready->version, ready->build, ready->install, m_ownsReadyUpdate);
            if (m_updates.environment().activate) m_updates.environment().activate();
            window->activateWindow();
        } else {
            UpdatePopup::Content content;
            content.title = "Brisel is downloading an update";
            content.message = "When it's downloaded, you can install it here, or later from the library's toolbar.";
            content.buttons = {{"OK", [] {}}};
            content.returnButton = 0;
            m_popup->show(std::move(content));
            present(Bring::activate);
        }
        return;
    }
    present(Bring::activate);
}

void UpdateUserDriver::dismissInstallation() {
    m_popup->dismiss();
    resetDownload();
    m_isCancelPending = false;
    m_retryInstalling = nullptr;
    if (m_ownsReadyUpdate) {
        m_ownsReadyUpdate = false;
        m_updates.receiveReady(std::nullopt);
    }
}

void UpdateUserDriver::showSavingMachines(std::function<void()> cancel) {
    UpdatePopup::Content content;
    content.title = "Saving Virtual Machines…";
    content.message = "Brisel installs the update once they're saved and closed.";
    content.progress = Progress::indeterminate();
    content.buttons = {{"Cancel", cancel}};
    content.escapeButton = 0;
    content.close = cancel;
    m_popup->show(std::move(content));
    present(Bring::activate);
}

std::string UpdateUserDriver::slowToCloseText(const std::vector<std::string>& names, size_t count) {
    if (names.empty()) {
        if (count == 1) {
            return "A virtual machine is taking a long time to close. Force Quit turns it off immediately, like cutting "
                   "the power. Unsaved work inside it is lost.";
        }
        return std::to_string(count) +
               " virtual machines are taking a long time to close. Force Quit turns them off immediately, like "
               "cutting the power. Unsaved work inside them is lost.";
    }
    if (names.size() == 1) {
        return curlyQuoted(names[0]) +
               " is taking a long time to close. Force Quit turns it off immediately, like cutting the power. Unsaved "
               "work inside it is lost.";
    }
    std::vector<std::string> quoted;
    for (const auto& name : names) quoted.push_back(curlyQuoted(name));
    return listed(quoted) +
           " are taking a long time to close. Force Quit turns them off immediately, like cutting the power. Unsaved "
           "work inside them is lost.";
}

void UpdateUserDriver::showSlowToClose(const std::vector<std::string>& names, size_t count,
                                       std::function<void()> forceQuit, std::function<void()> cancel) {
    UpdatePopup::Content content;
    content.title = "Saving Virtual Machines…";
    content.message = slowToCloseText(names, count);
    content.progress = Progress::indeterminate();
    content.buttons = {{"Force Quit", forceQuit}, {"Cancel", cancel}};
    content.escapeButton = 1;
    content.close = cancel;
    m_popup->show(std::move(content));
    present(Bring::front);
}

}  // namespace brisel
