#pragma once
// The guest tools' tree of the screen: windows front to back with their elements, an OS prompt that
// holds the input, and the desktop shell's own elements. Decoded strictly: a value of the wrong type
// anywhere fails the whole document.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

struct ScreenTree {
    struct Node {
        std::string role;
        std::vector<double> rect;
        std::optional<std::string> name, text, value, url, source;
        std::optional<std::vector<std::string>> states, actions;
    };
    struct Window {
        std::string id, app, title;
        std::vector<double> rect;
        std::optional<std::string> kind, url, note;
        std::optional<bool> focused, cut;
        std::optional<std::vector<std::string>> flags, more;
        std::optional<std::vector<double>> scroll;
        std::optional<std::vector<Node>> nodes;
    };
    struct Prompt {
        std::string kind;
        std::optional<std::string> app, title, text, note;
        std::optional<std::vector<double>> rect;
        std::optional<std::vector<Node>> nodes;
    };

    std::optional<long long> v;
    std::optional<std::vector<std::string>> notes;
    std::optional<std::vector<double>> screen;
    std::optional<double> scale;
    std::optional<bool> overview, locked, shellCut;
    std::optional<Prompt> prompt;
    std::optional<std::vector<Window>> windows;
    std::optional<std::vector<Node>> shell;
    std::optional<std::string> shellName, error;
    std::optional<long long> ms;

    static std::optional<ScreenTree> decode(std::string_view bytes);
};

}  // namespace brisel
