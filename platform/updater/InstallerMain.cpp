// brisel-update-installer <app process> <staged bundle> <bundle> [--relaunch]: waits for the app to
// end, swaps the staged bundle in and, when asked, starts the new app.
#include "platform/updater/Updater.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

int main(int argc, char** argv) {
    if (argc != 4 && !(argc == 5 && std::strcmp(argv[4], "--relaunch") == 0)) {
        std::fprintf(stderr, "usage: brisel-update-installer <process> <staged bundle> <bundle> [--relaunch]\n");
        return 64;
    }
    std::string_view number = argv[1];
    int pid = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), pid);
    if (error != std::errc() || end != number.data() + number.size() || pid <= 0) {
        std::fprintf(stderr, "brisel-update-installer: %s is no process number\n", argv[1]);
        return 64;
    }
    return updater::runInstaller(pid, argv[2], argv[3], argc == 5);
}
