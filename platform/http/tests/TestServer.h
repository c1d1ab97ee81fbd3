#pragma once
// Starts the loopback test server (server.py) for one test: files served from a folder of the
// test's own, a script of misbehaviours, the log of what clients sent. The server ends with the
// object (its standard input closes).
#include <filesystem>
#include <string>
#include <vector>

namespace http::testing {

class TestServer {
public:
    enum class Scheme { http, https };
    // With https, a fresh authority and a certificate for 127.0.0.1 and localhost are made with
    // openssl; caFile() names the authority's certificate.
    explicit TestServer(Scheme scheme = Scheme::http);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    const std::filesystem::path& root() const { return m_root; }
    std::string url(const std::string& path) const;
    int port() const { return m_port; }
    std::filesystem::path caFile() const { return m_keys / "ca.pem"; }

    // Each entry is one JSON object, taken by one request in order (see server.py).
    void setScript(const std::vector<std::string>& actions);
    // The JSON lines of the requests so far.
    std::vector<std::string> requests() const;
    void writeFile(const std::string& name, const std::string& bytes) const;

private:
    std::filesystem::path m_root;
    std::filesystem::path m_keys;
    Scheme m_scheme;
    int m_port = 0;
    int m_pid = -1;
    int m_input = -1;
};

// Runs a command through /bin/sh (test set-up only) and throws when it fails.
void runShell(const std::string& command);

}  // namespace http::testing
