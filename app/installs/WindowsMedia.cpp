#include "app/installs/WindowsMedia.h"

#include "app/installs/InstallError.h"
#include "foundation/Pattern.h"
#include "app/installs/ReleaseChecksums.h"
#include "app/installs/ReleaseText.h"
#include "foundation/PrivateFolder.h"
#include "foundation/UUID.h"
#include "platform/http/Client.h"
#include "platform/tools/FAT32Image.h"
#include "platform/tools/Tools.h"
#include "shared/model/DecodingError.h"

#include <archive.h>
#include <archive_entry.h>
#include <wimlib.h>

#include <fstream>
#include <iterator>
#include <mutex>

namespace brisel::WindowsMedia {

namespace fs = std::filesystem;

namespace {

std::mutex hostMutex;
std::string& hostStorage() {
    static std::string host = "https://go.microsoft.com";
    return host;
}

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::vector<std::string> splitDropEmpty(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

void check(int code) {
    if (code == 0) return;
    const char* text = wimlib_get_error_string(static_cast<wimlib_error_code>(code));
    throw BriselError(std::string("the Windows download couldn't be prepared (") +
                      (text ? text : "error " + std::to_string(code)) + ")");
}

// A folder in the private scratch folder, removed with the object.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& prefix) {
        m_path = scratchFolder() / (prefix + UUID::random().string());
        fs::create_directories(m_path);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

struct ProgressBox {
    std::function<void(double)> report;
};

enum wimlib_progress_status writeProgress(enum wimlib_progress_msg message, union wimlib_progress_info* info, void* context) {
    if (message == WIMLIB_PROGRESS_MSG_WRITE_STREAMS && info && context && info->write_streams.total_bytes != 0) {
        auto* box = static_cast<ProgressBox*>(context);
        if (box->report)
            box->report(static_cast<double>(info->write_streams.completed_bytes) /
                        static_cast<double>(info->write_streams.total_bytes));
    }
    return WIMLIB_PROGRESS_STATUS_CONTINUE;
}

void exportImages(const ExportList& list, WIMStruct* source, const fs::path& destination, int compression,
                  const std::function<void(double)>& progress) {
    WIMStruct* created = nullptr;
    check(wimlib_create_new_wim(static_cast<wimlib_compression_type>(compression), &created));
    for (const auto& [index, bootable] : list) {
        int code = wimlib_export_image(source, index, created, nullptr, nullptr, bootable ? WIMLIB_EXPORT_FLAG_BOOT : 0);
        if (code != 0) {
            wimlib_free(created);
            check(code);
        }
    }
    ProgressBox box{progress};
    wimlib_register_progress_function(created, writeProgress, &box);
    int code = wimlib_write(created, destination.c_str(), WIMLIB_ALL_IMAGES, 0, 0);
    wimlib_free(created);
    check(code);
}

std::optional<int> imageIndex(WIMStruct* wim, const std::string& edition) {
    wimlib_wim_info info{};
    if (wimlib_get_wim_info(wim, &info) != 0) return std::nullopt;
    for (int index = 1; index <= std::max<int>(1, static_cast<int>(info.image_count)); ++index) {
        const char* value = wimlib_get_image_property(wim, index, "WINDOWS/EDITIONID");
        if (value && edition == value) return index;
    }
    return std::nullopt;
}

void initialiseLibrary() {
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] { result = wimlib_global_init(0); });
    check(result);
}

}  // namespace

std::string Download::build() const {
    auto pieces = splitDropEmpty(fileName, '.');
    if (pieces.empty()) return {};
    if (pieces.size() == 1) return pieces[0];
    return pieces[0] + "." + pieces[1];
}

std::string catalogURL() {
    std::lock_guard lock(hostMutex);
    return hostStorage() + "/fwlink/?LinkId=2156292";
}

void setCatalogHost(std::string host) {
    std::lock_guard lock(hostMutex);
    hostStorage() = std::move(host);
}

std::string elementText(std::string_view name, std::string_view text) {
    const std::string open = "<" + std::string(name) + ">";
    const std::string close = "</" + std::string(name) + ">";
    size_t start = text.find(open);
    if (start == std::string_view::npos) return {};
    start += open.size();
    size_t end = text.find(close, start);
    if (end == std::string_view::npos) return {};
    return std::string(text.substr(start, end - start));
}

std::vector<Download> parseCatalog(std::string_view text) {
    static const Pattern file(R"(<File id="[^"]*">(.*?)<\/File>)", Pattern::dotAll);
    std::vector<Download> entries;
    for (const auto& groups : file.searchAll(text)) {
        if (groups.size() < 2 || !groups[1]) continue;
        const std::string& body = *groups[1];
        if (lower(elementText("Architecture", body)) != "arm64") continue;
        if (elementText("Edition", body) != "Professional") continue;
        std::string name = elementText("FileName", body);
        if (name.find("CLIENTCONSUMER") == std::string::npos) continue;
        std::string url = elementText("FilePath", body);
        if (url.empty() || url.find("://") == std::string::npos) continue;
        auto size = parseInteger(elementText("Size", body));
        if (!size) continue;
        entries.push_back(Download{name, url, elementText("Sha1", body), *size, lower(elementText("LanguageCode", body))});
    }
    return entries;
}

std::optional<std::string> catalogLanguage(const std::string& wanted, const std::vector<Download>& entries) {
    for (const auto& entry : entries)
        if (entry.language == wanted) return wanted;
    auto pieces = splitDropEmpty(wanted, '-');
    if (pieces.empty()) return std::nullopt;
    if (pieces[0] == "en") {
        static const char* british[] = {"gb", "ie", "au", "nz", "za", "in", "sg", "hk"};
        for (size_t i = 1; i < pieces.size(); ++i)
            for (const char* region : british)
                if (pieces[i] == region) return "en-gb";
        return "en-us";
    }
    for (const auto& entry : entries)
        if (entry.language.starts_with(pieces[0] + "-")) return entry.language;
    return std::nullopt;
}

std::optional<Download> choose(const std::vector<std::string>& languages, const std::vector<Download>& entries) {
    std::vector<std::string> wanted;
    for (const auto& language : languages) wanted.push_back(lower(language));
    wanted.push_back("en-us");
    for (const auto& tag : wanted) {
        auto language = catalogLanguage(tag, entries);
        if (!language) continue;
        for (const auto& entry : entries)
            if (entry.language == *language) return entry;
    }
    return std::nullopt;
}

void unpack(const fs::path& archivePath, const fs::path& folder) {
    archive* reader = archive_read_new();
    archive_read_support_format_all(reader);
    archive_read_support_filter_all(reader);
    bool failed = archive_read_open_filename(reader, archivePath.c_str(), 1 << 16) != ARCHIVE_OK;
    archive_entry* entry = nullptr;
    while (!failed) {
        int status = archive_read_next_header(reader, &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            failed = true;
            break;
        }
        std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        for (char& c : name)
            if (c == '\\') c = '/';
        fs::path relative(name);
        bool unsafe = name.empty() || relative.is_absolute();
        for (const auto& part : relative)
            if (part == "..") unsafe = true;
        const mode_t type = archive_entry_filetype(entry);
        if (unsafe || (type != AE_IFREG && type != AE_IFDIR)) {
            failed = true;  // an archive that reaches outside its folder or makes links is refused
            break;
        }
        fs::path target = folder / relative.lexically_normal();
        if (type == AE_IFDIR) {
            fs::create_directories(target);
            continue;
        }
        fs::create_directories(target.parent_path());
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        char buffer[65536];
        la_ssize_t count;
        while ((count = archive_read_data(reader, buffer, sizeof buffer)) > 0) out.write(buffer, count);
        if (count < 0 || !out) failed = true;
    }
    archive_read_free(reader);
    if (failed) throw BriselError("tar failed");
}

dispatch::Task<Download> newestDownload(std::vector<std::string> languages, http::Client* client) {
    http::Client& http = client ? *client : http::Client::shared();
    http::Request request;
    request.url = catalogURL();
    http::Fetched fetched = co_await http.fetch(request, 256u << 20);
    // An error page is no catalogue: say that the download failed rather than that it didn't unpack.
    if (fetched.response.status < 200 || fetched.response.status > 299)
        throw InstallError::downloadFailed(fetched.response.status);
    ScratchFolder folder("Brisel-catalog-");
    const fs::path archive = folder.path() / "catalog.cab";
    {
        std::ofstream out(archive, std::ios::binary);
        out << fetched.body;
    }
    fs::create_directories(folder.path() / "unpacked");
    unpack(archive, folder.path() / "unpacked");
    std::ifstream in(folder.path() / "unpacked" / "products.xml", std::ios::binary);
    if (!in) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "products.xml");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto chosen = choose(languages, parseCatalog(decodeUTF8(text)));
    if (!chosen) throw BriselError("Microsoft's catalog has no Windows 11 for Arm");
    co_return *chosen;
}

void verifySHA1(const fs::path& file, const std::string& expected) {
    if (expected.empty() || lower(fileSHA1(file)) != lower(expected))
        throw BriselError("the Windows download is damaged, and it will download again");
}

void makeInstaller(const fs::path& esd, const fs::path& work, const fs::path& output, bool removingESD,
                   const std::function<void(double)>& progress) {
    auto report = [&](double fraction) {
        if (progress) progress(fraction);
    };
    const fs::path media = work / "media";
    const fs::path installWIM = work / "install.wim";
    std::error_code ignored;
    fs::remove_all(media, ignored);
    fs::create_directories(media);
    struct Cleanup {
        fs::path media;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(media, ignored);
        }
    } cleanup{media};

    initialiseLibrary();
    WIMStruct* source = nullptr;
    check(wimlib_open_wim(esd.c_str(), 0, &source));
    struct Source {
        WIMStruct*& wim;
        ~Source() {
            if (wim) wimlib_free(wim);
        }
    } closeSource{source};
    check(wimlib_extract_image(source, 1, media.c_str(), 0));
    report(0.1);
    fs::create_directories(media / "sources");
    exportImages({{2, false}, {3, true}}, source, media / "sources" / "boot.wim", WIMLIB_COMPRESSION_TYPE_LZX, {});
    report(0.2);
    auto pro = imageIndex(source, "Professional");
    if (!pro) throw BriselError("the Windows download has no Pro edition");
    exportImages({{*pro, false}}, source, installWIM, WIMLIB_COMPRESSION_TYPE_XPRESS,
                 [&](double f) { report(0.2 + 0.6 * f); });
    wimlib_free(source);
    source = nullptr;
    if (removingESD) fs::remove(esd, ignored);
    try {
        WIMStruct* install = nullptr;
        check(wimlib_open_wim(installWIM.c_str(), 0, &install));
        int code = wimlib_split(install, (media / "sources" / "install.swm").c_str(), partSize, 0);
        wimlib_free(install);
        check(code);
        fs::remove(installWIM, ignored);
        report(0.85);
        fs::path cdr = output;
        cdr.replace_extension(".cdr");
        fs::remove(cdr, ignored);
        tools::makeFAT32Image(cdr, media, "WIN11");
        report(1);
    } catch (...) {
        fs::remove(installWIM, ignored);
        throw;
    }
}

std::optional<std::string> canonicalLanguage(std::string_view tag) {
    auto pieces = splitDropEmpty(tag, '-');
    if (pieces.empty() || pieces.size() > 3) return std::nullopt;
    auto letters = [](const std::string& s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
    };
    auto digits = [](const std::string& s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    };
    if (!letters(pieces[0]) || pieces[0].size() < 2 || pieces[0].size() > 3) return std::nullopt;
    std::string result = lower(pieces[0]);
    for (size_t i = 1; i < pieces.size(); ++i) {
        std::string piece = pieces[i];
        if (piece.size() == 4 && letters(piece) && i == 1 && pieces.size() >= 2) {
            piece = lower(piece);
            piece[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(piece[0])));
        } else if (piece.size() == 2 && letters(piece)) {
            for (char& c : piece) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        } else if (!(piece.size() == 3 && digits(piece))) {
            return std::nullopt;
        }
        result += "-" + piece;
    }
    return result;
}

std::optional<std::string> defaultLanguage(const fs::path& file) {
    if (wimlib_global_init(0) != 0) return std::nullopt;
    WIMStruct* wim = nullptr;
    if (wimlib_open_wim(file.c_str(), 0, &wim) != 0) return std::nullopt;
    std::optional<std::string> answer;
    wimlib_wim_info info{};
    if (wimlib_get_wim_info(wim, &info) == 0) {
        std::vector<int> candidates;
        if (auto pro = imageIndex(wim, "Professional")) candidates.push_back(*pro);
        else
            for (int index = 1; index <= std::max<int>(1, static_cast<int>(info.image_count)); ++index) candidates.push_back(index);
        for (int index : candidates) {
            const char* value = wimlib_get_image_property(wim, index, "WINDOWS/LANGUAGES/DEFAULT");
            if (!value) continue;
            if ((answer = canonicalLanguage(value))) break;
        }
    }
    wimlib_free(wim);
    return answer;
}

std::optional<std::string> defaultLanguageOfISO(const fs::path& iso) {
    try {
        ScratchFolder folder("Brisel-ISO-");
        for (const char* name : {"sources/install.wim", "sources/install.esd"}) {
            // UDF only: an ISO 9660 view of the same disc could hide other files under these names.
            auto outcome = tools::run("7zz", {"e", "-t" "Udf", "-y", "-o" + folder.path().string(), iso.string(), name});
            fs::path extracted = folder.path() / fs::path(name).filename();
            if (outcome.status.succeeded() && fs::exists(extracted)) return defaultLanguage(extracted);
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace brisel::WindowsMedia
