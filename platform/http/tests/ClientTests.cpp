#include "platform/http/Client.h"

#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/http/Connectivity.h"
#include "platform/http/URLError.h"
#include "platform/http/tests/TestServer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace http {
namespace {

using testing::TestServer;

// What one data task delivered to its delegate on the main queue.
struct Outcome {
    std::vector<Response> responses;
    std::vector<std::string> redirects;
    std::string body;
    bool ended = false;
    std::exception_ptr error;

    std::optional<URLErrorCode> code() const {
        if (!error) return std::nullopt;
        try {
            std::rethrow_exception(error);
        } catch (const URLError& failure) {
            return failure.code();
        } catch (...) {
            return URLErrorCode::unknown;
        }
    }
};

void waitForEnd(const std::shared_ptr<Outcome>& outcome) {
    for (int i = 0; i < 2000 && !outcome->ended; ++i) {
        dispatch::settle();
        if (!outcome->ended) usleep(5000);
    }
    ASSERT_TRUE(outcome->ended) << "the task never ended";
}

std::shared_ptr<Outcome> load(Client& client, Request request, std::function<Disposition(const Response&)> answer = {},
                              std::shared_ptr<DataTask>* started = nullptr) {
    auto outcome = std::make_shared<Outcome>();
    Delegate delegate;
    delegate.response = [outcome, answer](const Response& response) {
        EXPECT_TRUE(dispatch::main().isCurrent());
        outcome->responses.push_back(response);
        return answer ? answer(response) : Disposition::proceed;
    };
    delegate.data = [outcome](std::string_view bytes) { outcome->body.append(bytes); };
    delegate.redirect = [outcome](const Response&, Request& next) {
        outcome->redirects.push_back(next.url);
        return Disposition::proceed;
    };
    delegate.completion = [outcome](std::exception_ptr error) {
        EXPECT_FALSE(outcome->ended) << "completion ran twice";
        outcome->ended = true;
        outcome->error = error;
    };
    auto task = client.dataTask(std::move(request), std::move(delegate));
    if (started) *started = task;
    task->resume();
    waitForEnd(outcome);
    return outcome;
}

Request get(std::string url) {
    Request request;
    request.url = std::move(url);
    return request;
}

std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 997) & 0xff);
    return bytes;
}

TEST(HTTPClient, OnlySecureOrLoopbackAddressesAreAllowed) {
    const struct {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://images.example.org/a.iso", true},
        {"http://127.0.0.1:8080/a", true},
        {"http://127.2.3.4/a", true},
        {"http://localhost/a", true},
        {"http://[::1]:99/a", true},
        {"http://images.example.org/a.iso", false},
        {"http://127.0.0.1.example.org/a", false},
        {"http://128.0.0.1/a", false},
        {"ftp://127.0.0.1/a", false},
        {"file:///etc/passwd", false},
        {"not a url", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(Client::isAllowed(c.url), c.allowed);
    }
}

TEST(HTTPClient, LoadsAWholeFileAndARange) {
    TestServer server;
    const std::string bytes = pattern(3'000'000);
    server.writeFile("image.iso", bytes);
    Client client;

    auto whole = load(client, get(server.url("image.iso")));
    EXPECT_FALSE(whole->error);
    ASSERT_EQ(whole->responses.size(), 1u);
    EXPECT_EQ(whole->responses[0].status, 200);
    EXPECT_EQ(whole->responses[0].expectedContentLength, 3'000'000);
    EXPECT_TRUE(whole->body == bytes);

    Request ranged = get(server.url("image.iso"));
    ranged.setHeader("Range", "bytes=2999990-");
    auto tail = load(client, ranged);
    ASSERT_EQ(tail->responses.size(), 1u);
    EXPECT_EQ(tail->responses[0].status, 206);
    EXPECT_EQ(tail->responses[0].header("content-range"), "bytes 2999990-2999999/3000000");
    EXPECT_EQ(tail->body, bytes.substr(2999990));
}

TEST(HTTPClient, RedirectsKeepTheRangeHeader) {
    TestServer server;
    server.writeFile("data/real.bin", pattern(1000));
    server.setScript({R"({"redirect": "/hop", "status": 301})", R"({"redirect": "data/real.bin", "status": 307})"});
    Client client;
    Request request = get(server.url("start"));
    request.setHeader("Range", "bytes=990-");
    auto outcome = load(client, request);
    EXPECT_FALSE(outcome->error);
    ASSERT_EQ(outcome->redirects.size(), 2u);
    EXPECT_EQ(outcome->redirects[1], server.url("data/real.bin"));
    ASSERT_EQ(outcome->responses.size(), 1u);
    EXPECT_EQ(outcome->responses[0].status, 206);
    EXPECT_EQ(outcome->body, pattern(1000).substr(990));
    auto log = server.requests();
    ASSERT_EQ(log.size(), 3u);
    for (const auto& line : log) EXPECT_NE(line.find(R"("Range": "bytes=990-")"), std::string::npos) << line;
}

TEST(HTTPClient, CredentialsAreNeverCarriedAcrossARedirect) {
    TestServer server;
    server.writeFile("data/real.bin", pattern(10));
    server.setScript({R"({"redirect": "/data/real.bin", "status": 307})"});
    Client client;
    Request request = get(server.url("start"));
    request.setHeader("Authorization", "Bearer secret-token");
    auto outcome = load(client, request);
    EXPECT_FALSE(outcome->error);
    EXPECT_EQ(outcome->body, pattern(10));
    auto log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].find("secret-token"), std::string::npos) << log[0];
    EXPECT_EQ(log[1].find("secret-token"), std::string::npos) << log[1];
}

TEST(HTTPClient, ARedirectToPlainHTTPElsewhereIsRefused) {
    TestServer server;
    server.setScript({R"({"redirect": "http://downloads.example.org/a.iso"})"});
    Client client;
    auto outcome = load(client, get(server.url("a.iso")));
    EXPECT_EQ(outcome->code(), URLErrorCode::secureConnectionRequired);
    EXPECT_TRUE(outcome->responses.empty());
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HTTPClient, TooManyRedirectsEnd) {
    TestServer server;
    std::vector<std::string> loop(20, R"({"redirect": "/again"})");
    server.setScript(loop);
    Client client;
    auto outcome = load(client, get(server.url("again")));
    EXPECT_EQ(outcome->code(), URLErrorCode::httpTooManyRedirects);
}

TEST(HTTPClient, CertificatesAreCheckedAgainstTheExtraAuthority) {
    TestServer server(TestServer::Scheme::https);
    server.writeFile("list.txt", "hello");
    {
        Settings settings;
        settings.extraCAFile = server.caFile();
        Client trusting(settings);
        auto outcome = load(trusting, get(server.url("list.txt")));
        EXPECT_FALSE(outcome->error);
        EXPECT_EQ(outcome->body, "hello");
    }
    {
        Client plain;
        auto outcome = load(plain, get(server.url("list.txt")));
        EXPECT_EQ(outcome->code(), URLErrorCode::serverCertificateUntrusted);
    }
}

TEST(HTTPClient, TransportFaultsMapToURLLoadingCodes) {
    TestServer server;
    server.writeFile("a.bin", pattern(100'000));
    Client client;
    server.setScript({R"({"close": true})"});
    EXPECT_EQ(load(client, get(server.url("a.bin")))->code(), URLErrorCode::networkConnectionLost);
    server.setScript({R"({"serve": true, "drop_after": 500})"});
    auto cut = load(client, get(server.url("a.bin")));
    EXPECT_EQ(cut->code(), URLErrorCode::networkConnectionLost);
    EXPECT_EQ(cut->body, pattern(500));
    // A port nobody listens on: take one from a server that has ended.
    std::string closed;
    {
        TestServer gone;
        closed = gone.url("x");
    }
    EXPECT_EQ(load(client, get(closed))->code(), URLErrorCode::cannotConnectToHost);
}

TEST(HTTPClient, StatusesOtherThanSuccessAreAnswersNotErrors) {
    TestServer server;
    server.setScript({R"({"status": 503, "body": "busy"})"});
    Client client;
    auto outcome = load(client, get(server.url("x")));
    EXPECT_FALSE(outcome->error);
    ASSERT_EQ(outcome->responses.size(), 1u);
    EXPECT_EQ(outcome->responses[0].status, 503);
    EXPECT_EQ(outcome->body, "busy");
}

TEST(HTTPClient, ADelegateThatRefusesTheAnswerEndsWithCancellation) {
    TestServer server;
    server.writeFile("big.bin", pattern(8'000'000));
    Client client;
    auto outcome = load(client, get(server.url("big.bin")), [](const Response&) { return Disposition::cancel; });
    EXPECT_EQ(outcome->code(), URLErrorCode::cancelled);
    EXPECT_TRUE(outcome->body.empty());
}

// A machine without a route: the request waits (no packet is sent anywhere) until it is cancelled
// or its time is up.
class NoRoute final : public Connectivity {
public:
    std::atomic<int> waits{0};
    bool hasRoute() override { return false; }
    void waitForChange(std::chrono::milliseconds limit, const std::function<bool()>& stop) override {
        ++waits;
        for (int i = 0; i < limit.count() && !stop(); i += 5) usleep(5000);
    }
};

// A request for an address off this machine that waits for a route, ending after `limit`;
// `meanwhile` runs once it was started. Gives how often the delegate heard it wait, and its end.
std::pair<int, std::shared_ptr<Outcome>> waitingRequest(Client& client, std::chrono::milliseconds limit,
                                                        const std::function<void(DataTask&)>& meanwhile = {}) {
    Request request = get("https://images.example.org/ubuntu.iso");
    request.waitsForConnectivity = true;
    request.resourceTimeout = limit;
    auto outcome = std::make_shared<Outcome>();
    auto waiting = std::make_shared<int>(0);
    Delegate delegate;
    delegate.waiting = [waiting] { ++*waiting; };
    delegate.completion = [outcome](std::exception_ptr error) {
        outcome->ended = true;
        outcome->error = error;
    };
    auto task = client.dataTask(request, delegate);
    task->resume();
    if (meanwhile) meanwhile(*task);
    waitForEnd(outcome);
    return {*waiting, outcome};
}

TEST(HTTPClient, WithoutARouteARequestWaitsThenEnds) {
    auto noRoute = std::make_shared<NoRoute>();
    Client client;
    client.setConnectivity(noRoute);
    for (bool cancelIt : {true, false}) {
        SCOPED_TRACE(cancelIt ? "cancelled" : "timed out");
        auto [waiting, outcome] = waitingRequest(client, std::chrono::milliseconds(300), [&](DataTask& task) {
            if (!cancelIt) return;
            while (noRoute->waits == 0) usleep(1000);
            task.cancel();
        });
        EXPECT_EQ(waiting, 1);
        EXPECT_EQ(outcome->code(), cancelIt ? URLErrorCode::cancelled : URLErrorCode::timedOut);
    }
}

// The system's route watch, in a network namespace of the test's own that has only loopback:
// the test runs itself again inside one (root only), and the inner run does the check.
TEST(HTTPClient, InANamespaceWithOnlyLoopbackARequestWaitsThenEnds) {
    if (std::getenv("BRISEL_INSIDE_EMPTY_NETNS")) {
        EXPECT_FALSE(Connectivity::system()->hasRoute());
        Client client;
        auto [waiting, outcome] = waitingRequest(client, std::chrono::milliseconds(500));
        EXPECT_EQ(waiting, 1);
        EXPECT_EQ(outcome->code(), URLErrorCode::timedOut);
        return;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
    if (std::system("command -v unshare >/dev/null && command -v ip >/dev/null") != 0)
        GTEST_SKIP() << "needs unshare and ip";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = "BRISEL_INSIDE_EMPTY_NETNS=1 unshare --net sh -c 'ip link set lo up && exec \"$0\" "
                                "--gtest_filter=HTTPClient.InANamespaceWithOnlyLoopbackARequestWaitsThenEnds' '" +
                                self + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << "the run inside the namespace failed: " << command;
}

TEST(HTTPClient, LoopbackNeedsNoRoute) {
    TestServer server;
    server.writeFile("a", "here");
    Client client;
    client.setConnectivity(std::make_shared<NoRoute>());
    Request request = get(server.url("a"));
    request.waitsForConnectivity = true;
    auto outcome = load(client, request);
    EXPECT_FALSE(outcome->error);
    EXPECT_EQ(outcome->body, "here");
}

TEST(HTTPClient, FetchReadsAWholeAnswer) {
    TestServer server;
    server.writeFile("SHA256SUMS", "abc  file.iso\n");
    Client client;
    std::optional<dispatch::Result<Fetched>> result;
    dispatch::spawn(dispatch::main(), client.fetch(get(server.url("SHA256SUMS"))),
                    [&](dispatch::Result<Fetched> r) { result.emplace(std::move(r)); });
    for (int i = 0; i < 2000 && !result; ++i) {
        dispatch::settle();
        if (!result) usleep(5000);
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value().response.status, 200);
    EXPECT_EQ(result->value().body, "abc  file.iso\n");
}

}  // namespace
}  // namespace http
