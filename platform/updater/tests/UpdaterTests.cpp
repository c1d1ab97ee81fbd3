#include "platform/updater/BundleInstaller.h"
#include "platform/updater/UpdateFeed.h"

#include "foundation/tests/FuzzReplay.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace updater {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> readBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

int shell(const std::string& command) { return std::system(command.c_str()); }

// A key pair and signatures made by the openssl command, as the release build would.
class Signer {
public:
    explicit Signer(fs::path folder) : m_folder(std::move(folder)) {
        fs::create_directories(m_folder);
        EXPECT_EQ(shell("openssl genpkey -algorithm ed25519 -out '" + key() + "' 2>/dev/null"), 0);
        EXPECT_EQ(shell("openssl pkey -in '" + key() + "' -pubout -outform DER -out '" + (m_folder / "pub.der").string() + "'"), 0);
        auto der = readBytes(m_folder / "pub.der");
        publicKey.assign(der.end() - 32, der.end());
    }
    std::vector<uint8_t> sign(const fs::path& file) {
        fs::path signature = m_folder / "signature";
        EXPECT_EQ(shell("openssl pkeyutl -sign -rawin -inkey '" + key() + "' -in '" + file.string() + "' -out '" +
                        signature.string() + "'"),
                  0);
        return readBytes(signature);
    }
    std::vector<uint8_t> publicKey;

private:
    std::string key() const { return (m_folder / "key.pem").string(); }
    fs::path m_folder;
};

// Writes a tar archive with the given (name, kind, content or link target) entries.
std::vector<uint8_t> tarOf(const std::vector<std::tuple<std::string, mode_t, std::string>>& entries) {
    std::vector<uint8_t> out(1 << 20);
    size_t used = 0;
    archive* writer = archive_write_new();
    archive_write_set_format_pax_restricted(writer);
    archive_write_open_memory(writer, out.data(), out.size(), &used);
    for (const auto& [name, type, content] : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_filetype(entry, type);
        archive_entry_set_perm(entry, 0755);
        if (type == AE_IFLNK) archive_entry_set_symlink(entry, content.c_str());
        if (type == AE_IFREG) archive_entry_set_size(entry, la_int64_t(content.size()));
        archive_write_header(writer, entry);
        if (type == AE_IFREG) archive_write_data(writer, content.data(), content.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    out.resize(used);
    return out;
}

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
