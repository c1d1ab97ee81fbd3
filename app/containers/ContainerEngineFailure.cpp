#include "app/containers/ContainerEngineFailure.h"

#include "foundation/FoundationError.h"
#include "foundation/JSONFile.h"

#include <nlohmann/json.hpp>

namespace brisel {

namespace {

// The reference date of the stored times: 2001-01-01 00:00:00 UTC, in seconds since 1970.
constexpr double referenceDate = 978307200;
constexpr std::string_view names[] = {"folderInUse", "socketInUse", "socketPathTooLong",
                                      "folderNotShared", "cantListen", "setup"};

}  // namespace

std::string_view ContainerEngineFailure::codeName(Code code) {
    return names[size_t(code)];
}

std::optional<ContainerEngineFailure::Code> ContainerEngineFailure::codeNamed(std::string_view name) {
    for (size_t i = 0; i < std::size(names); ++i)
        if (names[i] == name) return Code(i);
    return std::nullopt;
}

std::string ContainerEngineFailure::json() const {
    double seconds = std::chrono::duration<double>(time.time_since_epoch()).count() - referenceDate;
    return nlohmann::json{{"code", codeName(code)}, {"message", message}, {"time", seconds}}.dump();
}

std::optional<ContainerEngineFailure> ContainerEngineFailure::parse(std::string_view text) {
    nlohmann::json document;
    try {
        document = parseJSON(text, "engine-status.json");
    } catch (const FoundationError&) {
        return std::nullopt;
    }
    if (!document.is_object()) return std::nullopt;
    auto code = document.find("code"), message = document.find("message"), time = document.find("time");
    if (code == document.end() || message == document.end() || time == document.end() || !code->is_string() ||
        !message->is_string() || !time->is_number())
        return std::nullopt;
    auto known = codeNamed(code->get<std::string>());
    if (!known) return std::nullopt;
    ContainerEngineFailure failure;
    failure.code = *known;
    failure.message = message->get<std::string>();
    auto since1970 = std::chrono::duration<double>(time->get<double>() + referenceDate);
    failure.time = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since1970));
    return failure;
}

}  // namespace brisel
