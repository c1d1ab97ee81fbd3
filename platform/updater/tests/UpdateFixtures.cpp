#include "platform/updater/tests/UpdateFixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>

namespace updater::fixtures {

namespace fs = std::filesystem;

namespace {
int shell(const std::string& command) { return std::system(command.c_str()); }
}  // namespace

std::vector<uint8_t> readBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

Signer::Signer(fs::path folder) : m_folder(std::move(folder)) {
    fs::create_directories(m_folder);
    EXPECT_EQ(shell("openssl genpkey -algorithm ed25519 -out '" + key() + "' 2>/dev/null"), 0);
    EXPECT_EQ(shell("openssl pkey -in '" + key() + "' -pubout -outform DER -out '" + (m_folder / "pub.der").string() + "'"), 0);
    auto der = readBytes(m_folder / "pub.der");
    publicKey.assign(der.end() - 32, der.end());
}

std::vector<uint8_t> Signer::sign(const fs::path& file) {
    fs::path signature = m_folder / "signature";
    EXPECT_EQ(shell("openssl pkeyutl -sign -rawin -inkey '" + key() + "' -in '" + file.string() + "' -out '" +
                    signature.string() + "'"),
              0);
    return readBytes(signature);
}

std::string Signer::key() const { return (m_folder / "key.pem").string(); }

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

std::vector<uint8_t> appArchive(const std::string& body) {
    return tarOf({{"Brisel.app/", AE_IFDIR, ""},
                  {"Brisel.app/Contents/", AE_IFDIR, ""},
                  {"Brisel.app/Contents/MacOS/", AE_IFDIR, ""},
                  {"Brisel.app/Contents/MacOS/Brisel", AE_IFREG, "#!/bin/sh\n" + body + "\n"}});
}

std::string feedOf(const std::string& version, int64_t build, const std::string& url, size_t length,
                   const std::vector<uint8_t>& signature) {
    std::string encoded(4 * ((signature.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), signature.data(), int(signature.size()));
    encoded.resize(size_t(n));
    return "<updates><update><version>" + version + "</version><build>" + std::to_string(build) +
           "</build><archive url=\"" + url + "\" length=\"" + std::to_string(length) + "\" signature=\"" + encoded +
           "\"/></update></updates>";
}

}  // namespace updater::fixtures
