#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brisel {

// Why the container engine didn't come up: left by the engine in "engine-status.json" of its folder
// and read by the app.
struct ContainerEngineFailure {
    enum class Code { folderInUse, socketInUse, socketPathTooLong, folderNotShared, cantListen, setup };

    Code code = Code::setup;
    std::string message;
    std::chrono::system_clock::time_point time;

    bool operator==(const ContainerEngineFailure&) const = default;

    static std::string_view codeName(Code code);
    static std::optional<Code> codeNamed(std::string_view name);

    // {"code": case name, "message": …, "time": seconds since 2001-01-01 UTC}.
    std::string json() const;
    // None unless all three keys are there with the right types and a known code.
    static std::optional<ContainerEngineFailure> parse(std::string_view text);
};

}  // namespace brisel
