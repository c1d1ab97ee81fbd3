#include "machine/containers/images/RegistryTransport.h"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace brisel::containers {

RegistryTransport::Failure::~Failure() = default;

namespace {

struct Exchange {
    const RegistryTransport::Request* request = nullptr;
    RegistryTransport::Response response;
    FILE* output = nullptr;
    int64_t received = 0;
    bool tooLarge = false;
    bool stopped = false;
    std::chrono::steady_clock::time_point lastLook = std::chrono::steady_clock::now();
};

size_t onData(char* data, size_t size, size_t count, void* context) {
    auto* exchange = static_cast<Exchange*>(context);
    size_t length = size * count;
    if (exchange->received + int64_t(length) > exchange->request->bodyLimit) {
        exchange->tooLarge = true;
        return 0;
    }
    exchange->received += int64_t(length);
    if (exchange->output) return std::fwrite(data, 1, length, exchange->output);
    exchange->response.body.append(data, length);
    return length;
}

size_t onHeader(char* data, size_t size, size_t count, void* context) {
    auto* exchange = static_cast<Exchange*>(context);
    std::string line(data, size * count);
    if (line.starts_with("HTTP/")) {
        exchange->response.headers.clear();  // a redirect's or an interim answer's headers don't count
        return size * count;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) return size * count;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
    exchange->response.headers[name] = value;
    return size * count;
}

int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* exchange = static_cast<Exchange*>(context);
    auto now = std::chrono::steady_clock::now();
    if (now - exchange->lastLook < std::chrono::milliseconds(250)) return 0;
    exchange->lastLook = now;
    if (exchange->request->progress) exchange->request->progress(exchange->received);
    if (exchange->request->shouldStop && exchange->request->shouldStop()) {
        exchange->stopped = true;
        return 1;
    }
    return 0;
}

void initialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

RegistryTransport::Response RegistryTransport::perform(const Request& request) {
    initialiseOnce();
    Exchange exchange;
    exchange.request = &request;
    CURL* handle = curl_easy_init();
    if (!handle) throw Failure(Failure::Kind::unreachable, "the HTTP library couldn't start a request");
    FILE* upload = nullptr;
    curl_slist* headers = nullptr;
    if (request.downloadTo) {
        exchange.output = std::fopen(request.downloadTo->c_str(), "wbe");
        if (!exchange.output) {
            curl_easy_cleanup(handle);
            throw Failure(Failure::Kind::unreachable, "the download file couldn't be made");
        }
    }
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 60L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, 3600L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    // A redirect to another host never carries the registry's Authorization header.
    curl_easy_setopt(handle, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &exchange);
    for (const auto& line : request.headers) headers = curl_slist_append(headers, line.c_str());
    // No "Expect: 100-continue" round trip before uploads.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    if (request.method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else if (request.uploadFile) {
        upload = std::fopen(request.uploadFile->c_str(), "rbe");
        if (!upload) {
            curl_slist_free_all(headers);
            curl_easy_cleanup(handle);
            if (exchange.output) std::fclose(exchange.output);
            throw Failure(Failure::Kind::unreachable, "the file to send couldn't be read");
        }
        std::fseek(upload, 0, SEEK_END);
        long size = std::ftell(upload);
        std::fseek(upload, 0, SEEK_SET);
        curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(handle, CURLOPT_READDATA, upload);
        curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, curl_off_t(size));
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.body) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body->size()));
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method != "GET") {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    CURLcode result = curl_easy_perform(handle);
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &exchange.response.status);
    if (request.progress && result == CURLE_OK) request.progress(exchange.received);
    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
    if (upload) std::fclose(upload);
    if (exchange.output && std::fclose(exchange.output) != 0 && result == CURLE_OK) result = CURLE_WRITE_ERROR;
    if (exchange.stopped) throw Failure(Failure::Kind::stopped, "stopped");
    if (exchange.tooLarge) throw Failure(Failure::Kind::tooLarge, "the answer is larger than expected");
    if (result != CURLE_OK) throw Failure(Failure::Kind::unreachable, curl_easy_strerror(result));
    return std::move(exchange.response);
}

}  // namespace brisel::containers
