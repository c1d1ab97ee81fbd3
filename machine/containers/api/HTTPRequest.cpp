#include "machine/containers/api/HTTPRequest.h"

#include "machine/containers/api/HTTPConnection.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace brisel::containers {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// What a URL parser accepts in a request target: printable ASCII without spaces and without the
// characters that must be escaped. A bad "%" escape is let through: the decoders keep such pieces.
bool validTarget(std::string_view target) {
    for (size_t i = 0; i < target.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(target[i]);
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
            c == '{' || c == '|' || c == '}')
            return false;
    }
    return true;
}

bool isDecimalNumber(std::string_view text) {
    if (text.empty()) return false;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += char(high * 16 + low);
        i += 2;
    }
    return out;
}

void HTTPRequest::setTarget(std::string_view target) {
    components.clear();
    query.clear();
    apiVersion.reset();
    std::string_view pathPart = "/", queryPart;
    if (validTarget(target) && !target.empty()) {
        if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
        auto mark = target.find('?');
        pathPart = target.substr(0, mark);
        if (mark != std::string_view::npos) queryPart = target.substr(mark + 1);
        // A target that is not a path ("*", "http://…") is no path of ours.
        if (pathPart.empty() || pathPart.front() != '/') {
            pathPart = "/";
            queryPart = {};
        }
    }
    size_t start = 0;
    while (start <= pathPart.size()) {
        size_t slash = pathPart.find('/', start);
        if (slash == std::string_view::npos) slash = pathPart.size();
        std::string_view piece = pathPart.substr(start, slash - start);
        if (!piece.empty()) components.push_back(percentDecode(piece).value_or(std::string(piece)));
        start = slash + 1;
    }
    if (!components.empty() && components.front().size() > 1 && components.front()[0] == 'v' &&
        isDecimalNumber(std::string_view(components.front()).substr(1))) {
        apiVersion = components.front().substr(1);
        components.erase(components.begin());
    }
    path.clear();
    for (size_t i = 0; i < components.size(); ++i) path += (i ? "/" : "") + components[i];

    start = 0;
    while (!queryPart.empty() && start <= queryPart.size()) {
        size_t amp = queryPart.find('&', start);
        if (amp == std::string_view::npos) amp = queryPart.size();
        std::string_view item = queryPart.substr(start, amp - start);
        start = amp + 1;
        if (item.empty()) continue;
        auto equals = item.find('=');
        std::string name(item.substr(0, equals));
        std::string value(equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1));
        std::replace(name.begin(), name.end(), '+', ' ');
        std::replace(value.begin(), value.end(), '+', ' ');
        auto decodedName = percentDecode(name);
        auto decodedValue = percentDecode(value);
        query[decodedName.value_or(name)].push_back(decodedValue.value_or(value));
    }
}

std::optional<HTTPRequest> HTTPRequest::read(HTTPConnection& connection) {
    std::optional<std::string> line;
    do {
        line = connection.readLine();
        if (!line) return std::nullopt;
    } while (line->empty());

    std::vector<std::string> parts;
    size_t start = 0;
    while (start < line->size() && parts.size() < 3) {
        if ((*line)[start] == ' ') {
            ++start;
            continue;
        }
        size_t space = parts.size() == 2 ? std::string::npos : line->find(' ', start);
        if (space == std::string::npos) space = line->size();
        parts.push_back(line->substr(start, space - start));
        start = space + 1;
    }
    if (parts.size() < 2) return std::nullopt;

    HTTPRequest request;
    request.method = parts[0];
    connection.setHead(request.method == "HEAD");
    size_t headBytes = 0;
    for (;;) {
        auto header = connection.readLine();
        if (!header || header->empty()) break;
        headBytes += header->size() + 1;
        if (headBytes > headLimit) return std::nullopt;
        auto colon = header->find(':');
        if (colon == std::string::npos) continue;
        std::string name = lower(std::string_view(*header).substr(0, colon));
        std::string value(trim(std::string_view(*header).substr(colon + 1)));
        auto [place, added] = request.headers.emplace(name, value);
        if (!added) place->second += ", " + value;
    }
    request.setTarget(parts[1]);
    return request;
}

std::optional<std::string> HTTPRequest::header(const std::string& name) const {
    auto found = headers.find(name);
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> HTTPRequest::queryValue(const std::string& name) const {
    auto found = query.find(name);
    if (found == query.end() || found->second.empty()) return std::nullopt;
    return found->second.back();
}

bool HTTPRequest::queryFlag(const std::string& name) const {
    auto value = queryValue(name);
    return value && (*value == "1" || lower(*value) == "true");
}

std::optional<int64_t> HTTPRequest::queryInt(const std::string& name) const {
    auto value = queryValue(name);
    if (!value || value->empty()) return std::nullopt;
    std::string_view text = *value;
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    int64_t number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

std::map<std::string, std::vector<std::string>> HTTPRequest::filters() const {
    std::map<std::string, std::vector<std::string>> result;
    auto text = queryValue("filters");
    if (!text || text->empty()) return result;
    auto document = nlohmann::json::parse(*text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return result;
    for (const auto& [key, value] : document.items()) {
        auto& list = result[key];
        if (value.is_array()) {
            // A list that holds anything but texts is no list of filter texts.
            bool allText = std::all_of(value.begin(), value.end(), [](const auto& item) { return item.is_string(); });
            if (allText)
                for (const auto& item : value) list.push_back(item.template get<std::string>());
        } else if (value.is_object()) {
            for (const auto& [name, ignored] : value.items()) list.push_back(name);
        }
    }
    return result;
}

}  // namespace brisel::containers
