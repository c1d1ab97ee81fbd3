#pragma once
// The app's top-level windows: the library window, the one app settings window and one settings
// window per machine. Opens them, brings them forward, keeps the settings windows' frames and turns
// the model's pending settings request into an open window once the library is ready.
#include "app/library/Observation.h"
#include "foundation/UUID.h"

#include <QObject>

#include <map>
#include <memory>
#include <optional>
#include <string>

class QMainWindow;
class QWidget;

namespace brisel {

class AppModel;
class LibraryWindowController;
class Machine;

class AppWindows final : public QObject {
    Q_OBJECT
public:
    explicit AppWindows(AppModel& model);
    ~AppWindows() override;

    // The one made last.
    static AppWindows* shared();

    LibraryWindowController* library() const { return m_library; }
    QMainWindow* appSettings() const { return m_appSettings; }
    QMainWindow* machineSettings(const UUID& id) const;
    size_t machineSettingsCount() const { return m_machineSettings.size(); }

    void showLibrary();
    void openLibraryAtLaunch();
    void openSettings(const std::optional<std::string>& pane = std::nullopt);
    void openMachineSettings(Machine& machine, const std::optional<std::string>& pane = std::nullopt);
    void handleSettingsRequest();

    static constexpr const char* machineSettingsFrameKey = "NSWindow Frame Brisel.Settings";
    static constexpr const char* appSettingsFrameKey = "NSWindow Frame Brisel.AppSettings";

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QMainWindow* makeSettingsWindow(const QString& title, int width, int height);

    AppModel& m_model;
    LibraryWindowController* m_library = nullptr;
    QMainWindow* m_appSettings = nullptr;
    std::map<UUID, QMainWindow*> m_machineSettings;
    ObservationRegistrar::Token m_observation;
};

}  // namespace brisel
