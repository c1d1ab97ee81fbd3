#include "platform/http/Client.h"

#include "platform/http/Connectivity.h"
#include "platform/http/URLError.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>

namespace http {

namespace {

constexpr int maximumRedirects = 16;
constexpr size_t deliveryChunk = 256u << 10;  // bytes handed to the delegate at a time
constexpr size_t deliveriesInFlight = 32;     // chunks queued before the transfer waits

void initializeCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string trimmed(std::string_view text) {
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return {};
    size_t end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(start, end - start + 1));
}

bool isLoopbackHost(std::string host) {
    host = lowered(host);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost" || host == "::1") return true;
    // 127.0.0.0/8 written as a dotted quad
    if (!host.starts_with("127.")) return false;
    int parts = 0;
    size_t position = 0;
    while (position <= host.size()) {
        size_t dot = host.find('.', position);
        std::string_view piece(host.data() + position, (dot == std::string::npos ? host.size() : dot) - position);
        unsigned value = 0;
        auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (piece.empty() || error != std::errc() || end != piece.data() + piece.size() || value > 255) return false;
        ++parts;
        if (dot == std::string::npos) break;
        position = dot + 1;
    }
    return parts == 4;
}

struct URLParts {
    std::string scheme;
    std::string host;
};

std::optional<URLParts> parseURL(std::string_view url) {
    CURLU* handle = curl_url();
    std::optional<URLParts> parts;
    if (curl_url_set(handle, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK)
            parts = URLParts{lowered(scheme), host};
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(handle);
    return parts;
}

std::optional<std::string> resolveURL(const std::string& base, const std::string& location) {
    CURLU* handle = curl_url();
    std::optional<std::string> result;
    if (curl_url_set(handle, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(handle, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
        char* joined = nullptr;
        if (curl_url_get(handle, CURLUPART_URL, &joined, 0) == CURLUE_OK) result = joined;
        curl_free(joined);
    }
    curl_url_cleanup(handle);
    return result;
}

URLErrorCode codeFor(CURLcode code, long osError) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: return URLErrorCode::cannotFindHost;
    case CURLE_COULDNT_CONNECT:
        return osError == ENETUNREACH ? URLErrorCode::notConnectedToInternet : URLErrorCode::cannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT: return URLErrorCode::timedOut;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return URLErrorCode::networkConnectionLost;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER: return URLErrorCode::secureConnectionFailed;
    case CURLE_PEER_FAILED_VERIFICATION: return URLErrorCode::serverCertificateUntrusted;
    case CURLE_UNSUPPORTED_PROTOCOL: return URLErrorCode::unsupportedURL;
    case CURLE_URL_MALFORMAT: return URLErrorCode::badURL;
    case CURLE_TOO_MANY_REDIRECTS: return URLErrorCode::httpTooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING: return URLErrorCode::badServerResponse;
    case CURLE_ABORTED_BY_CALLBACK: return URLErrorCode::cancelled;
    default: return URLErrorCode::unknown;
    }
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Connectivity::~Connectivity() = default;

struct Client::Impl {
    mutable std::mutex mutex;
    Settings settings;
    std::shared_ptr<Connectivity> connectivity;
};

struct DataTask::State : std::enable_shared_from_this<DataTask::State> {
    std::shared_ptr<Client::Impl> client;
    Settings settings;
    Request request;
    Delegate delegate;
    dispatch::Queue queue;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> started{false};

    // Touched only by the transfer thread.
    Request current;
    Headers headers;
    bool redirecting = false;
    bool refused = false;
    Response redirectResponse;
    std::string pending;

    // Deliveries queued on the delegate's queue, for back-pressure.
    std::mutex deliveryMutex;
    std::condition_variable deliveryDone;
    size_t inFlight = 0;

    State(dispatch::Queue q) : queue(std::move(q)) {}
    void run();
    enum class Outcome { finished, redirect, failed };
    Outcome perform(std::exception_ptr& error, dispatch::Time deadline);
    void deliverPending();
    // Waits until a route appears; false (with the error set) on cancellation or the deadline.
    bool waitForRoute(const std::shared_ptr<Connectivity>& connectivity, dispatch::Time deadline, std::exception_ptr& error);
    size_t onHeader(std::string_view line, CURL* curl);
    size_t onData(std::string_view bytes);
};

void DataTask::State::deliverPending() {
    if (pending.empty()) return;
    {
        std::unique_lock lock(deliveryMutex);
        deliveryDone.wait(lock, [&] { return inFlight < deliveriesInFlight || cancelled.load(); });
        ++inFlight;
    }
    queue.async([self = shared_from_this(), bytes = std::move(pending)] {
        if (self->delegate.data) self->delegate.data(bytes);
        std::lock_guard lock(self->deliveryMutex);
        --self->inFlight;
        self->deliveryDone.notify_all();
    });
    pending.clear();
}

size_t DataTask::State::onHeader(std::string_view line, CURL* curl) {
    if (cancelled) return 0;
    if (line.starts_with("HTTP/")) {
        headers.clear();
        return line.size();
    }
    std::string text = trimmed(line);
    if (!text.empty()) {
        size_t colon = text.find(':');
        if (colon != std::string::npos) headers.emplace_back(trimmed(text.substr(0, colon)), trimmed(text.substr(colon + 1)));
        return line.size();
    }
    // The blank line that ends a header block.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return line.size();
    Response response;
    response.status = static_cast<int>(status);
    response.url = current.url;
    response.headers = headers;
    if (auto length = headerValue(headers, "Content-Length")) {
        int64_t value = -1;
        auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
        if (error == std::errc() && end == length->data() + length->size() && value >= 0)
            response.expectedContentLength = value;
    }
    if (isRedirect(response.status) && headerValue(headers, "Location")) {
        redirecting = true;
        redirectResponse = std::move(response);
        return 0;  // the body of a redirect is not wanted
    }
    if (!delegate.response) return line.size();
    Disposition disposition = queue.sync([&] { return delegate.response(response); });
    if (disposition == Disposition::cancel) {
        refused = true;
        cancelled = true;
        return 0;
    }
    return line.size();
}

size_t DataTask::State::onData(std::string_view bytes) {
    if (cancelled) return 0;
    pending.append(bytes);
    if (pending.size() >= deliveryChunk) deliverPending();
    return cancelled ? 0 : bytes.size();
}

DataTask::State::Outcome DataTask::State::perform(std::exception_ptr& error, dispatch::Time deadline) {
    CURL* curl = curl_easy_init();
    if (!curl) {
        error = std::make_exception_ptr(URLError(URLErrorCode::unknown, "no transfer handle"));
        return Outcome::failed;
    }
    curl_slist* list = nullptr;
    for (const auto& [name, value] : current.headers) list = curl_slist_append(list, (name + ": " + value).c_str());
    // No "Expect: 100-continue" pause for bodies.
    list = curl_slist_append(list, "Expect:");

    using HeaderThunk = size_t (*)(char*, size_t, size_t, void*);
    HeaderThunk headerThunk = [](char* data, size_t size, size_t count, void* context) -> size_t {
        auto* pair = static_cast<std::pair<State*, CURL*>*>(context);
        return pair->first->onHeader(std::string_view(data, size * count), pair->second);
    };
    HeaderThunk dataThunk = [](char* data, size_t size, size_t count, void* context) -> size_t {
        return static_cast<State*>(context)->onData(std::string_view(data, size * count));
    };
    using ProgressThunk = int (*)(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    ProgressThunk progressThunk = [](void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
        return static_cast<State*>(context)->cancelled ? 1 : 0;
    };
    using ContextThunk = CURLcode (*)(CURL*, void*, void*);
    ContextThunk contextThunk = [](CURL*, void* sslContext, void* context) -> CURLcode {
        const auto* file = static_cast<const std::filesystem::path*>(context);
        X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
        if (!store || X509_STORE_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
        return CURLE_OK;
    };

    std::pair<State*, CURL*> headerContext{this, curl};
    long idleSeconds = std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(current.idleTimeout).count());
    curl_easy_setopt(curl, CURLOPT_URL, current.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, idleSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, idleSeconds);
    if (deadline != dispatch::distantFuture) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - dispatch::now()).count();
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left)));
    }
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.extraCAFile.empty()) {
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, contextThunk);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &settings.extraCAFile);
    }
    if (current.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (current.method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, current.method.c_str());
    }
    if (!current.body.empty() || (current.method != "GET" && current.method != "HEAD")) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(current.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, current.body.data());
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, headerThunk);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headerContext);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, dataThunk);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progressThunk);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);

    redirecting = false;
    headers.clear();
    CURLcode result = curl_easy_perform(curl);
    long osError = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osError);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);

    if (cancelled) {
        error = std::make_exception_ptr(URLError(URLErrorCode::cancelled));
        return Outcome::failed;
    }
    if (redirecting) return Outcome::redirect;
    if (result != CURLE_OK) {
        error = std::make_exception_ptr(URLError(codeFor(result, osError), curl_easy_strerror(result)));
        return Outcome::failed;
    }
    return Outcome::finished;
}

bool DataTask::State::waitForRoute(const std::shared_ptr<Connectivity>& connectivity, dispatch::Time deadline,
                                   std::exception_ptr& error) {
    if (delegate.waiting) queue.async([self = shared_from_this()] { self->delegate.waiting(); });
    while (!cancelled && !connectivity->hasRoute() && dispatch::now() < deadline) {
        auto left = deadline == dispatch::distantFuture
                        ? std::chrono::milliseconds(1000)
                        : std::min<std::chrono::milliseconds>(
                              std::chrono::milliseconds(1000),
                              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - dispatch::now()));
        connectivity->waitForChange(std::max(left, std::chrono::milliseconds(1)), [this] { return cancelled.load(); });
    }
    if (cancelled) {
        error = std::make_exception_ptr(URLError(URLErrorCode::cancelled));
        return false;
    }
    if (dispatch::now() >= deadline) {
        error = std::make_exception_ptr(URLError(URLErrorCode::timedOut));
        return false;
    }
    error = nullptr;
    return true;
}

void DataTask::State::run() {
    current = request;
    std::exception_ptr error;
    dispatch::Time deadline = current.resourceTimeout > dispatch::Duration::zero()
                                  ? dispatch::now() + current.resourceTimeout
                                  : dispatch::distantFuture;
    std::shared_ptr<Connectivity> connectivity;
    {
        std::lock_guard lock(client->mutex);
        connectivity = client->connectivity;
    }
    for (int redirects = 0;;) {
        if (cancelled) {
            error = std::make_exception_ptr(URLError(URLErrorCode::cancelled));
            break;
        }
        auto parts = parseURL(current.url);
        if (!parts) {
            error = std::make_exception_ptr(URLError(URLErrorCode::badURL, current.url));
            break;
        }
        if (parts->scheme != "https" && parts->scheme != "http") {
            error = std::make_exception_ptr(URLError(URLErrorCode::unsupportedURL, current.url));
            break;
        }
        if (!Client::isAllowed(current.url)) {
            error = std::make_exception_ptr(URLError(URLErrorCode::secureConnectionRequired, current.url));
            break;
        }
        // Without a route off this machine a request that may wait does not try until one appears.
        if (current.waitsForConnectivity && connectivity && !isLoopbackHost(parts->host) && !connectivity->hasRoute()) {
            if (!waitForRoute(connectivity, deadline, error)) break;
            continue;
        }
        Outcome outcome = perform(error, deadline);
        if (outcome == Outcome::finished) break;
        if (outcome == Outcome::redirect) {
            if (++redirects > maximumRedirects) {
                error = std::make_exception_ptr(URLError(URLErrorCode::httpTooManyRedirects));
                break;
            }
            auto target = resolveURL(current.url, *headerValue(redirectResponse.headers, "Location"));
            if (!target) {
                error = std::make_exception_ptr(URLError(URLErrorCode::badServerResponse, "a redirect without a usable address"));
                break;
            }
            Request next = current;
            next.url = *target;
            // Credentials stay with the address they were given for: a redirect, even on the same
            // host (another port, scheme or path a server chose), never carries them on.
            std::erase_if(next.headers, [](const auto& header) { return lowered(header.first) == "authorization"; });
            if (redirectResponse.status == 303 && next.method != "HEAD") {
                next.method = "GET";
                next.body.clear();
            }
            if (delegate.redirect) {
                Disposition disposition = queue.sync([&] { return delegate.redirect(redirectResponse, next); });
                if (disposition == Disposition::cancel) {
                    error = std::make_exception_ptr(URLError(URLErrorCode::cancelled));
                    break;
                }
            }
            current = std::move(next);
            error = nullptr;
            continue;
        }
        // Failed: a machine without a route waits for one when the request asks to.
        bool offline = false;
        try {
            std::rethrow_exception(error);
        } catch (const URLError& failure) {
            offline = failure.code() == URLErrorCode::notConnectedToInternet ||
                      (failure.code() == URLErrorCode::cannotFindHost && connectivity && !connectivity->hasRoute());
        } catch (...) {
        }
        if (!offline || !current.waitsForConnectivity || !connectivity || !pending.empty()) break;
        if (!waitForRoute(connectivity, deadline, error)) break;
    }
    if (!cancelled || !refused) deliverPending();
    pending.clear();
    queue.async([self = shared_from_this(), error] {
        if (self->delegate.completion) self->delegate.completion(error);
        // The delegate's captures (and through them this task) are let go once it has ended.
        self->delegate = Delegate{};
    });
}

void DataTask::resume() {
    if (m_state->started.exchange(true)) return;
    dispatch::global(dispatch::QoS::utility).async([state = m_state] { state->run(); });
}

void DataTask::cancel() {
    m_state->cancelled = true;
    std::lock_guard lock(m_state->deliveryMutex);
    m_state->deliveryDone.notify_all();
}

Client::Client(Settings settings) : m_impl(std::make_shared<Impl>()) {
    initializeCurl();
    m_impl->settings = std::move(settings);
    m_impl->connectivity = Connectivity::system();
}

Client::~Client() = default;

Client& Client::shared() {
    static Client client;
    return client;
}

void Client::setSettings(Settings settings) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->settings = std::move(settings);
}

Settings Client::settings() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->settings;
}

void Client::setConnectivity(std::shared_ptr<Connectivity> connectivity) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->connectivity = std::move(connectivity);
}

std::shared_ptr<DataTask> Client::dataTask(Request request, Delegate delegate, dispatch::Queue delegateQueue) {
    auto state = std::make_shared<DataTask::State>(std::move(delegateQueue));
    state->client = m_impl;
    state->settings = settings();
    state->request = std::move(request);
    state->delegate = std::move(delegate);
    return std::make_shared<DataTask>(state);
}

dispatch::Task<Fetched> Client::fetch(Request request, size_t limit) {
    struct Collected {
        Fetched fetched;
        bool tooLong = false;
    };
    auto collected = std::make_shared<Collected>();
    dispatch::Queue queue("http.fetch");
    std::shared_ptr<DataTask> task;
    // The awaiter is built outside the co_await expression: GCC 12 destroys a lambda's captures twice
    // when the lambda is a temporary inside one.
    std::function<void(dispatch::Resume<Fetched>)> start = [&, collected, queue](dispatch::Resume<Fetched> resume) {
        Delegate delegate;
        delegate.response = [collected](const Response& response) {
            collected->fetched.response = response;
            return Disposition::proceed;
        };
        delegate.data = [collected, limit](std::string_view bytes) {
            if (collected->tooLong) return;
            if (collected->fetched.body.size() + bytes.size() > limit) {
                collected->tooLong = true;
                return;
            }
            collected->fetched.body.append(bytes);
        };
        delegate.completion = [collected, resume](std::exception_ptr error) {
            if (error) return resume.fail(error);
            if (collected->tooLong)
                return resume.fail(std::make_exception_ptr(URLError(URLErrorCode::badServerResponse, "the answer is too long")));
            resume(std::move(collected->fetched));
        };
        task = dataTask(std::move(request), std::move(delegate), queue);
        task->resume();
    };
    std::function<void()> stop = [&task] {
        if (task) task->cancel();
    };
    auto answer = dispatch::completion<Fetched>(std::move(start), std::move(stop));
    Fetched fetched = co_await answer;
    co_return fetched;
}

bool Client::isAllowed(std::string_view url) {
    auto parts = parseURL(url);
    if (!parts) return false;
    if (parts->scheme == "https") return true;
    return parts->scheme == "http" && isLoopbackHost(parts->host);
}

}  // namespace http
