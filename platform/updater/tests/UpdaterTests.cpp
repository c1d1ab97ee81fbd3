#include "platform/updater/BundleInstaller.h"
#include "platform/updater/UpdateFeed.h"

#include "foundation/tests/FuzzReplay.h"
#include "platform/updater/tests/UpdateFixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace updater {
namespace {

namespace fs = std::filesystem;
using fixtures::Signer;
using fixtures::readBytes;
using fixtures::tarOf;

int shell(const std::string& command) { return std::system(command.c_str()); }

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root = fs::path(::testing::TempDir()) / "updater" / info->name();
        fs::remove_all(root);
        bundle = root / "Applications" / "Brisel.app";
        fs::create_directories(bundle / "Contents" / "MacOS");
        std::ofstream(bundle / "Contents" / "MacOS" / "Brisel") << "old";
    }
    std::string current() {
        std::ifstream in(bundle / "Contents" / "MacOS" / "Brisel");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    fs::path root, bundle;
};

TEST_F(UpdaterTest, FeedItemsAndTheNewestOne) {
    std::string signature(88, 'A');
    signature.replace(86, 2, "==");
    std::string feed = "<?xml version=\"1.0\"?><updates>"
                       "<update><version>1.4</version><build>140</build><minimumSystem>12</minimumSystem>"
                       "<information>https://example.com/changelog</information>"
                       "<archive url=\"https://example.com/140.zip\" length=\"100\" signature=\"" + signature + "\"/></update>"
                       "<update><version>1.5</version><build>150</build>"
                       "<archive url=\"https://example.com/150.zip\" length=\"100\" signature=\"" + signature + "\"/></update>"
                       "<update><version>9</version><build>900</build>"
                       "<archive url=\"https://example.com/unsigned.zip\" length=\"100\"/></update>"
                       "<update><version>8</version><build>-1</build>"
                       "<archive url=\"https://example.com/x.zip\" length=\"100\" signature=\"" + signature + "\"/></update>"
                       "</updates>";
    auto items = parseFeed(feed);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].minimumSystem, "12");
    EXPECT_EQ(items[0].signature.size(), 64u);
    EXPECT_EQ(newestUpdate(items, 100)->build, 150);
    EXPECT_EQ(newestUpdate(items, 145)->version, "1.5");
    EXPECT_FALSE(newestUpdate(items, 150));  // not newer
    EXPECT_THROW(parseFeed("<nope/>"), std::runtime_error);
    EXPECT_THROW(parseFeed("not xml"), std::runtime_error);
    // External entities are never loaded.
    auto hostile = parseFeed("<?xml version=\"1.0\"?><!DOCTYPE updates [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
                             "<updates><update><version>a&x;</version><build>2</build><archive url=\"u\" length=\"1\" "
                             "signature=\"" + signature + "\"/></update></updates>");
    for (const auto& item : hostile) EXPECT_EQ(item.version.find("root:"), std::string::npos);
}

TEST_F(UpdaterTest, ASignedArchiveIsVerifiedUnpackedAndSwapped) {
    Signer signer(root / "keys");
    fs::path source = root / "release" / "Brisel.app";
    fs::create_directories(source / "Contents" / "MacOS");
    std::ofstream(source / "Contents" / "MacOS" / "Brisel") << "new";
    fs::create_symlink("MacOS/Brisel", source / "Contents" / "current");
    fs::path zip = root / "release.zip";
    ASSERT_EQ(shell("cd '" + (root / "release").string() + "' && bsdtar -a -cf '" + zip.string() + "' Brisel.app"), 0);
    auto archive = readBytes(zip);
    auto signature = signer.sign(zip);
    ASSERT_EQ(signature.size(), 64u);
    EXPECT_TRUE(signatureIsValid(archive, signature, signer.publicKey));

    installUpdate(archive, signature, signer.publicKey, bundle);
    EXPECT_EQ(current(), "new");
    EXPECT_TRUE(fs::is_symlink(bundle / "Contents" / "current"));
    EXPECT_FALSE(fs::exists(root / "Applications" / "Brisel.app.new"));
}

TEST_F(UpdaterTest, BadUpdatesLeaveTheBundleAlone) {
    Signer signer(root / "keys");
    auto sign = [&](const std::vector<uint8_t>& bytes) {
        fs::path file = root / "payload";
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return signer.sign(file);
    };
    auto good = tarOf({{"Brisel.app/", AE_IFDIR, ""}, {"Brisel.app/Contents/MacOS/Brisel", AE_IFREG, "new"}});
    auto badSignature = sign(good);
    badSignature[10] ^= 1;
    auto truncated = std::vector<uint8_t>(good.begin(), good.begin() + 700);
    const struct {
        const char* name;
        std::vector<uint8_t> archive;
        std::vector<uint8_t> signature;
    } cases[] = {
        {"bad signature", good, badSignature},
        {"unsigned", good, {}},
        {"dot dot", tarOf({{"Brisel.app/../../evil", AE_IFREG, "x"}}), {}},
        {"absolute", tarOf({{"/tmp/evil", AE_IFREG, "x"}}), {}},
        {"link out", tarOf({{"Brisel.app/Contents/l", AE_IFLNK, "../../.."}}), {}},
        {"two apps", tarOf({{"Brisel.app/a", AE_IFREG, "x"}, {"Other.app/b", AE_IFREG, "y"}}), {}},
        {"truncated", truncated, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto signature = c.signature.empty() && std::string(c.name) != "unsigned" ? sign(c.archive) : c.signature;
        EXPECT_THROW(installUpdate(c.archive, signature, signer.publicKey, bundle), UpdateError);
        EXPECT_EQ(current(), "old");
        EXPECT_FALSE(fs::exists(root / "Applications" / "Brisel.app.new"));
        EXPECT_FALSE(fs::exists(root / "evil"));
    }
}

TEST(UpdaterFuzzInputs, Replay) {
    brisel::testing::replayFuzzInputs(BRISEL_UPDATER_FUZZ_INPUTS, {{"update-feed", fuzzFeed}, {"update-archive", fuzzArchive}});
}

}  // namespace
}  // namespace updater
