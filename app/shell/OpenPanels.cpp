#include "app/shell/OpenPanels.h"

#include <QFileDialog>

#include <pwd.h>
#include <unistd.h>

#include <memory>

namespace brisel {

namespace fs = std::filesystem;

namespace {

fs::path homeFolder() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry && entry->pw_dir ? entry->pw_dir : "/";
}

}  // namespace

void presentOpenPanel(QFileDialog* panel, QWidget* window, URLHandler handler) {
    panel->setAttribute(Qt::WA_DeleteOnClose);
    auto called = std::make_shared<bool>(false);
    auto finish = [panel, handler, called](int result) {
        if (*called || result != QDialog::Accepted) return;
        QStringList chosen = panel->selectedFiles();
        if (chosen.isEmpty()) return;
        *called = true;
        handler(fs::path(chosen.first().toStdString()));
    };
    if (window) {
        panel->setParent(window, panel->windowFlags());
        panel->setWindowModality(Qt::WindowModal);
        QObject::connect(panel, &QDialog::finished, panel, finish);
        panel->open();
    } else {
        finish(panel->exec());
        panel->close();
    }
}

QFileDialog* makeParallelsPanel(const fs::path& home) {
    auto* panel = new QFileDialog();
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setLabelText(QFileDialog::LookIn, "");
    panel->setWindowTitle("Import from Parallels");
    panel->setLabelText(QFileDialog::Accept, "Import");
    panel->setToolTip(QString("Choose a %1 virtual machine. Shut it down in %2 first.").arg("Parallels Desktop", "Parallels"));
    // A machine is a folder ending .macvm or .pvm, so folders are what is chosen.
    panel->setFileMode(QFileDialog::Directory);
    panel->setNameFilters({"Parallels virtual machines (*.macvm *.pvm)", "Folders (*)"});
    std::error_code error;
    if (fs::exists(home / "Parallels", error)) panel->setDirectory(QString::fromStdString((home / "Parallels").string()));
    return panel;
}

QFileDialog* makeLocationPanel() {
    auto* panel = new QFileDialog();
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setWindowTitle("Add Location");
    panel->setToolTip("Choose a folder for VMs, such as one on an external disk. Brisel lists the VMs in it.");
    panel->setLabelText(QFileDialog::Accept, "Add");
    panel->setFileMode(QFileDialog::Directory);
    panel->setOption(QFileDialog::ShowDirsOnly);
    return panel;
}

void chooseParallelsVM(QWidget* window, URLHandler handler) {
    presentOpenPanel(makeParallelsPanel(homeFolder()), window, std::move(handler));
}

void chooseLocationFolder(QWidget* window, URLHandler handler) {
    presentOpenPanel(makeLocationPanel(), window, std::move(handler));
}

}  // namespace brisel
