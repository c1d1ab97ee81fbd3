#pragma once
// The error of the whole QCOW2 engine: a failed system call (an operation text and an errno) or a
// refused disk (a message). Its description is the text shown to people.
#include <stdexcept>
#include <string>

namespace korvane {

class QCOW2Error : public std::runtime_error {
public:
    enum class Kind { system, format };

    // "<operation>: <the system's text for the errno>"
    static QCOW2Error system(const std::string& operation, int error);
    // "qcow2: <message>"
    static QCOW2Error format(const std::string& message);

    Kind kind() const { return m_kind; }
    // The operation text of a system error ("open <path>", "read", "write", "sync", "flush", "truncate").
    const std::string& operation() const { return m_operation; }
    int error() const { return m_error; }
    // The message of a format error.
    const std::string& message() const { return m_message; }

private:
    QCOW2Error(Kind kind, const std::string& description, std::string operation, int error, std::string message);
    Kind m_kind;
    std::string m_operation;
    int m_error;
    std::string m_message;
};

// Thrown by the long operations (conversion, streaming an image) when their cancellation test said so.
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("the operation was cancelled") {}
};

}  // namespace korvane
