#include "app/installs/TransferCompress.h"

#include "app/installs/MachineTransfer.h"
#include "app/library/ImportProgress.h"
#include "app/library/LibraryLog.h"
#include "app/library/LibraryText.h"
#include "app/library/Machine.h"
#include "app/library/MachineLinkPort.h"
#include "app/library/MachineProcess.h"
#include "app/library/MachineStore.h"
#include "platform/dispatch/Queue.h"
#include "shared/model/BriselMessage.h"
#include "shared/model/MachineConfig.h"

#include <cstdio>

namespace brisel::MachineTransfer {

namespace fs = std::filesystem;

namespace {

bool stillInstalling(const Machine& machine) {
    return machine.config().installation && machine.config().installation->isInstalled != true;
}

BriselMessage notShutDown(const Machine& machine) {
    return BriselMessage("Shut down " + curlyQuoted(machine.config().name) + " to compress it for transfer.");
}

bool processRuns(const Machine& machine) { return machine.process && !machine.process->isTerminated(); }

std::string durationText(dispatch::Duration elapsed) {
    double seconds = std::chrono::duration<double>(elapsed).count();
    char text[32];
    std::snprintf(text, sizeof text, "%.2f seconds", seconds);
    return text;
}

}  // namespace

dispatch::Task<void> compress(std::shared_ptr<Machine> machine, fs::path destination, MachineStore& store) {
    const std::string name = machine->config().name;
    if (stillInstalling(*machine)) {
        throw BriselMessage(curlyQuoted(name) + " is still installing its system. Compress it once it's installed.");
    }
    if (machine->status() != MachineStatus::stopped) throw notShutDown(*machine);
    machine->setCompressions(machine->compressions() + 1);
    // Every way out from here releases the job slot and the machine's mark.
    std::shared_ptr<ImportProgress> progress;
    auto release = [&] {
        if (progress && store.importing() == progress) store.setImporting(nullptr);
        machine->setCompressions(machine->compressions() - 1);
    };
    std::exception_ptr failure;
    try {
        progress = co_await store.beginImport("Compressing " + curlyQuoted(name) + " for transfer", std::nullopt);
        if (machine->status() != MachineStatus::stopped) throw notShutDown(*machine);
        if (processRuns(*machine)) {
            machineLinkPort().postCommand({"close", machine->config().id.string(), std::nullopt, std::nullopt});
            for (int look = 0; look < 50 && processRuns(*machine); ++look) co_await dispatch::sleep(std::chrono::milliseconds(100));
            if (machine->status() != MachineStatus::stopped) throw notShutDown(*machine);
            if (processRuns(*machine)) {
                throw BriselMessage("Close " + curlyQuoted(name) + "'s window to compress it for transfer.");
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        release();
        std::rethrow_exception(failure);
    }
    const fs::path bundle = machine->folder();
    const std::vector<std::string> names = transferFileNames(bundle, machine->config().guest);
    const std::string configuration = transferConfiguration(machine->config()).encode();
    const auto cancellation = progress->cancellation;
    const auto started = dispatch::continuousNow();
    co_await dispatch::resumeOn(dispatch::global(dispatch::QoS::userInitiated));
    try {
        compressFiles(
            bundle, names, configuration, destination, [progress](double fraction) { reportFraction(int64_t(fraction * 1e6), 1e6, progress); },
            [cancellation] { return cancellation->isCancelled(); });
    } catch (...) {
        failure = std::current_exception();
    }
    co_await dispatch::resumeOn(dispatch::main());
    release();
    if (failure) std::rethrow_exception(failure);
    std::error_code error;
    auto size = fs::file_size(destination, error);
    if (error) size = 0;
    libraryLog("Compressed " + curlyQuoted(name) + " for transfer: " + std::to_string(size >> 20) + " MB in " +
               durationText(dispatch::continuousNow() - started));
}

dispatch::Task<void> shutDownAndCompress(std::shared_ptr<Machine> machine, fs::path destination, MachineStore& store) {
    if (stillInstalling(*machine)) {
        throw BriselMessage(curlyQuoted(machine->config().name) +
                            " is still installing its system. Compress it once it's installed.");
    }
    co_await store.shutDownForCopy(machine, true);
    co_await compress(machine, std::move(destination), store);
}

}  // namespace brisel::MachineTransfer
