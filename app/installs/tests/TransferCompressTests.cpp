#include "app/installs/TransferCompress.h"

#include "app/installs/MachineTransfer.h"
#include "app/library/ImportProgress.h"
#include "app/library/Machine.h"
#include "app/library/MachineStore.h"
#include "app/library/tests/LibraryFixture.h"
#include "platform/dispatch/MainLoop.h"

#include <gtest/gtest.h>

#include <fstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;

class TransferCompressTest : public testing::LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        store = std::make_unique<MachineStore>(paths);
        MachineConfig c = config("Work Mac");
        machine = std::make_shared<Machine>(makeBundle(c), c);
        std::ofstream disk(machine->folder() / "disk.asif", std::ios::binary);
        disk << std::string(1 << 20, 'x');
        disk.seekp((64 << 20) - 1);
        disk << 'y';
        disk.close();
        store->add({machine});
        destination = folder() / "Work Mac.briselvm";
    }
    // Runs the task to its end; the error text, or "" for success.
    std::string run(dispatch::Task<void> task) {
        std::optional<std::string> outcome;
        dispatch::spawn(dispatch::main(), std::move(task), [&](dispatch::Result<void> result) {
            if (!result.error()) {
                outcome = "";
                return;
            }
            try {
                std::rethrow_exception(result.error());
            } catch (const dispatch::Cancelled&) {
                outcome = "cancelled";
            } catch (const std::exception& error) {
                outcome = error.what();
            }
        });
        for (int i = 0; i < 5000 && !outcome; ++i) {
            if (!dispatch::drainMain()) ::usleep(2000);
        }
        EXPECT_TRUE(outcome);
        return outcome.value_or("never ended");
    }
    void expectReleased() {
        EXPECT_EQ(machine->compressions(), 0);
        EXPECT_FALSE(store->importing());
        EXPECT_FALSE(fs::exists(destination.string() + ".part"));
    }
    std::unique_ptr<MachineStore> store;
    std::shared_ptr<Machine> machine;
    fs::path destination;
};

TEST_F(TransferCompressTest, AStoppedMachineIsCompressedAndLogged) {
    EXPECT_EQ(run(MachineTransfer::compress(machine, destination, *store)), "");
    expectReleased();
    ASSERT_TRUE(fs::exists(destination));
    EXPECT_LT(fs::file_size(destination), 8u << 20) << "the sparse disk's zeros shrink";
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().rfind("Compressed \u201cWork Mac\u201d for transfer: ", 0), 0u) << log.back();
    // What was written opens again with the machine's files.
    fs::path out = folder() / "out";
    MachineTransfer::extractArchive(destination, out, {"disk.asif", "base.json", "config.json"}, {}, {});
    EXPECT_EQ(fs::file_size(out / "disk.asif"), 64u << 20);
    EXPECT_TRUE(fs::exists(out / "config.json"));
}

TEST_F(TransferCompressTest, RefusalsNameTheMachineAndReleaseEverything) {
    machine->setStatus(MachineStatus::running);
    EXPECT_EQ(run(MachineTransfer::compress(machine, destination, *store)),
              "Shut down \u201cWork Mac\u201d to compress it for transfer.");
    expectReleased();
    machine->setStatus(MachineStatus::stopped);
    MachineConfig installing = machine->config();
    installing.installation = MachineInstallation{"download:ubuntu"};
    machine->setConfig(installing);
    const std::string still = "\u201cWork Mac\u201d is still installing its system. Compress it once it's installed.";
    EXPECT_EQ(run(MachineTransfer::compress(machine, destination, *store)), still);
    EXPECT_EQ(run(MachineTransfer::shutDownAndCompress(machine, destination, *store)), still);
    expectReleased();
    EXPECT_FALSE(fs::exists(destination));
}

TEST_F(TransferCompressTest, ACancelledCompressionKeepsThePreviousFile) {
    {
        std::ofstream(destination) << "the earlier transfer file";
    }
    auto token = store->observe([this](MachineStore::Property property) {
        if (property == MachineStore::Property::importing && store->importing()) store->importing()->cancellation->cancel();
    });
    EXPECT_EQ(run(MachineTransfer::compress(machine, destination, *store)), "cancelled");
    expectReleased();
    EXPECT_EQ(readFile(destination), "the earlier transfer file");
}

}  // namespace
}  // namespace brisel
