#include "app/installs/DownloadSizes.h"

#include "app/installs/OSImages.h"
#include "foundation/Pattern.h"
#include "platform/http/Client.h"

#include <cctype>

namespace brisel {

using namespace std::chrono_literals;

int64_t expectedSize(Download download, int64_t hostMacOSMajor) {
    if (auto release = OSImages::macOSRelease(download)) return release->size;
    switch (download) {
    case Download::ubuntuServer: return 3'100'000'000;
    case Download::ubuntu:
    case Download::ubuntu2404: return 4'200'000'000;
    case Download::fedora:
    case Download::fedora43: return 1'300'000'000;
    case Download::centOS: return 1'100'000'000;
    case Download::popOS: return 2'900'000'000;
    case Download::kali: return 4'000'000'000;
    case Download::briselOS: return 750'000'000;
    case Download::omarchy: return 6'100'000'000;
    case Download::windows: return 4'600'000'000;
    case Download::agentOS: return 34'449'248;
    default: return hostMacOSMajor >= 27 ? 27'000'000'000 : 20'000'000'000;
    }
}

dispatch::Task<std::optional<int64_t>> remoteSize(std::string url, http::Client* client) {
    http::Request request;
    request.url = std::move(url);
    request.method = "HEAD";
    request.idleTimeout = 15s;
    http::Client& http = client ? *client : http::Client::shared();
    std::optional<int64_t> size;
    try {
        http::Fetched answer = co_await http.fetch(std::move(request), 0);
        if (answer.response.status == 200 && answer.response.expectedContentLength >= 1)
            size = answer.response.expectedContentLength;
    } catch (...) {
        // Any failure leaves the size unknown; callers fall back on the expected size.
    }
    co_return size;
}

std::pair<std::string, std::string> windowsVersion(std::string_view fileName) {
    static const Pattern release(R"(Win(\d+)_(\d\d[Hh]\d))");
    if (auto groups = release.search(fileName); groups && (*groups)[1] && (*groups)[2]) {
        std::string code = *(*groups)[2];
        for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return {*(*groups)[1], code};
    }
    return {"11", "Arm64"};
}

}  // namespace brisel
