#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace brisel::containers {

class HTTPConnection;

// The engine API's listening Unix socket and its accept loop. Only clients of this process's own
// user are served: others are cut off before a byte is read or written.
class DockerHTTPServer {
public:
    using Handler = std::function<void(std::shared_ptr<HTTPConnection>)>;

    class ListenError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
        ~ListenError() override;
    };

    // Binds and listens (mode 0600, backlog 128). A socket file left behind is removed unless
    // another engine answers on it. ListenError with the sentence for the start report.
    DockerHTTPServer(std::string path, Handler handler);
    ~DockerHTTPServer();
    DockerHTTPServer(const DockerHTTPServer&) = delete;
    DockerHTTPServer& operator=(const DockerHTTPServer&) = delete;

    // Starts the accept thread ("Docker API"); every client gets a detached thread of its own.
    void start();
    // Ends accepting: the socket file goes away and the accept thread returns.
    void stop();

    const std::string& path() const { return m_path; }

    // Whether something accepts connections on the Unix socket at `path`.
    static bool isAnswering(const std::string& path);

private:
    void acceptLoop();

    std::string m_path;
    Handler m_handler;
    int m_descriptor = -1;
    std::mutex m_stopped;
    bool m_isStopped = false;
    std::thread m_thread;
};

}  // namespace brisel::containers
