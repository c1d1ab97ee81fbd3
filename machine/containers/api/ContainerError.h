#pragma once
#include <stdexcept>
#include <string>

namespace brisel::containers {

// The engine's error: the message a client sees and the HTTP status it is answered with. Handlers
// throw it; the connection loop turns it into {"message": …} with that status.
class ContainerError : public std::runtime_error {
public:
    ContainerError(int status, const std::string& message);
    ~ContainerError() override;

    int status() const { return m_status; }
    std::string message() const { return what(); }

private:
    int m_status;
};

}  // namespace brisel::containers
