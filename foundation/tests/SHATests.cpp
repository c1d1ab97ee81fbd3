#include "foundation/SHA.h"

#include "foundation/FoundationError.h"
#include "foundation/Hex.h"
#include "foundation/tests/TestSupport.h"

#include <random>

namespace brisel {
namespace {

TEST(SHA, KnownDigests) {
    const struct {
        SHAAlgorithm algorithm;
        std::string input, hex;
    } cases[] = {
        {SHAAlgorithm::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {SHAAlgorithm::sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {SHAAlgorithm::sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {SHAAlgorithm::sha512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(shaHex(c.algorithm, c.input), c.hex);
        EXPECT_EQ(shaDigest(c.algorithm, c.input).size(), SHAHasher::digestSize(c.algorithm));
        EXPECT_EQ(parseHex(c.hex), shaDigest(c.algorithm, c.input));
    }
}

TEST(SHA, StreamingMatchesOneShotAndCannotBeReused) {
    std::string data(100000, '\0');
    std::mt19937 random(3);
    for (auto& c : data) c = char(random());
    SHAHasher hasher(SHAAlgorithm::sha256);
    for (size_t at = 0; at < data.size(); at += 997) hasher.update(std::string_view(data).substr(at, 997));
    EXPECT_EQ(hasher.finish(), shaDigest(SHAAlgorithm::sha256, data));
    EXPECT_THROW(hasher.update("more"), FoundationError);
    EXPECT_THROW(hasher.finish(), FoundationError);
}

TEST(SHA, FileDigestsAgreeWithPython) {
    // Larger than the read buffer, so the file is hashed in several pieces.
    testing::TemporaryFolder folder;
    std::string data(3 * 1024 * 1024 + 5, '\0');
    std::mt19937 random(11);
    for (auto& c : data) c = char(random());
    const auto path = folder / "disk.img";
    testing::writeWhole(path, data);
    const std::string expected = testing::runPython(
        "import hashlib, sys\n"
        "data = sys.stdin.buffer.read()\n"
        "print(hashlib.sha1(data).hexdigest(), hashlib.sha256(data).hexdigest(), hashlib.sha512(data).hexdigest())\n",
        data);
    const std::string ours = hexString(shaDigestOfFile(SHAAlgorithm::sha1, path)) + " "
        + hexString(shaDigestOfFile(SHAAlgorithm::sha256, path)) + " "
        + hexString(shaDigestOfFile(SHAAlgorithm::sha512, path)) + "\n";
    EXPECT_EQ(ours, expected);
    EXPECT_THROW(shaDigestOfFile(SHAAlgorithm::sha256, folder / "missing"), FoundationError);
}

}
}
