// Debian's AArch64 UEFI firmware boots to its shell on a Korvane machine, runs a typed command and
// powers off with "reset -s".

#include "hypervisor/engine/Machine.h"
#include "hypervisor/gpu/RamFramebuffer.h"
#include "hypervisor/gpu/VirtioGPU.h"
#include "hypervisor/usb/USBKeyboard.h"
#include "platform/graphics/Image.h"

#include "hypervisor/platform/PL011.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <unistd.h>

using namespace korvane;
using namespace std::chrono_literals;

namespace {

constexpr const char* firmware = "/usr/share/qemu-efi-aarch64/QEMU_EFI.fd";

class Console {
public:
    void attach(PL011& uart) {
        uart.onOutput = [this](uint8_t byte) {
            std::lock_guard guard(m_lock);
            m_text.push_back(char(byte));
            m_changed.notify_all();
        };
    }
    // Gives up early when the machine stops or the firmware reports an exception it took.
    bool waitFor(const std::string& text, std::chrono::seconds limit, size_t from, Machine& machine) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock guard(m_lock);
        while (m_text.find(text, from) == std::string::npos) {
            if (machine.powerState() || std::chrono::steady_clock::now() >= deadline) return false;
            if (m_text.find("Synchronous Exception", from) != std::string::npos) return false;
            m_changed.wait_for(guard, 200ms);
        }
        return true;
    }
    std::string text() {
        std::lock_guard guard(m_lock);
        return m_text;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_text;
};

void type(PL011& uart, const std::string& text) {
    for (char c : text) {
        uint8_t byte = uint8_t(c);
        uart.receive({&byte, 1});
        std::this_thread::sleep_for(5ms);  // a person types; the shell polls its input
    }
}

}  // namespace

TEST(UEFIBoot, ShellCommandAndPowerOffWithOneAndFourCPUs) {
    if (!std::filesystem::exists(firmware)) GTEST_SKIP() << firmware << " is missing (scripts/setup installs it)";
    for (int64_t cpus : {1, 4}) {
        SCOPED_TRACE(std::to_string(cpus) + " CPUs");
        struct Folder {
            std::filesystem::path path =
                std::filesystem::temp_directory_path() / ("korvane-uefi-" + std::to_string(getpid()));
            Folder() { std::filesystem::create_directories(path); }
            ~Folder() { std::filesystem::remove_all(path); }
        } scratch;
        const auto& folder = scratch.path;
        Machine::Configuration configuration;
        configuration.firmwarePath = firmware;
        configuration.variablesPath = (folder / "variables.fd").string();
        configuration.ramSize = 512 << 20;
        configuration.cpuCount = cpus;
        {
            Console console;
            Machine machine(configuration);
            console.attach(machine.uart());
            machine.startCPUs();
            bool shell = console.waitFor("Shell>", 90s, 0, machine);
            EXPECT_TRUE(shell) << console.text();
            if (!shell) machine.stop(StopReason::halted());
            if (shell) {
                size_t mark = console.text().size();
                type(machine.uart(), "echo korvane-says-hi\r");
                EXPECT_TRUE(console.waitFor("\nkorvane-says-hi", 20s, mark, machine)) << console.text().substr(mark);
                // The firmware enumerated the PCI bus: the host bridge, the USB controller and the GPU.
                mark = console.text().size();
                type(machine.uart(), "pci\r");
                EXPECT_TRUE(console.waitFor("Vendor 1AF4 Device 1050", 20s, mark, machine)) << console.text().substr(mark);
                std::string listing = console.text().substr(mark);
                EXPECT_NE(listing.find("Vendor 1B36 Device 0008"), std::string::npos) << listing;
                EXPECT_NE(listing.find("Vendor 1B36 Device 000D"), std::string::npos) << listing;
                // The firmware draws its console on a screen too: the GPU's scanout, or the RAM
                // framebuffer when it doesn't drive the GPU.
                VirtioGPU& gpu = machine.gpu();
                std::optional<graphics::Image> screen;
                if (gpu.showsScanout()) {
                    std::lock_guard guard(gpu.lock);
                    screen = gpu.scanoutImage(true);
                } else {
                    screen = machine.framebuffer().copiedImage();
                }
                ASSERT_TRUE(screen) << gpu.statusText();
                int64_t lit = 0;
                for (int64_t y = 0; y < screen->height(); ++y)
                    for (int64_t x = 0; x < screen->width(); ++x) {
                        const uint8_t* pixel = screen->pixels() + y * screen->stride() + x * 4;
                        if (pixel[0] | pixel[1] | pixel[2]) ++lit;
                    }
                EXPECT_GT(lit, 1000) << screen->width() << "x" << screen->height() << ", " << gpu.statusText();
                type(machine.uart(), "reset -s\r");
            }
            auto reason = machine.waitUntilStopped(30s);
            ASSERT_TRUE(reason) << console.text();
            EXPECT_EQ(*reason, StopReason::powerOff()) << reason->text();
        }
    }
}

namespace {

// Presses and releases each character's key on the USB keyboard: lower-case letters, digits,
// space and Enter (\r) are all the test types.
void typeOnKeyboard(USBKeyboard& keyboard, const std::string& text) {
    for (char c : text) {
        uint8_t usage = 0;
        if (c >= 'a' && c <= 'z') usage = uint8_t(0x04 + (c - 'a'));
        else if (c >= '1' && c <= '9') usage = uint8_t(0x1E + (c - '1'));
        else if (c == '0') usage = 0x27;
        else if (c == ' ') usage = 0x2C;
        else if (c == '\r') usage = 0x28;
        keyboard.key(usage, true);
        std::this_thread::sleep_for(30ms);  // the firmware polls its keyboard every few milliseconds
        keyboard.key(usage, false);
        std::this_thread::sleep_for(30ms);
    }
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace

// The firmware's own USB stack on the machine's controller: its xHCI, keyboard and mass-storage
// drivers bind, both media appear behind the controller's PCI path, a FAT disk and an El Torito
// DVD read as file systems, and keys pressed on the USB keyboard reach the shell.
TEST(UEFIBoot, TheFirmwareUsesTheUSBKeyboardDiskAndDVD) {
    if (!std::filesystem::exists(firmware)) GTEST_SKIP() << firmware << " is missing (scripts/setup installs it)";
    const auto folder = std::filesystem::temp_directory_path() / ("korvane-uefi-usb-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder / "iso");
    struct Cleanup {
        std::filesystem::path path;
        ~Cleanup() { std::filesystem::remove_all(path); }
    } cleanup{folder};
    const std::string disk = (folder / "disk.img").string(), boot = (folder / "iso" / "boot.img").string(),
                      iso = (folder / "dvd.iso").string();
    {
        std::ofstream(folder / "disk.txt") << "korvane-usb-disk\r\n";
        std::ofstream(folder / "dvd.txt") << "korvane-usb-dvd\r\n";
    }
    if (!run("mkfs.fat -C " + disk + " 8192 >/dev/null") || !run("mcopy -i " + disk + " " + (folder / "disk.txt").string() + " ::/DISK.TXT") ||
        !run("mkfs.fat -C " + boot + " 1440 >/dev/null") || !run("mcopy -i " + boot + " " + (folder / "dvd.txt").string() + " ::/DVD.TXT") ||
        !run("xorriso -as mkisofs -quiet -e boot.img -no-emul-boot -o " + iso + " " + (folder / "iso").string() + " 2>/dev/null"))
        GTEST_SKIP() << "mtools, dosfstools or xorriso are missing";

    Machine::Configuration configuration;
    configuration.firmwarePath = firmware;
    configuration.variablesPath = (folder / "variables.fd").string();
    configuration.ramSize = 512 << 20;
    configuration.cpuCount = 2;
    configuration.usbDiskPath = disk;
    configuration.dvdPath = iso;
    auto keyboard = std::make_shared<USBKeyboard>();
    configuration.keyboard = keyboard;
    Console console;
    Machine machine(configuration);
    console.attach(machine.uart());
    machine.startCPUs();
    bool shell = console.waitFor("Shell>", 90s, 0, machine);
    ASSERT_TRUE(shell) << console.text();

    // Each command is followed by an echo of a marker, so that its whole output is in before it is
    // looked at.
    int commands = 0;
    auto output = [&](const std::string& command) {
        const size_t mark = console.text().size();
        const std::string marker = "korvane-done-" + std::to_string(++commands);
        type(machine.uart(), command + "\r");
        type(machine.uart(), "echo " + marker + "\r");
        EXPECT_TRUE(console.waitFor("\n" + marker, 30s, mark, machine)) << command << ": " << console.text().substr(mark);
        return console.text().substr(mark);
    };
    std::string listing = output("drivers");
    for (const char* driver : {"Usb Xhci Driver", "Usb Keyboard Driver", "Usb Mass Storage Driver"})
        EXPECT_NE(listing.find(driver), std::string::npos) << driver << " in " << listing;

    listing = output("map -r");
    size_t usbMedia = 0;
    for (size_t at = listing.find("Pci(0x2,0x0)/USB("); at != std::string::npos; at = listing.find("Pci(0x2,0x0)/USB(", at + 1))
        ++usbMedia;
    EXPECT_GE(usbMedia, 2u) << listing;

    std::string both;
    for (const char* fs : {"fs0", "fs1"})
        for (const char* name : {"DISK.TXT", "DVD.TXT"}) both += output(std::string("type ") + fs + ":\\" + name);
    EXPECT_NE(both.find("korvane-usb-disk"), std::string::npos) << both;
    EXPECT_NE(both.find("korvane-usb-dvd"), std::string::npos) << both;

    const size_t mark = console.text().size();
    typeOnKeyboard(*keyboard, "echo usb2keys\r");
    EXPECT_TRUE(console.waitFor("\nusb2keys", 30s, mark, machine)) << console.text().substr(mark);

    type(machine.uart(), "reset -s\r");
    auto reason = machine.waitUntilStopped(30s);
    ASSERT_TRUE(reason) << console.text();
}
