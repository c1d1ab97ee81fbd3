// Brisel: the main app.
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    if (argc >= 2 && argv[1][0] != '-') {
        // Machine commands belong to the machine program's command line.
        std::fprintf(stderr, "Brisel: “%s” is not an option of the app. Run machine commands with "
                             "“BriselMachine --cli”, or the brisel command.\n", argv[1]);
        return 64;
    }
    if (argc >= 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
        std::printf("usage: Brisel [-BriselLibraryRoot <folder>] [--terminal-tab <machine>] "
                    "[--open-settings <machine> [pane]]\n");
        return 0;
    }
    std::printf("usage: Brisel [-BriselLibraryRoot <folder>] [--terminal-tab <machine>] "
                "[--open-settings <machine> [pane]]\n");
    return 0;
}
