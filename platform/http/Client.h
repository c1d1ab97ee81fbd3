#pragma once
// The one HTTP client of the system, on libcurl. Only https is fetched or followed (plain http only
// to this machine's loopback addresses, for tests and local peers); certificates are always checked,
// against the system's authorities plus an optional extra authority file. A data task runs on a
// worker thread and hands its answer, body and end to its delegate on a queue of the caller's (the
// main queue unless told otherwise), one callback at a time and in order.
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Task.h"
#include "platform/http/Request.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace http {

class Connectivity;

struct Settings {
    // PEM certificates trusted beside the system's (a local mirror's or a test's authority).
    std::filesystem::path extraCAFile;
};

enum class Disposition { proceed, cancel };

struct Delegate {
    // The answer: its status and headers. Cancelling ends the task with URLError cancelled.
    std::function<Disposition(const Response&)> response;
    // Body bytes, in order.
    std::function<void(std::string_view)> data;
    // A redirect the client is about to follow, with the request it will send (the original's
    // headers, Range included, on the new address). Cancelling ends the task.
    std::function<Disposition(const Response&, Request&)> redirect;
    // The task waits for a network route before it tries again.
    std::function<void()> waiting;
    // The end: nothing for success, else the error (URLError for transport faults).
    std::function<void(std::exception_ptr)> completion;
};

class DataTask {
public:
    struct State;
    explicit DataTask(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    void resume();
    // Ends the transfer; the completion then reports URLError cancelled (unless it already ran).
    void cancel();

private:
    std::shared_ptr<State> m_state;
};

// A whole answer read into memory.
struct Fetched {
    Response response;
    std::string body;
};

class Client {
public:
    explicit Client(Settings settings = {});
    ~Client();

    // The process's client; its settings can be replaced before it is first used for a request.
    static Client& shared();
    void setSettings(Settings settings);
    Settings settings() const;
    // Tests replace how the client learns about network routes.
    void setConnectivity(std::shared_ptr<Connectivity> connectivity);

    std::shared_ptr<DataTask> dataTask(Request request, Delegate delegate,
                                       dispatch::Queue delegateQueue = dispatch::main());

    // Loads the whole answer (bodies are capped at `limit` bytes: more fails with badServerResponse).
    // Any HTTP status is an answer; transport faults throw URLError.
    dispatch::Task<Fetched> fetch(Request request, size_t limit = 64u << 20);

    // Whether a request may go to this address: https, or http to a loopback host.
    static bool isAllowed(std::string_view url);

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

}  // namespace http
