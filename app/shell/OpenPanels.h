#pragma once
// The open panels several windows share: picking a Parallels Desktop machine to import and a folder
// that machines are kept in, each shown as a sheet on a window or as a modal panel; and the reference
// through which a sheet's view knows the window it is shown in.
#include <QPointer>

#include <filesystem>
#include <functional>

class QFileDialog;
class QWidget;

namespace brisel {

class SheetWindow {
public:
    QPointer<QWidget> window;
};

using URLHandler = std::function<void(const std::filesystem::path&)>;

// Shows the panel (window-modal on `window`, else modal) and calls `handler` at most once, with the
// chosen item, when the user accepts. The panel deletes itself when it closes.
void presentOpenPanel(QFileDialog* panel, QWidget* window, URLHandler handler);
// The panels, made ready but not shown: for callers and tests that present them.
QFileDialog* makeParallelsPanel(const std::filesystem::path& home);
QFileDialog* makeLocationPanel();
void chooseParallelsVM(QWidget* window, URLHandler handler);
void chooseLocationFolder(QWidget* window, URLHandler handler);

}  // namespace brisel
