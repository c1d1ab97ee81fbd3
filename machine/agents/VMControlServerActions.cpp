// brisel_act's arguments and actions read before anything touches the machine: every refusal comes
// out here, with the texts agents see.
#include "machine/agents/KeyboardText.h"
#include "machine/agents/VMControlKeys.h"
#include "machine/agents/VMControlServerAction.h"
#include "machine/agents/wire/JSONRPC.h"
#include "machine/agents/wire/VMControlFailure.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace brisel {

using nlohmann::json;
using Step = VMControlServer::Step;
using Target = VMControlServer::Target;
using Condition = VMControlServer::Condition;

namespace {

std::string joinWords(const std::set<std::string>& words) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : ", ") + word;
    return text;
}

std::string trimBlanks(const std::string& text) {
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t");
    return text.substr(start, end - start + 1);
}

std::set<std::string> keysBesides(const json& object, const std::set<std::string>& allowed) {
    std::set<std::string> extra;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!allowed.count(it.key())) extra.insert(it.key());
    }
    return extra;
}

// One action object's reader; every failure carries "Action n (name): ".
struct ActionReader {
    const json& object;
    size_t index;
    std::string name;

    [[noreturn]] void fail(const std::string& message) const {
        throw VMControlFailure("Action " + std::to_string(index + 1) + " (" + name + "): " + message);
    }
    bool has(const char* key) const { return object.contains(key); }

    void checkKeys(std::set<std::string> allowed) const {
        std::set<std::string> extra = keysBesides(object, allowed);
        extra.erase("action");
        if (extra.empty()) return;
        std::string message = "it doesn't take " + joinWords(extra);
        if (allowed.empty()) {
            message += ", nor anything else.";
        } else {
            message += "; it takes " + joinWords(allowed) + " (see brisel_act's schema).";
        }
        fail(message);
    }

    std::optional<ActPoint> point(const char* key) const {
        if (!has(key)) return std::nullopt;
        const json& value = object[key];
        if (value.is_array() && value.size() == 2) {
            auto x = numberValue(value[0]), y = numberValue(value[1]);
            if (x && y && *x >= 0 && *y >= 0) return ActPoint{*x, *y};
        }
        fail(std::string(key) + " must be [x, y], two numbers of 0 or more, in screenshot pixels.");
    }

    std::optional<ActRect> region(const json* value, const std::string& printed) const {
        if (!value) return std::nullopt;
        if (value->is_array() && value->size() == 4) {
            auto x0 = numberValue((*value)[0]), y0 = numberValue((*value)[1]);
            auto x1 = numberValue((*value)[2]), y1 = numberValue((*value)[3]);
            if (x0 && y0 && x1 && y1 && *x0 >= 0 && *y0 >= 0 && *x1 > *x0 && *y1 > *y0) {
                return ActRect{*x0, *y0, *x1 - *x0, *y1 - *y0};
            }
        }
        fail(printed + " must be [x0, y0, x1, y1] with x1 > x0 and y1 > y0, in screenshot pixels.");
    }

    std::optional<Target> target(const char* targetKey, const char* coordinateKey) const {
        auto coordinate = point(coordinateKey);
        if (!has(targetKey)) {
            if (coordinate) return Target{*coordinate};
            return std::nullopt;
        }
        if (coordinate) fail(std::string("give ") + coordinateKey + " or " + targetKey + ", not both.");
        const json& value = object[targetKey];
        std::string key = targetKey;
        if (value.is_array()) {
            if (value.size() == 2) {
                auto x = numberValue(value[0]), y = numberValue(value[1]);
                if (x && y && *x >= 0 && *y >= 0) return Target{ActPoint{*x, *y}};
            }
            fail(key + " must be [x, y] in screenshot pixels, {\"text\": \"\u2026\"}, or a reference such as \"t12\".");
        }
        if (value.is_string()) {
            const std::string& text = value.get_ref<const std::string&>();
            if (text.size() >= 2 && (text[0] == 't' || text[0] == 'e')) {
                long long number = 0;
                auto [end, ec] = std::from_chars(text.data() + 1, text.data() + text.size(), number);
                if (ec == std::errc() && end == text.data() + text.size() && number > 0) {
                    if (text[0] == 't') return Target{Target::Reference{number}};
                    return Target{Target::Element{number}};
                }
            }
            fail(key + " \"" + text + "\" isn't a reference: those are like \"t12\" or \"e12\". For text, give {\"text\": \"" +
                 text + "\"}.");
        }
        if (value.is_object()) {
            auto textValue = value.find("text");
            std::string trimmed = textValue != value.end() && textValue->is_string() ? trimBlanks(textValue->get<std::string>())
                                                                                     : "";
            size_t count = characterCount(trimmed);
            if (count >= 1 && count <= 200) {
                std::set<std::string> extra = keysBesides(value, {"text", "nth", "within", "near"});
                if (!extra.empty()) fail(key + " doesn't take " + joinWords(extra) + ".");
                Target::Text result{trimmed, std::nullopt, std::nullopt, std::nullopt};
                if (auto nth = value.find("nth"); nth != value.end()) {
                    auto n = numberValue(*nth);
                    if (!n || *n != std::trunc(*n) || *n < 1 || *n > 9.0e18) fail(key + ".nth must be 1 or more.");
                    result.nth = static_cast<long long>(*n);
                }
                if (auto near = value.find("near"); near != value.end()) {
                    std::optional<double> x, y;
                    if (near->is_array() && near->size() == 2) {
                        x = numberValue((*near)[0]);
                        y = numberValue((*near)[1]);
                    }
                    if (!x || !y) fail(key + ".near must be [x, y].");
                    result.near = ActPoint{*x, *y};
                }
                if (auto within = value.find("within"); within != value.end()) {
                    result.within = region(&*within, key + ".within");
                }
                return Target{result};
            }
        }
        fail(key + " must be {\"text\": \"\u2026\"} with 1 to 200 characters, a reference such as \"t12\", or [x, y].");
    }

    std::optional<Condition> until() const {
        if (!has("until")) return std::nullopt;
        const json& value = object["until"];
        const std::string generic = "until must be \"settled\", {\"text\": \"\u2026\"} or {\"changed\": true}.";
        if (value.is_string() && value == "settled") return Condition{Condition::Settled{}};
        if (!value.is_object()) fail(generic);
        std::set<std::string> extra = keysBesides(value, {"text", "gone", "changed", "within"});
        if (!extra.empty()) fail("until doesn't take " + joinWords(extra) + ".");
        std::optional<ActRect> within;
        if (auto w = value.find("within"); w != value.end()) within = region(&*w, "until.within");
        if (auto text = value.find("text"); text != value.end()) {
            std::string trimmed = text->is_string() ? trimBlanks(text->get<std::string>()) : "";
            size_t count = characterCount(trimmed);
            if (!text->is_string() || count < 1 || count > 200) fail("until.text must be 1 to 200 characters.");
            if (value.contains("changed")) fail("until takes text or changed, not both.");
            auto gone = value.find("gone");
            return Condition{Condition::Text{trimmed, gone != value.end() && gone->is_boolean() && gone->get<bool>(), within}};
        }
        auto changed = value.find("changed");
        if (changed != value.end() && changed->is_boolean() && changed->get<bool>() && !value.contains("gone")) {
            return Condition{Condition::Changed{within}};
        }
        fail(generic);
    }

    std::vector<Step::Chord> keys() const {
        auto value = object.find("text");
        if (value == object.end() || !value->is_string() || trimBlanks(value->get<std::string>()).empty()) {
            fail("text must name keys, such as \"Return\" or \"ctrl+s\".");
        }
        try {
            return KeyboardText::chords(value->get<std::string>());
        } catch (const KeyboardTextError& error) {
            fail(error.what());
        }
    }

    Step::Chord modifiers() const {
        const json* value = nullptr;
        int present = 0;
        for (const char* key : {"modifiers", "text"}) {
            if (has(key)) {
                value = &object[key];
                ++present;
            }
        }
        if (present == 0) return {};
        if (present == 2 || !value->is_string()) fail("give modifiers once, as text such as \"shift\".");
        if (trimBlanks(value->get<std::string>()).empty()) return {};
        std::vector<Step::Chord> chords;
        try {
            chords = KeyboardText::chords(value->get<std::string>());
        } catch (const KeyboardTextError& error) {
            fail(error.what());
        }
        bool allModifiers = chords.size() == 1 && std::all_of(chords[0].begin(), chords[0].end(), VMControlKeys::isModifier);
        if (!allModifiers) fail("modifiers are keys such as \"shift\", \"ctrl\", \"alt\" or \"cmd\", joined with +.");
        return chords[0];
    }

    std::optional<double> seconds(const char* key) const {
        auto value = numberValue(object[key]);
        if (!value || *value < 0 || *value > 30) return std::nullopt;
        return *value;
    }

    long long waitTimeout(long long defaultValue) const {
        if (!has("timeoutMs")) return defaultValue;
        auto value = numberValue(object["timeoutMs"]);
        if (!value || *value != std::trunc(*value) || *value < 0 || *value > 45000) {
            fail("timeoutMs must be an integer in 0\u202645000.");
        }
        return static_cast<long long>(*value);
    }
};

}  // namespace

VMControlServer::Action VMControlServer::parseAction(const json& value, size_t index) {
    if (!value.is_object() || !value.contains("action") || !value["action"].is_string()) {
        throw VMControlFailure("Action " + std::to_string(index + 1) + " must be an object with an action name.");
    }
    std::string name = value["action"].get<std::string>();
    const auto& names = actActionNames();
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        std::string all;
        for (const auto& n : names) all += (all.empty() ? "" : ", ") + n;
        throw VMControlFailure("Action " + std::to_string(index + 1) + ": unknown action \"" + name + "\". It takes " +
                               all + ".");
    }
    ActionReader r{value, index, name};
    auto made = [&](auto payload) { return Action{name, Step{std::move(payload)}}; };
    if (name == "left_click" || name == "right_click" || name == "middle_click" || name == "double_click" ||
        name == "triple_click") {
        r.checkKeys({"coordinate", "target", "modifiers", "text"});
        auto target = r.target("target", "coordinate");
        auto modifiers = r.modifiers();
        int bit = name == "right_click" ? 2 : name == "middle_click" ? 4 : 1;
        int count = name == "double_click" ? 2 : name == "triple_click" ? 3 : 1;
        return made(Step::Click{bit, count, target, modifiers});
    }
    if (name == "mouse_move") {
        r.checkKeys({"coordinate", "target"});
        auto target = r.target("target", "coordinate");
        if (!target) r.fail("it needs coordinate or target.");
        return made(Step::Move{*target});
    }
    if (name == "left_click_drag") {
        r.checkKeys({"start_coordinate", "from", "coordinate", "to", "durationMs", "modifiers", "text"});
        auto to = r.target("to", "coordinate");
        if (!to) r.fail("it needs coordinate or to: where the drag ends.");
        long long milliseconds = integerArgument("durationMs", value, 300, 50, 5000);
        auto from = r.target("from", "start_coordinate");
        auto modifiers = r.modifiers();
        return made(Step::Drag{from, *to, milliseconds, modifiers});
    }
    if (name == "left_mouse_down" || name == "left_mouse_up") {
        r.checkKeys({"coordinate", "target"});
        auto target = r.target("target", "coordinate");
        if (name == "left_mouse_down") return made(Step::ButtonDown{target});
        return made(Step::ButtonUp{target});
    }
    if (name == "scroll") {
        r.checkKeys({"scroll_direction", "scroll_amount", "coordinate", "target", "modifiers", "text"});
        int amount = static_cast<int>(integerArgument("scroll_amount", value, 3, 1, 100));
        auto direction = value.find("scroll_direction");
        std::string way = direction != value.end() && direction->is_string() ? direction->get<std::string>() : "";
        int dx = 0, dy = 0;
        if (way == "up") {
            dy = -amount;
        } else if (way == "down") {
            dy = amount;
        } else if (way == "left") {
            dx = -amount;
        } else if (way == "right") {
            dx = amount;
        } else {
            r.fail("scroll_direction must be up, down, left or right.");
        }
        auto target = r.target("target", "coordinate");
        auto modifiers = r.modifiers();
        return made(Step::Scroll{dx, dy, target, modifiers});
    }
    if (name == "type") {
        r.checkKeys({"text", "method"});
        auto text = value.find("text");
        if (text == value.end() || !text->is_string() || text->get_ref<const std::string&>().empty()) {
            r.fail("text must be what to type.");
        }
        if (characterCount(text->get_ref<const std::string&>()) > 5000) {
            r.fail("text must be at most 5,000 characters: split longer text over calls.");
        }
        if (auto method = value.find("method"); method != value.end()) {
            if (!method->is_string() || (*method != "auto" && *method != "keys")) r.fail("method must be auto or keys.");
        }
        return made(Step::Type{text->get<std::string>()});
    }
    if (name == "key") {
        r.checkKeys({"text", "repeat"});
        auto chords = r.keys();
        long long repeat = integerArgument("repeat", value, 1, 1, 100);
        return made(Step::Key{chords, repeat});
    }
    if (name == "hold_key") {
        r.checkKeys({"text", "duration"});
        auto chords = r.keys();
        if (chords.size() != 1) r.fail("hold one combination at a time.");
        if (!r.has("duration")) r.fail("it needs duration, in seconds.");
        auto seconds = r.seconds("duration");
        if (!seconds) r.fail("duration must be 0 to 30 seconds.");
        return made(Step::HoldKey{chords[0], *seconds});
    }
    if (name == "key_down" || name == "key_up") {
        r.checkKeys({"text"});
        auto chords = r.keys();
        if (chords.size() != 1) r.fail("give one combination.");
        if (name == "key_down") return made(Step::KeyDown{chords[0]});
        return made(Step::KeyUp{chords[0]});
    }
    if (name == "wait") {
        r.checkKeys({"duration", "until", "timeoutMs"});
        if (auto condition = r.until()) {
            if (r.has("duration")) r.fail("give duration or until, not both.");
            return made(Step::Wait{*condition, r.waitTimeout(10000), Step::WaitKind::wait});
        }
        if (r.has("timeoutMs")) r.fail("timeoutMs goes with until.");
        if (!r.has("duration")) r.fail("it needs duration (seconds) or until.");
        auto seconds = r.seconds("duration");
        if (!seconds) r.fail("duration must be 0 to 30 seconds.");
        return made(Step::Sleep{*seconds});
    }
    if (name == "expect") {
        r.checkKeys({"until", "timeoutMs"});
        auto condition = r.until();
        if (!condition) r.fail("it needs until.");
        return made(Step::Wait{*condition, r.waitTimeout(2000), Step::WaitKind::expect});
    }
    if (name == "zoom") {
        r.checkKeys({"region"});
        auto region = r.region(r.has("region") ? &value["region"] : nullptr, "region");
        if (!region) r.fail("it needs region.");
        return made(Step::Zoom{*region});
    }
    r.checkKeys({});
    if (name == "screenshot") return made(Step::Screenshot{});
    return made(Step::CursorPosition{});
}

VMControlServer::ActArguments VMControlServer::checkActArguments(const json& arguments, const UUID& client) {
    rejectUnexpectedArguments(arguments, {"actions", "observe", "settle", "timeoutMs", "lockScreen", "mask"});
    auto list = arguments.find("actions");
    if (list == arguments.end() || !list->is_array() || list->empty() || list->size() > 50) {
        throw VMControlFailure("actions must be a list of 1 to 50 actions.");
    }
    ActArguments checked;
    for (size_t i = 0; i < list->size(); ++i) checked.actions.push_back(parseAction((*list)[i], i));
    std::optional<std::string> treeReason = screenTreeReason();
    bool treeReadable = !treeReason;
    auto observe = arguments.find("observe");
    checked.observe = observe != arguments.end() && observe->is_string() ? observe->get<std::string>()
                                                                          : (treeReadable ? "tree" : "changes");
    static const std::set<std::string> observations = {"changes", "text", "tree", "screenshot", "changed_area", "none"};
    if (!observations.count(checked.observe)) {
        throw VMControlFailure("observe must be changes, text, tree, screenshot, changed_area or none.");
    }
    if (checked.observe == "tree") {
        if (treeReason) {
            throw VMControlFailure("observe \"tree\" can't be used here: " + *treeReason +
                                   " Nothing was done: call brisel_act again with observe \"screenshot\" to see the "
                                   "screen after the actions, or \"changes\" for the text that changed.");
        }
    }
    checked.settle = booleanArgument("settle", arguments, true);
    checked.lockScreen = booleanArgument("lockScreen", arguments, false);
    checked.timeoutMs = integerArgument("timeoutMs", arguments, 20000, 1000, 45000);
    if (auto mask = arguments.find("mask"); mask != arguments.end()) {
        if (mask->is_boolean()) {
            checked.mask = mask->get<bool>();
        } else {
            try {
                checked.maskMessage = stringArgument("mask", arguments, 80);
            } catch (const VMControlFailure&) {
                throw VMControlFailure("mask is what you're doing, 1 to 80 characters, or true.");
            }
            checked.mask = true;
        }
    }
    if (auto refusal = inputBlockedReason(client)) throw VMControlFailure(*refusal);
    if (controller && *controller != client) {
        throw VMControlFailure("Another client owns the VM's input. It must release input or disconnect first.");
    }
    if (driving) throw VMControlFailure("Another brisel_act call is still running. Wait for its answer.");
    if (singleEventsRunning != 0) {
        throw VMControlFailure("A brisel_mouse_move, brisel_mouse_button, brisel_scroll or brisel_key call is still "
                               "running. Wait for its answer.");
    }
    return checked;
}

}  // namespace brisel
