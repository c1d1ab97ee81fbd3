#include "machine/agents/ScreenTree.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace brisel {

using nlohmann::json;

namespace {

struct Malformed {};

const json* member(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

std::string text(const json& value) {
    if (!value.is_string()) throw Malformed{};
    return value.get<std::string>();
}
double number(const json& value) {
    if (!value.is_number()) throw Malformed{};
    return value.get<double>();
}
bool flag(const json& value) {
    if (!value.is_boolean()) throw Malformed{};
    return value.get<bool>();
}
long long integer(const json& value) {
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_float() && value.get<double>() == std::trunc(value.get<double>()) &&
        std::fabs(value.get<double>()) < 9e18) {
        return static_cast<long long>(value.get<double>());
    }
    throw Malformed{};
}
template <class T, class Read>
std::vector<T> list(const json& value, Read read) {
    if (!value.is_array()) throw Malformed{};
    std::vector<T> items;
    items.reserve(value.size());
    for (const auto& item : value) items.push_back(read(item));
    return items;
}
template <class T, class Read>
std::optional<T> optional(const json& object, const char* key, Read read) {
    const json* value = member(object, key);
    if (!value) return std::nullopt;
    return read(*value);
}
template <class T, class Read>
std::optional<std::vector<T>> optionalList(const json& object, const char* key, Read read) {
    const json* value = member(object, key);
    if (!value) return std::nullopt;
    return list<T>(*value, read);
}
const json& required(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value) throw Malformed{};
    return *value;
}

ScreenTree::Node node(const json& value) {
    if (!value.is_object()) throw Malformed{};
    ScreenTree::Node n;
    n.role = text(required(value, "role"));
    n.rect = list<double>(required(value, "rect"), number);
    n.name = optional<std::string>(value, "name", text);
    n.text = optional<std::string>(value, "text", text);
    n.value = optional<std::string>(value, "value", text);
    n.url = optional<std::string>(value, "url", text);
    n.source = optional<std::string>(value, "source", text);
    n.states = optionalList<std::string>(value, "states", text);
    n.actions = optionalList<std::string>(value, "actions", text);
    return n;
}

ScreenTree::Window windowOf(const json& value) {
    if (!value.is_object()) throw Malformed{};
    ScreenTree::Window w;
    w.id = text(required(value, "id"));
    w.app = text(required(value, "app"));
    w.title = text(required(value, "title"));
    w.rect = list<double>(required(value, "rect"), number);
    w.kind = optional<std::string>(value, "kind", text);
    w.url = optional<std::string>(value, "url", text);
    w.note = optional<std::string>(value, "note", text);
    w.focused = optional<bool>(value, "focused", flag);
    w.cut = optional<bool>(value, "cut", flag);
    w.flags = optionalList<std::string>(value, "flags", text);
    w.more = optionalList<std::string>(value, "more", text);
    w.scroll = optionalList<double>(value, "scroll", number);
    w.nodes = optionalList<ScreenTree::Node>(value, "nodes", node);
    return w;
}

ScreenTree::Prompt promptOf(const json& value) {
    if (!value.is_object()) throw Malformed{};
    ScreenTree::Prompt p;
    p.kind = text(required(value, "kind"));
    p.app = optional<std::string>(value, "app", text);
    p.title = optional<std::string>(value, "title", text);
    p.text = optional<std::string>(value, "text", text);
    p.note = optional<std::string>(value, "note", text);
    p.rect = optionalList<double>(value, "rect", number);
    p.nodes = optionalList<ScreenTree::Node>(value, "nodes", node);
    return p;
}

}  // namespace

std::optional<ScreenTree> ScreenTree::decode(std::string_view bytes) {
    json document = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!document.is_object()) return std::nullopt;
    try {
        ScreenTree tree;
        tree.v = optional<long long>(document, "v", integer);
        tree.notes = optionalList<std::string>(document, "notes", text);
        tree.screen = optionalList<double>(document, "screen", number);
        tree.scale = optional<double>(document, "scale", number);
        tree.overview = optional<bool>(document, "overview", flag);
        tree.locked = optional<bool>(document, "locked", flag);
        tree.shellCut = optional<bool>(document, "shellCut", flag);
        tree.prompt = optional<Prompt>(document, "prompt", promptOf);
        tree.windows = optionalList<Window>(document, "windows", windowOf);
        tree.shell = optionalList<Node>(document, "shell", node);
        tree.shellName = optional<std::string>(document, "shellName", text);
        tree.error = optional<std::string>(document, "error", text);
        tree.ms = optional<long long>(document, "ms", integer);
        return tree;
    } catch (const Malformed&) {
        return std::nullopt;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

}  // namespace brisel
