#pragma once
// How a machine ended; the first reason recorded wins.
#include <string>

namespace korvane {

struct StopReason {
    enum class Kind { failed, powerOff, reset, halted };
    Kind kind = Kind::halted;
    std::string message;  // for failed

    static StopReason failed(std::string message) { return {Kind::failed, std::move(message)}; }
    static StopReason powerOff() { return {Kind::powerOff, {}}; }
    static StopReason reset() { return {Kind::reset, {}}; }
    static StopReason halted() { return {Kind::halted, {}}; }

    bool operator==(const StopReason& other) const {
        return kind == other.kind && (kind != Kind::failed || message == other.message);
    }
    // "powerOff", "reset", "halted" or failed("<message>").
    std::string text() const {
        switch (kind) {
        case Kind::failed: return "failed(\"" + message + "\")";
        case Kind::powerOff: return "powerOff";
        case Kind::reset: return "reset";
        case Kind::halted: return "halted";
        }
        return "halted";
    }
};

}  // namespace korvane
