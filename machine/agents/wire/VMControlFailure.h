#pragma once
// The control server's error value: one sentence for the agent, which is also its description.
#include <stdexcept>
#include <string>

namespace brisel {

class VMControlFailure : public std::runtime_error {
public:
    explicit VMControlFailure(std::string message);
    ~VMControlFailure() override;
    const std::string& message() const { return m_message; }

private:
    std::string m_message;
};

}  // namespace brisel
