#include "hypervisor/platform/TPMCRB.h"

#include "hypervisor/device/StateRecord.h"
#include "hypervisor/platform/TPMLibrary.h"
#include "TestFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace korvane;

namespace {

constexpr uint64_t base = 0x9030000;
using Bytes = std::vector<uint8_t>;

// Drives the CRB as a guest driver would: locality, command-ready, buffer, START, poll.
struct Driver {
    TPMCRB& tpm;

    Bytes send(const Bytes& command) {
        tpm.write(0x08, 4, 1);  // request locality
        tpm.write(0x40, 4, 1);  // cmdReady
        for (size_t i = 0; i < command.size(); ++i) tpm.write(0x80 + i, 1, command[i]);
        tpm.write(0x4C, 4, 1);
        tpm.drain();
        EXPECT_EQ(tpm.read(0x4C, 4), 0u);
        Bytes header(10);
        for (size_t i = 0; i < 10; ++i) header[i] = uint8_t(tpm.read(0x80 + i, 1));
        uint32_t size = uint32_t(header[2]) << 24 | header[3] << 16 | header[4] << 8 | header[5];
        Bytes response;
        for (uint32_t i = 0; i < size && i < TPMCRB::bufferSize; i += 4) {
            uint32_t word = uint32_t(tpm.read(0x80 + i, 4));
            for (int k = 0; k < 4 && i + k < size; ++k) response.push_back(uint8_t(word >> (8 * k)));
        }
        tpm.write(0x40, 4, 2);  // goIdle
        return response;
    }
};

uint32_t responseCode(const Bytes& response) {
    return uint32_t(response[6]) << 24 | response[7] << 16 | response[8] << 8 | response[9];
}

Bytes getRandom(uint16_t count) {
    return {0x80, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x01, 0x7B, uint8_t(count >> 8), uint8_t(count)};
}

// TPM2_HierarchyChangeAuth on the owner hierarchy with a password session.
Bytes changeOwnerAuth(const std::string& oldPassword, const std::string& newPassword) {
    Bytes body{0x40, 0x00, 0x00, 0x01};  // TPM_RH_OWNER
    Bytes session{0x40, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, uint8_t(oldPassword.size())};
    session.insert(session.end(), oldPassword.begin(), oldPassword.end());
    body.insert(body.end(), {0, 0, 0, uint8_t(session.size())});
    body.insert(body.end(), session.begin(), session.end());
    body.insert(body.end(), {0x00, uint8_t(newPassword.size())});
    body.insert(body.end(), newPassword.begin(), newPassword.end());
    Bytes command{0x80, 0x02, 0, 0, 0, 0, 0x00, 0x00, 0x01, 0x29};
    command.insert(command.end(), body.begin(), body.end());
    command[5] = uint8_t(command.size());
    return command;
}

}  // namespace

TEST(TPMCRB, RegistersAfterCreation) {
    testfiles::TemporaryFolder folder;
    TPMCRB tpm(base, (folder / "tpm.state").string(), TPMCRB::Startup::send);
    const struct { uint64_t offset; int width; uint64_t value; } cases[] = {
        {0x00, 4, 0x81}, {0x44, 4, 2}, {0x4C, 4, 0}, {0x58, 4, 0xF80}, {0x64, 4, 0xF80}, {0x5C, 4, 0x9030080},
        {0x60, 4, 0}, {0x68, 8, 0x9030080}, {0x30, 4, 0x00025811}, {0x34, 4, 0x00011014}, {0x31, 1, 0x58},
        {0x32, 2, 0x0002}, {0x30, 8, 0x0001101400025811}, {0x32, 8, 0}, {0x10, 4, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(tpm.read(c.offset, c.width), c.value) << std::hex << c.offset;
    tpm.write(0x08, 4, 1);
    EXPECT_EQ(tpm.read(0x00, 4), 0x83u);
    EXPECT_EQ(tpm.read(0x0C, 4), 1u);
    tpm.write(0x08, 4, 2);
    EXPECT_EQ(tpm.read(0x00, 4), 0x81u);
    tpm.write(0x48, 4, 1);
    EXPECT_EQ(tpm.read(0x48, 4), 1u);
    tpm.write(0xFFE, 4, 0xAABBCCDD);  // the buffer ends at 0xFFF: the rest is dropped
    EXPECT_EQ(tpm.read(0xFFE, 4), 0xCCDDu);
    tpm.shutdown();
}

TEST(TPMCRB, StartWhileIdleDoesNothing) {
    testfiles::TemporaryFolder folder;
    TPMCRB tpm(base, (folder / "tpm.state").string(), TPMCRB::Startup::send);
    Bytes command = getRandom(8);
    for (size_t i = 0; i < command.size(); ++i) tpm.write(0x80 + i, 1, command[i]);
    tpm.write(0x4C, 4, 1);
    tpm.drain();
    EXPECT_EQ(tpm.read(0x4C, 4), 0u);
    EXPECT_EQ(tpm.read(0x80, 4), 0x00000180u);  // the command, untouched
    tpm.shutdown();
}

TEST(TPMCRB, AnswersGetRandomAndOddSizes) {
    testfiles::TemporaryFolder folder;
    TPMCRB tpm(base, (folder / "tpm.state").string(), TPMCRB::Startup::send);
    Driver driver{tpm};
    Bytes response = driver.send(getRandom(8));
    ASSERT_EQ(response.size(), 20u);
    EXPECT_EQ(responseCode(response), 0u);
    EXPECT_EQ(response[10] << 8 | response[11], 8);
    Bytes second = driver.send(getRandom(8));
    EXPECT_NE(Bytes(response.begin() + 12, response.end()), Bytes(second.begin() + 12, second.end()));

    // Size fields of 4 and 5000 are taken as 10 and 3968 bytes; the TPM still answers with an error.
    for (uint32_t size : {4u, 5000u}) {
        Bytes command = getRandom(8);
        command[2] = uint8_t(size >> 24);
        command[3] = uint8_t(size >> 16);
        command[4] = uint8_t(size >> 8);
        command[5] = uint8_t(size);
        Bytes answer = driver.send(command);
        ASSERT_GE(answer.size(), 10u) << size;
        EXPECT_NE(responseCode(answer), 0u) << size;
    }
    tpm.shutdown();
}

TEST(TPMCRB, StateFileIsPrivateAndSurvivesARestart) {
    testfiles::TemporaryFolder folder;
    auto path = (folder / "tpm.state").string();
    {
        TPMCRB tpm(base, path, TPMCRB::Startup::send);
        Driver driver{tpm};
        EXPECT_EQ(responseCode(driver.send(changeOwnerAuth("", "abcd"))), 0u);
        tpm.shutdown();
    }
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_GT(status.st_size, 0);
    {
        TPMCRB tpm(base, path, TPMCRB::Startup::send);
        Driver driver{tpm};
        EXPECT_NE(responseCode(driver.send(changeOwnerAuth("", "efgh"))), 0u);  // the old password is gone
        EXPECT_EQ(responseCode(driver.send(changeOwnerAuth("abcd", ""))), 0u);
        tpm.shutdown();
    }
}

TEST(TPMCRB, SaveWaitsForTheRunningCommandAndRestoreResumes) {
    testfiles::TemporaryFolder folder;
    auto path = (folder / "tpm.state").string();
    TPMCRB tpm(base, path, TPMCRB::Startup::send);
    tpm.write(0x08, 4, 1);
    tpm.write(0x40, 4, 1);
    Bytes command = getRandom(16);
    for (size_t i = 0; i < command.size(); ++i) tpm.write(0x80 + i, 1, command[i]);
    tpm.write(0x4C, 4, 1);
    Bytes saved = tpm.saveState();
    StateRecord record = StateRecord::decode(saved, "TPM");
    Bytes buffer = record.getByteArray("buffer");
    ASSERT_EQ(buffer.size(), TPMCRB::bufferSize);
    EXPECT_EQ(buffer[5], 10 + 2 + 16);  // the response's size, not the command's
    EXPECT_TRUE(record.getBool("localityAssigned"));
    EXPECT_FALSE(record.getBool("idle"));
    EXPECT_FALSE(record.getData("volatile").empty());

    tpm.write(0x08, 4, 2);
    tpm.write(0x80, 4, 0);
    tpm.restoreState(saved);
    EXPECT_EQ(tpm.read(0x00, 4), 0x83u);
    EXPECT_EQ(tpm.read(0x44, 4), 0u);
    EXPECT_EQ(tpm.read(0x85, 1), 10u + 2 + 16);
    Driver driver{tpm};
    EXPECT_EQ(responseCode(driver.send(getRandom(4))), 0u);  // started without a new TPM2_Startup
    tpm.shutdown();
    EXPECT_FALSE(TPMLibrary::running());
}

TEST(TPMCRB, FailureTextNamesTheFunction) {
    TPMLibrary::Failure failure("TPMLIB_MainInit", 9);
    EXPECT_STREQ(failure.what(), "The TPM failed: TPMLIB_MainInit returned 9.");
}
