#include "app/shell/AppRegistration.h"

#include "app/shell/DockApp.h"
#include "platform/loginitems/AutostartService.h"

#include <pwd.h>
#include <unistd.h>

#include <string>

namespace fs = std::filesystem;

namespace brisel {

namespace {

std::vector<uint8_t> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

}  // namespace

AppRegistrationPlaces AppRegistrationPlaces::current() {
    const passwd* entry = ::getpwuid(::getuid());
    fs::path home = entry && entry->pw_dir ? entry->pw_dir : "/";
    return {home / ".local" / "share" / "applications", home / ".local" / "share" / "mime" / "packages"};
}

bool registerApp(const fs::path& executable, const AppRegistrationPlaces& places) {
    std::string program = loginitems::execArgument(executable.string());
    std::string entry = "[Desktop Entry]\n"
                        "Type=Application\n"
                        "Name=Brisel\n"
                        "Comment=Virtual machines\n"
                        "Exec=" + loginitems::desktopEntryString(program + " --open %F") + "\n"
                        "MimeType=application/x-brisel-vm;application/x-brisel-transfer;\n"
                        "Categories=System;Emulator;\n"
                        "Terminal=false\n"
                        "Actions=show-main-window;\n"
                        "\n"
                        "[Desktop Action show-main-window]\n"
                        "Name=Show Main Window\n"
                        "Exec=" + loginitems::desktopEntryString(program + " --show-main-window") + "\n";
    std::string types =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
        "  <mime-type type=\"application/x-brisel-vm\">\n"
        "    <comment>Brisel virtual machine</comment>\n"
        "    <glob pattern=\"*.brisel\"/>\n"
        "  </mime-type>\n"
        "  <mime-type type=\"application/x-brisel-transfer\">\n"
        "    <comment>Brisel virtual machine for transfer</comment>\n"
        "    <glob pattern=\"*.briselvm\"/>\n"
        "  </mime-type>\n"
        "</mime-info>\n";
    bool changed = false;
    try {
        changed |= DockApp::writeIfChanged(bytes(entry), places.applications / "com.dravik.Brisel.desktop", false);
        changed |= DockApp::writeIfChanged(bytes(types), places.mimePackages / "com.dravik.Brisel.xml", false);
    } catch (const std::exception&) {
    }
    return changed;
}

}  // namespace brisel
