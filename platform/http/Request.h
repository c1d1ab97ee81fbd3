#pragma once
#include "platform/dispatch/Clock.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header of that name (names compare without regard to case).
std::optional<std::string> headerValue(const Headers& headers, std::string_view name);
// Replaces every header of that name with one carrying `value`.
void setHeaderValue(Headers& headers, std::string_view name, std::string value);

struct Request {
    std::string url;
    std::string method = "GET";
    Headers headers;
    std::string body;
    // Fails the request when no byte moves for this long (the connection included).
    dispatch::Duration idleTimeout = std::chrono::seconds(60);
    // Fails the request when it has not ended after this long; zero: no limit.
    dispatch::Duration resourceTimeout = std::chrono::seconds(0);
    // While the machine has no route off itself, wait for one instead of failing.
    bool waitsForConnectivity = false;

    std::optional<std::string> header(std::string_view name) const { return headerValue(headers, name); }
    void setHeader(std::string_view name, std::string value) { setHeaderValue(headers, name, std::move(value)); }
};

struct Response {
    int status = 0;
    std::string url;  // after redirects
    Headers headers;
    // The body length the answer announces; -1 when it does not say.
    int64_t expectedContentLength = -1;

    std::optional<std::string> header(std::string_view name) const { return headerValue(headers, name); }
};

}  // namespace http
