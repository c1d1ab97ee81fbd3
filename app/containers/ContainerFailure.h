#pragma once
// Why Containers isn't running: a sentence for the user, one word and one plain English sentence for
// programs and coding agents.
#include "app/containers/ContainerEngineFailure.h"

#include <filesystem>
#include <string>
#include <variant>

namespace brisel {

struct ContainerFailure {
    struct Install {
        std::string text;
        bool operator==(const Install&) const = default;
    };
    struct Agent {
        std::string text;
        bool operator==(const Agent&) const = default;
    };
    struct NotStopped {
        std::string reason;
        bool operator==(const NotStopped&) const = default;
    };
    struct Crashed {
        bool operator==(const Crashed&) const = default;
    };
    struct NotAnswering {
        bool operator==(const NotAnswering&) const = default;
    };
    using Case = std::variant<ContainerEngineFailure, Install, Agent, NotStopped, Crashed, NotAnswering>;
    Case reason;

    bool operator==(const ContainerFailure& other) const;

    // The engine's socket is named afresh from the library root in the main app's settings.
    std::string text() const;
    std::string reportCode() const;
    std::string reportText() const;
    // The same with the socket given.
    std::string text(const std::filesystem::path& socket) const;
    std::string reportText(const std::filesystem::path& socket) const;

    static std::filesystem::path currentSocket();
};

}  // namespace brisel
