// Saving running machines and restoring them, on the hypervisor layer with the counting test guest.
#include "hypervisor/gpu/VirtioGPU.h"
#include "hypervisor/usb/USBAudio.h"
#include "hypervisor/usb/XHCIController.h"
#include "hypervisor/device/EngineError.h"
#include "hypervisor/engine/Machine.h"
#include "hypervisor/engine/MachineSnapshot.h"
#include "hypervisor/engine/SaveProgress.h"
#include "hypervisor/engine/SnapshotError.h"
#include "hypervisor/engine/tests/GuestConsole.h"
#include "hypervisor/engine/tests/RingDriver.h"
#include "hypervisor/engine/tests/TemporaryFolder.h"
#include "hypervisor/storage/QCOW2Disk.h"
#include "hypervisor/network/VirtioNet.h"
#include "hypervisor/virtio/AgentChannel.h"
#include "hypervisor/virtio/VirtioConsole.h"
#include "hypervisor/virtio/Virtqueue.h"
#include "foundation/PropertyList.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <fstream>
#include <iterator>
#include <sstream>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::GuestConsole;
using testing::RingDriver;
using testing::TemporaryFolder;

constexpr uint64_t ramSize = 64 << 20;

Machine::Configuration counterConfiguration(const TemporaryFolder& work) {
    Machine::Configuration configuration;
    configuration.firmwarePath = std::string(GUESTS) + "/counter.bin";
    configuration.variablesPath = (work / "variables.fd").string();
    configuration.ramSize = ramSize;
    configuration.cpuCount = 2;
    return configuration;
}

// Runs the counter until it has printed `lines` lines, saves it into `folder` and stops it; the
// console output up to the save.
std::string runAndSave(const TemporaryFolder& work, const std::filesystem::path& folder, size_t lines, SaveProgress* progress = nullptr) {
    Machine machine(counterConfiguration(work));
    GuestConsole console;
    console.attach(machine.uart());
    machine.startCPUs();
    EXPECT_TRUE(console.waitForLines(lines));
    EXPECT_FALSE(machine.save(folder, false, progress));
    std::string output = console.text();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(console.text(), output) << "the machine stays paused after a save";
    machine.stop(StopReason::halted());
    machine.waitUntilStopped();
    return output;
}

// The counts printed in `text`, one per complete line.
std::vector<uint64_t> counts(const std::string& text) {
    std::vector<uint64_t> values;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        if (line.size() == 8 && !stream.eof()) values.push_back(std::stoull(line, nullptr, 16));
    return values;
}

void expectConsecutive(const std::vector<uint64_t>& values) {
    ASSERT_FALSE(values.empty());
    for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], i + 1) << "line " << i;
}

std::vector<SaveProgress::Stage> stageList(const SaveProgress& progress) {
    std::vector<SaveProgress::Stage> list;
    for (const auto& [stage, uptime] : progress.stages()) list.push_back(stage);
    return list;
}

// Restores `folder` into a new machine and returns the whole count sequence after `before`.
std::string restoreAndRun(const TemporaryFolder& work, const std::filesystem::path& folder, size_t lines) {
    auto configuration = counterConfiguration(work);
    configuration.restoreFolder = folder.string();
    Machine machine(configuration);
    GuestConsole console;
    console.attach(machine.uart());
    machine.startCPUs();
    EXPECT_TRUE(console.waitForLines(lines));
    uint64_t scratch = 0;
    EXPECT_TRUE(machine.withGuestMemory(0x40100000, 8, [&](std::span<uint8_t> bytes) { std::memcpy(&scratch, bytes.data(), 8); }));
    EXPECT_GT(scratch, 0u) << "the count kept in RAM came back";
    machine.stop(StopReason::halted());
    machine.waitUntilStopped();
    return console.text();
}

TEST(SavedState, RunningGuestCarriesOnFromItsCount) {
    TemporaryFolder work;
    SaveProgress saving;
    std::string before = runAndSave(work, work / "session", 20, &saving);
    using Stage = SaveProgress::Stage;
    EXPECT_EQ(stageList(saving), (std::vector<Stage>{Stage::pausing, Stage::gpu, Stage::devices, Stage::ram, Stage::syncing, Stage::done}));

    struct stat image {};
    ASSERT_EQ(stat((work / "session" / "ram.bin").c_str(), &image), 0);
    EXPECT_EQ(uint64_t(image.st_size), ramSize);
    EXPECT_LT(uint64_t(image.st_blocks) * 512, ramSize / 16) << "ram.bin is sparse";

    std::string command = "python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
                          "print(d['version'], d['cpuCount'], d['ramSize'], len(d['cpus'][0]['registers']), d['cpus'][1])\" " +
                          (work / "session" / "machine.plist").string();
    FILE* pipe = popen(command.c_str(), "r");
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(std::string(line), "1 2 67108864 35 {}\n") << "the second CPU was never started";

    std::string after = restoreAndRun(work, work / "session", 10);
    expectConsecutive(counts(before + after));
    EXPECT_GE(counts(before + after).size(), 29u);
}

TEST(SavedState, SaveWrittenByAnotherProcessRestores) {
    if (const char* into = std::getenv("KORVANE_TEST_SAVE_INTO")) {
        TemporaryFolder work;
        std::string before = runAndSave(work, std::filesystem::path(into) / "session", 5);
        std::ofstream(std::filesystem::path(into) / "console.txt") << before;
        return;
    }
    TemporaryFolder work;
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::string command = "KORVANE_TEST_SAVE_INTO=" + work.path().string() + " " + self +
                          " --gtest_filter=SavedState.SaveWrittenByAnotherProcessRestores > /dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream saved(work / "console.txt");
    std::string before{std::istreambuf_iterator<char>(saved), {}};
    ASSERT_FALSE(before.empty());
    expectConsecutive(counts(before + restoreAndRun(work, work / "session", 5)));
}

TEST(SavedState, DamagedSavesFailAndStayAsTheyWere) {
    TemporaryFolder work;
    runAndSave(work, work / "pristine", 3);
    auto truncate = [](const std::filesystem::path& file, double part) {
        std::filesystem::resize_file(file, uint64_t(double(std::filesystem::file_size(file)) * part));
    };
    auto rewrite = [](const std::filesystem::path& folder, auto change) {
        MachineSnapshot snapshot = MachineSnapshot::read(folder / "machine.plist");
        change(snapshot);
        snapshot.write(folder / "machine.plist");
    };
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> damage;
        std::string message;
    } cases[] = {
        {"truncated record", [&](const auto& f) { truncate(f / "machine.plist", 0.5); }, ""},
        {"truncated memory image", [&](const auto& f) { truncate(f / "ram.bin", 0.5); },
         "The saved session can't be restored: its memory image is damaged."},
        {"another version", [&](const auto& f) { rewrite(f, [](MachineSnapshot& s) { s.version = 3; }); },
         "The saved session can't be restored: it's from another Brisel version."},
        {"another memory size", [&](const auto& f) { rewrite(f, [](MachineSnapshot& s) { s.ramSize *= 2; }); },
         "The saved session can't be restored: the memory or CPU count changed."},
        {"another CPU count",
         [&](const auto& f) { rewrite(f, [](MachineSnapshot& s) { s.cpuCount = 1; s.cpus.resize(1); }); },
         "The saved session can't be restored: the memory or CPU count changed."},
        {"a SIMD value too long",
         [&](const auto& f) { rewrite(f, [](MachineSnapshot& s) { s.cpus[0]->simd[0].resize(17); }); },
         "The saved session can't be restored: its CPU 0 SIMD registers is damaged."},
        {"missing record", [](const auto& f) { std::filesystem::remove(f / "machine.plist"); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto folder = work / c.name;
        std::filesystem::copy(work / "pristine", folder);
        c.damage(folder);
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            std::ifstream file(entry.path(), std::ios::binary);
            files[entry.path().filename()] = std::string(std::istreambuf_iterator<char>(file), {});
        }
        auto configuration = counterConfiguration(work);
        configuration.restoreFolder = folder.string();
        try {
            Machine machine(configuration);
            ADD_FAILURE() << "restored";
        } catch (const std::exception& error) {
            if (!c.message.empty()) EXPECT_EQ(std::string(error.what()), c.message);
            else EXPECT_FALSE(std::string(error.what()).empty());
        }
        for (const auto& [name, content] : files) {
            std::ifstream file(folder / name, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), content) << name << " changed";
        }
    }
    // After all those failures a machine still builds and restores the good folder.
    auto values = counts(restoreAndRun(work, work / "pristine", 3));
    ASSERT_GE(values.size(), 2u);
    for (size_t i = 1; i < values.size(); ++i) EXPECT_EQ(values[i], values[i - 1] + 1);
    EXPECT_GE(values[0], 3u);
}

// The debug channel's interrupt-enable register is carried by a save: a value put into a saved
// session comes back on the restored CPU and is in the next save.
TEST(SavedState, DebugChannelInterruptRegisterIsCarried) {
    constexpr uint16_t mdccint = 0x8010;
    TemporaryFolder work;
    runAndSave(work, work / "first", 3);
    MachineSnapshot first = MachineSnapshot::read(work / "first" / "machine.plist");
    ASSERT_TRUE(first.cpus[0]);
    ASSERT_TRUE(first.cpus[0]->system.count(mdccint)) << "the register is saved";
    EXPECT_EQ(first.cpus[0]->system.at(mdccint), 0u);
    first.cpus[0]->system[mdccint] = 0x60000000;  // both channel interrupts enabled
    first.write(work / "first" / "machine.plist");

    auto configuration = counterConfiguration(work);
    configuration.restoreFolder = (work / "first").string();
    Machine machine(configuration);
    GuestConsole console;
    console.attach(machine.uart());
    machine.startCPUs();
    EXPECT_TRUE(console.waitForLines(2));
    machine.save(work / "second", false, nullptr);
    machine.stop(StopReason::halted());
    machine.waitUntilStopped();
    MachineSnapshot second = MachineSnapshot::read(work / "second" / "machine.plist");
    ASSERT_TRUE(second.cpus[0]);
    EXPECT_EQ(second.cpus[0]->system[mdccint], 0x60000000u);
}

// From a save until resume the virtio devices hold what the host sends; resume hands it over.
TEST(SavedState, HostInputHeldBySaveIsDeliveredOnResume) {
    TemporaryFolder work;
    auto configuration = counterConfiguration(work);
    configuration.agent = std::make_shared<AgentChannel>();
    configuration.networkMAC = std::array<uint8_t, 6>{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    Machine machine(configuration);
    GuestConsole serial;
    serial.attach(machine.uart());
    machine.startCPUs();
    ASSERT_TRUE(serial.waitForLines(2));
    ASSERT_NE(machine.console(), nullptr);
    RingDriver driver(machine, *machine.console());
    driver.start({2, 3});  // the control queues

    machine.save(work / "session", false, nullptr);
    const std::vector<VirtioPCIDevice*> devices{machine.console(), machine.network(), &machine.gpu()};
    auto holding = [](VirtioPCIDevice* device) {
        std::lock_guard guard(device->lock);
        return device->isHoldingHostInput;
    };
    for (VirtioPCIDevice* device : devices) EXPECT_TRUE(holding(device));

    // The driver says it is ready; the ports the console announces in answer are host input.
    for (int i = 0; i < 8; ++i) driver.offer(2, {}, 64);
    driver.offer(3, {0, 0, 0, 0, 0, 0, 1, 0});
    ASSERT_TRUE(driver.waitForUsed(3, 1)) << "the guest's own message is taken while held";
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(driver.usedIndex(2), 0) << "nothing reaches the guest while held";

    machine.resume();
    for (VirtioPCIDevice* device : devices) EXPECT_FALSE(holding(device));
    EXPECT_TRUE(driver.waitForUsed(2, 4)) << "the four port announcements arrive after resume";
    std::string text = serial.text();
    EXPECT_TRUE(serial.waitForLines(size_t(std::count(text.begin(), text.end(), '\n')) + 1)) << "the guest runs on";
    machine.stop(StopReason::halted());
    machine.waitUntilStopped();
}

// A machine with every device, as the saved-device fixture was made: the counter guest, the disks,
// both network cards, the console, shared folders, battery, location and the audio device.
Machine::Configuration everyDeviceConfiguration(const TemporaryFolder& work) {
    auto configuration = counterConfiguration(work);
    QCOW2Disk::create((work / "disk.qcow2").string(), 16 << 20);
    QCOW2Disk::create((work / "usb.qcow2").string(), 8 << 20);
    configuration.diskPath = (work / "disk.qcow2").string();
    configuration.usbDiskPath = (work / "usb.qcow2").string();
    configuration.networkMAC = std::array<uint8_t, 6>{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    configuration.localNetworkMAC = std::array<uint8_t, 6>{0x52, 0x54, 0x00, 0x12, 0x34, 0x57};
    configuration.agent = std::make_shared<AgentChannel>();
    std::filesystem::create_directories(work / "shared");
    configuration.sharedFolders = std::vector<FolderShare>{{"shared", (work / "shared").string()}};
    BatteryStatus battery;
    battery.present = true;
    battery.percent = 50;
    configuration.battery = battery;
    configuration.location = true;
    configuration.speaker = configuration.microphone = true;
    return configuration;
}

using brisel::PropertyList;

bool isPropertyList(const PropertyList& value) {
    if (!value.is(PropertyList::Kind::data)) return false;
    const auto& bytes = value.data().bytes;
    return bytes.size() > 8 && std::memcmp(bytes.data(), "bplist00", 8) == 0;
}

// Compares two saved records key by key, following records nested as data, so that a failure
// names the field (and a change of encoding alone is no failure).
void expectSameValue(const PropertyList& before, const PropertyList& after, const std::string& path) {
    if (isPropertyList(before) && isPropertyList(after)) {
        expectSameValue(PropertyList::decode(std::span<const uint8_t>(before.data().bytes)),
                        PropertyList::decode(std::span<const uint8_t>(after.data().bytes)), path);
    } else if (before.is(PropertyList::Kind::dictionary) && after.is(PropertyList::Kind::dictionary)) {
        for (const auto& [name, value] : before.dictionary()) {
            const PropertyList* again = after.find(name);
            if (again) expectSameValue(value, *again, path + "." + name);
            else ADD_FAILURE() << path << "." << name << " is no longer saved";
        }
        for (const auto& [name, value] : after.dictionary())
            EXPECT_TRUE(before.find(name)) << path << "." << name << " is new";
    } else if (before.is(PropertyList::Kind::array) && after.is(PropertyList::Kind::array)) {
        ASSERT_EQ(before.array().size(), after.array().size()) << path;
        for (size_t i = 0; i < before.array().size(); ++i)
            expectSameValue(before.array()[i], after.array()[i], path + "[" + std::to_string(i) + "]");
    } else {
        EXPECT_TRUE(before == after) << path << " changed in a restore and save";
    }
}

void expectSameRecord(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after, const std::string& key) {
    if (before.empty()) {
        EXPECT_TRUE(after.empty()) << key;
        return;
    }
    expectSameValue(PropertyList::decode(std::span<const uint8_t>(before)), PropertyList::decode(std::span<const uint8_t>(after)), key);
}

std::filesystem::path savedDevicesFixture() { return std::filesystem::path("fixtures") / "every-device.plist"; }

// The machine record in tests/fixtures was saved by an earlier build with every device present
// and the virtio queues set up. Each device restores its part and saves it again with the same
// keys, types and values; the record itself still reads. KORVANE_WRITE_SAVED_FIXTURE=<file>
// writes a new record from this build.
TEST(SavedState, DevicesSavedByEarlierBuildsRestore) {
    TemporaryFolder work;
    if (const char* into = std::getenv("KORVANE_WRITE_SAVED_FIXTURE")) {
        Machine machine(everyDeviceConfiguration(work));
        GuestConsole console;
        console.attach(machine.uart());
        machine.startCPUs();
        ASSERT_TRUE(console.waitForLines(3));
        RingDriver(machine, *machine.console()).start({0, 1, 2, 3});
        RingDriver(machine, *machine.network()).start({0, 1});
        RingDriver(machine, machine.gpu()).start({0, 1});
        machine.save(work / "session", false, nullptr);
        machine.stop(StopReason::halted());
        machine.waitUntilStopped();
        std::filesystem::copy_file(work / "session" / "machine.plist", into,
                                   std::filesystem::copy_options::overwrite_existing);
        return;
    }
    MachineSnapshot saved = MachineSnapshot::read(savedDevicesFixture());
    EXPECT_EQ(saved.ramSize, ramSize);
    EXPECT_EQ(saved.cpuCount, 2);
    Machine machine(everyDeviceConfiguration(work));
    auto devices = machine.captureDevices();
    std::set<std::string> savedKeys, machineKeys;
    for (const auto& [key, blob] : saved.devices) savedKeys.insert(key);
    for (const auto& [key, device] : devices) machineKeys.insert(key);
    EXPECT_EQ(savedKeys, machineKeys);
    for (const auto& [key, device] : devices) {
        SCOPED_TRACE(key);
        auto blob = saved.devices.find(key);
        if (blob == saved.devices.end()) continue;
        ASSERT_NO_THROW(device->restoreState(blob->second));
        expectSameRecord(blob->second, device->saveState(), key);
    }
}

}  // namespace
}  // namespace korvane
