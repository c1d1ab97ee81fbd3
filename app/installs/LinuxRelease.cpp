#include "app/installs/LinuxRelease.h"

#include "foundation/Pattern.h"
#include "app/installs/ReleaseText.h"
#include "platform/http/Client.h"

#include <nlohmann/json.hpp>

#include <mutex>

namespace brisel {

using namespace std::chrono_literals;

namespace {

std::mutex hostsMutex;
ReleaseHosts& hostsStorage() {
    static ReleaseHosts hosts;
    return hosts;
}

std::string stripStars(std::string_view text) { return trimmed(text, "*"); }

bool isDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A plain GET with a 10 second limit: the body on status 200, else nothing.
dispatch::Task<std::optional<std::string>> fetchList(http::Client& client, std::string url) {
    if (!http::Client::isAllowed(url)) co_return std::nullopt;
    http::Request request;
    request.url = std::move(url);
    request.idleTimeout = 10s;
    request.resourceTimeout = 10s;
    std::optional<http::Fetched> fetched;
    try {
        fetched = co_await client.fetch(request);
    } catch (const dispatch::Cancelled&) {
        throw;
    } catch (...) {
        co_return std::nullopt;
    }
    if (fetched->response.status != 200) co_return std::nullopt;
    co_return decodeUTF8(fetched->body);
}

std::string newestOf(const std::vector<std::string>& candidates) {
    std::string newest = candidates.front();
    for (size_t i = 1; i < candidates.size(); ++i)
        if (isNewer(candidates[i], newest)) newest = candidates[i];
    return newest;
}

}  // namespace

const ReleaseHosts& ReleaseHosts::current() {
    std::lock_guard lock(hostsMutex);
    return hostsStorage();
}

void ReleaseHosts::set(ReleaseHosts hosts) {
    std::lock_guard lock(hostsMutex);
    hostsStorage() = std::move(hosts);
}

std::string lastPathComponent(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    while (url.size() > 1 && url.back() == '/') url.remove_suffix(1);
    size_t slash = url.rfind('/');
    return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

std::string withoutLastPathComponent(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    size_t slash = url.rfind('/');
    return std::string(slash == std::string_view::npos ? url : url.substr(0, slash + 1));
}

std::optional<LinuxEdition> LinuxRelease::edition() const {
    if (distribution != LinuxDistribution::ubuntu) return std::nullopt;
    return lastPathComponent(image).find("-live-server-") != std::string::npos ? LinuxEdition::terminal
                                                                               : LinuxEdition::desktop;
}

LinuxRelease LinuxRelease::ubuntu2404() {
    const std::string folder = ReleaseHosts::current().ubuntu + "/ubuntu/releases/24.04/release/";
    return {LinuxDistribution::ubuntu, "24.04.5 LTS", "24.04.5", folder + "ubuntu-24.04.5-desktop-arm64.iso",
            folder + "SHA256SUMS", 9'000'000'000};
}

LinuxRelease LinuxRelease::ubuntuServer() {
    const std::string folder = ReleaseHosts::current().ubuntu + "/ubuntu/releases/26.04.1/release/";
    return {LinuxDistribution::ubuntu, "26.04.1 LTS", "26.04.1", folder + "ubuntu-26.04.1-live-server-arm64.iso",
            folder + "SHA256SUMS", 4'000'000'000};
}

LinuxRelease LinuxRelease::fedora43() {
    const std::string folder = ReleaseHosts::current().fedora + "/pub/fedora/linux/releases/43/Everything/aarch64/iso/";
    return {LinuxDistribution::fedora, "43", "43-1.6", folder + "Fedora-Everything-netinst-aarch64-43-1.6.iso",
            folder + "Fedora-Everything-43-1.6-aarch64-CHECKSUM", 9'000'000'000};
}

std::optional<LinuxRelease::Build> LinuxRelease::Build::decode(std::string_view json) {
    auto value = nlohmann::json::parse(json, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    auto url = value.find("url");
    auto build = value.find("build");
    if (url == value.end() || build == value.end() || !url->is_string() || !build->is_string()) return std::nullopt;
    return Build{url->get<std::string>(), build->get<std::string>()};
}

std::optional<std::string> newestUbuntuBuild(std::string_view list, std::string_view series, std::string_view suffix) {
    std::vector<std::string> candidates;
    const std::string prefix = "ubuntu-" + std::string(series);
    for (const auto& line : lines(list)) {
        auto parts = fields(line);
        if (parts.size() != 2) continue;
        std::string name = stripStars(parts[1]);
        if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() < 7 + suffix.size()) continue;
        std::string candidate = name.substr(7, name.size() - 7 - suffix.size());
        if (!candidate.starts_with(series)) continue;
        std::string_view rest = std::string_view(candidate).substr(series.size());
        if (!rest.empty() && !(rest.size() >= 2 && rest[0] == '.' && isDigits(rest.substr(1)))) continue;
        candidates.push_back(candidate);
    }
    if (candidates.empty()) return std::nullopt;
    return newestOf(candidates);
}

std::optional<std::string> versionInTaggedLine(std::string_view line, std::string_view prefix, std::string_view suffix) {
    auto parts = fields(line);
    if (parts.size() != 4 || parts[0] != "SHA256") return std::nullopt;
    std::string name = trimmed(parts[1], "()");
    if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size())
        return std::nullopt;
    std::string candidate = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (candidate.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
    return candidate;
}

std::optional<std::string> newestListedVersion(std::string_view list, std::string_view expression) {
    const Pattern pattern(expression);
    std::vector<std::string> candidates;
    for (const auto& line : lines(list)) {
        auto parts = fields(line);
        if (parts.size() != 2) continue;
        auto groups = pattern.matchWhole(parts[1]);
        if (groups && groups->size() > 1 && (*groups)[1]) candidates.push_back(*(*groups)[1]);
    }
    if (candidates.empty()) return std::nullopt;
    return newestOf(candidates);
}

std::optional<std::string> checksumInList(std::string_view list, std::string_view fileName) {
    auto lower = [](std::string text) {
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return text;
    };
    for (const auto& line : lines(list)) {
        auto parts = fields(line);
        if (parts.size() == 2 && stripStars(parts[1]) == fileName) return lower(parts[0]);
        if (parts.size() == 4 && parts[0] == "SHA256" && parts[1] == "(" + std::string(fileName) + ")" && parts[2] == "=")
            return lower(parts[3]);
    }
    return std::nullopt;
}

namespace {

dispatch::Task<std::optional<LinuxRelease>> newestUbuntu(const LinuxRelease& base, http::Client& client) {
    // The series is the first two pieces of the build split at ".".
    std::vector<std::string> parts;
    {
        std::string_view build = base.build;
        size_t start = 0;
        while (start <= build.size()) {
            size_t dot = build.find('.', start);
            if (dot == std::string_view::npos) dot = build.size();
            if (dot > start) parts.emplace_back(build.substr(start, dot - start));
            start = dot + 1;
        }
    }
    if (parts.size() < 2) co_return std::nullopt;
    const std::string series = parts[0] + "." + parts[1];
    const std::string name = lastPathComponent(base.image);
    const std::string beginning = "ubuntu-" + base.build;
    if (!name.starts_with(beginning)) co_return std::nullopt;
    const std::string suffix = name.substr(beginning.size());
    const std::string folder = ReleaseHosts::current().ubuntu + "/ubuntu/releases/" + series + "/release/";
    auto list = co_await fetchList(client, folder + "SHA256SUMS");
    if (!list) co_return std::nullopt;
    auto newest = newestUbuntuBuild(*list, series, suffix);
    if (!newest || !isNewer(*newest, base.build)) co_return std::nullopt;
    LinuxRelease release = base;
    release.version.clear();
    // Every occurrence of the base build in the version becomes the new build.
    std::string_view version = base.version;
    for (size_t at = 0; at < version.size();) {
        if (!base.build.empty() && version.substr(at).starts_with(base.build)) {
            release.version += *newest;
            at += base.build.size();
        } else {
            release.version += version[at++];
        }
    }
    release.build = *newest;
    release.image = folder + "ubuntu-" + *newest + suffix;
    release.checksums = folder + "SHA256SUMS";
    co_return release;
}

dispatch::Task<std::optional<LinuxRelease>> newestCentOSStream(const LinuxRelease& base, http::Client& client) {
    const std::string prefix = "CentOS-Stream-" + base.version + "-";
    const std::string suffix = "-aarch64-boot.iso";
    auto list = co_await fetchList(client, base.checksums);
    if (!list) co_return std::nullopt;
    std::vector<std::string> candidates;
    for (const auto& line : lines(*list))
        if (auto candidate = versionInTaggedLine(line, prefix, suffix)) candidates.push_back(*candidate);
    if (candidates.empty()) co_return std::nullopt;
    std::string newest = newestOf(candidates);
    LinuxRelease release = base;
    release.build = base.version + "-" + newest;
    release.image = withoutLastPathComponent(base.checksums) + prefix + newest + suffix;
    co_return release;
}

dispatch::Task<std::optional<LinuxRelease>> newestPopOS(const LinuxRelease& base, http::Client& client) {
    std::vector<std::string> pieces;
    {
        std::string_view build = base.build;
        size_t start = 0;
        while (start <= build.size()) {
            size_t dash = build.find('-', start);
            if (dash == std::string_view::npos) dash = build.size();
            if (dash > start) pieces.emplace_back(build.substr(start, dash - start));
            start = dash + 1;
        }
    }
    if (pieces.empty()) co_return std::nullopt;
    const std::string series = pieces.front();
    auto body = co_await fetchList(client, ReleaseHosts::current().popOSBuilds + "/builds/" + series + "/generic?arch=arm64");
    if (!body) co_return std::nullopt;
    auto answer = LinuxRelease::Build::decode(*body);
    if (!answer) co_return std::nullopt;
    auto number = parseInteger(answer->build);
    if (!number) co_return std::nullopt;
    const std::string file = lastPathComponent(answer->url);
    if (!http::Client::isAllowed(answer->url) || !file.ends_with(".iso") || file.size() <= 4) co_return std::nullopt;
    auto current = parseInteger(pieces.back());
    bool newer = current ? *current < *number : *number > 0;
    if (!newer) co_return std::nullopt;
    LinuxRelease release = base;
    release.build = series + "-" + std::to_string(*number);
    release.image = answer->url;
    release.checksums = withoutLastPathComponent(answer->url) + "SHA256SUMS";
    co_return release;
}

dispatch::Task<std::optional<LinuxRelease>> newestKali(const LinuxRelease& base, http::Client& client) {
    const std::string& host = ReleaseHosts::current().kali;
    auto list = co_await fetchList(client, host + "/current/SHA256SUMS");
    if (!list) co_return std::nullopt;
    auto newest = newestListedVersion(*list, R"(kali-linux-(\d{4}\.\d+)-installer-arm64\.iso)");
    if (!newest || !isNewer(*newest, base.build)) co_return std::nullopt;
    const std::string folder = host + "/kali-" + *newest + "/";
    LinuxRelease release = base;
    release.version = *newest;
    release.build = *newest;
    release.image = folder + "kali-linux-" + *newest + "-installer-arm64.iso";
    release.checksums = folder + "SHA256SUMS";
    co_return release;
}

dispatch::Task<std::optional<LinuxRelease>> newestDebian(const LinuxRelease& base, http::Client& client) {
    const std::string& host = ReleaseHosts::current().debian;
    auto list = co_await fetchList(client, host + "/debian-cd/current/arm64/iso-cd/SHA256SUMS");
    if (!list) co_return std::nullopt;
    auto newest = newestListedVersion(*list, R"(debian-(\d+\.\d+\.\d+)-arm64-netinst\.iso)");
    if (!newest) co_return std::nullopt;
    auto candidate = versionComponents(*newest);
    auto current = versionComponents(base.build);
    bool sameMajor = current.empty() ? candidate.empty() : !candidate.empty() && candidate[0] == current[0];
    if (!sameMajor || !isNewer(candidate, current)) co_return std::nullopt;
    const std::string folder = host + "/debian-cd/" + *newest + "/arm64/iso-cd/";
    LinuxRelease release = base;
    release.version = std::to_string(candidate[0]);
    if (candidate.size() > 1) release.version += "." + std::to_string(candidate[1]);
    release.build = *newest;
    release.image = folder + "debian-" + *newest + "-arm64-netinst.iso";
    release.checksums = folder + "SHA256SUMS";
    co_return release;
}

}  // namespace

dispatch::Task<LinuxRelease> LinuxRelease::newestRelease(http::Client* client) const {
    http::Client& http = client ? *client : http::Client::shared();
    std::optional<LinuxRelease> found;
    switch (distribution) {
    case LinuxDistribution::ubuntu: found = co_await newestUbuntu(*this, http); break;
    case LinuxDistribution::centOS: found = co_await newestCentOSStream(*this, http); break;
    case LinuxDistribution::popOS: found = co_await newestPopOS(*this, http); break;
    case LinuxDistribution::kali: found = co_await newestKali(*this, http); break;
    case LinuxDistribution::briselOS: found = co_await newestDebian(*this, http); break;
    case LinuxDistribution::fedora:
    case LinuxDistribution::omarchy: break;
    }
    co_return found.value_or(*this);
}

}  // namespace brisel
