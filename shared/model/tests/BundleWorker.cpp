// A process for the tests to kill at random moments. It says "ready" on its standard output, then
// until it is killed either reverts a machine back and forth between its snapshots "B" and "A", or
// updates the machine's configuration; it writes a line as it begins each step of a revert and each
// update, so that the test can choose the step to kill it in whatever the machine's load.
//   brisel_model_test_worker revert|write <machine folder> <settings folder> <guest>
#include "shared/model/MachineConfigFile.h"
#include "shared/model/MachineSnapshots.h"
#include "platform/defaults/Defaults.h"

#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    using namespace brisel;
    if (argc != 5) return 2;
    const std::string mode = argv[1];
    const std::filesystem::path folder = argv[2];
    defaults::setFolder(argv[3]);
    const GuestOS guest = guestOSFromText(argv[4]).value_or(GuestOS::windows);
    std::vector<MachineSnapshot> snapshots;
    for (const auto& name : {"B", "A"}) {
        auto found = MachineSnapshots::find(name, MachineSnapshots::list(folder));
        if (found.size() == 1) snapshots.push_back(found[0]);
    }
    if (mode == "revert" && snapshots.size() != 2) return 3;
    MachineSnapshots::setRevertFaultHook([](std::string_view step, std::string_view) {
        std::printf("%.*s\n", int(step.size()), step.data());
        std::fflush(stdout);
    });
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    try {
        for (uint64_t round = 0;; ++round) {
            if (mode == "revert")
                MachineSnapshots::revert(folder, snapshots[round % 2], guest, {});
            else
                MachineConfigFile::update(folder, [&](MachineConfig& c) {
                    std::puts("update");
                    std::fflush(stdout);
                    c.displayRecoveries = int64_t(round);
                });
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
