// brisel_tree: the guest's screen read as windows and elements, answered as lines and as structured
// content, with element references agents aim at.
#include "machine/agents/AgentTree.h"

#include "machine/agents/ScreenTree.h"
#include "machine/agents/VMControlServer.h"
#include "machine/agents/wire/JSONRPC.h"
#include "machine/agents/wire/VMControlFailure.h"

#include <cmath>

namespace brisel {

using nlohmann::json;

namespace {

const char* const insteadAdvice = " See the screen with brisel_screenshot instead (brisel_observe reads its text).";
const char* const nowAdvice = " See the screen with brisel_screenshot now; brisel_tree may work again in a moment.";

bool counts(const std::vector<double>& rect) { return rect.size() == 4 && rect[2] > 0 && rect[3] > 0; }

std::string joined(const std::vector<std::string>& words, const std::string& separator) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : separator) + word;
    return text;
}

// The guest's numbers can be anything: they saturate before they become integers.
double saturated(double value) {
    if (std::isnan(value)) return 0;
    return std::clamp(value, -9.0e15, 9.0e15);
}
long long rounded(double value) { return std::llround(saturated(value)); }
long long floored(double value) { return static_cast<long long>(std::floor(saturated(value))); }

struct Promptwords {
    const char* headline;
    char advice;
};

const char* advice(char which) {
    switch (which) {
    case 'A':
        return "It takes every click and key until it's answered, and the windows listed below wait behind it. Answer "
               "it with its buttons (brisel_act clicks them), or press Escape for No. When it asks for the account's "
               "password, the brisel server's brisel_type_password types the one Brisel keeps once its password field "
               "has the keyboard focus: you never see it, and needn't ask the user for it.";
    case 'B':
        return "It takes the keyboard until it's answered. When it asks for the account's password, the brisel "
               "server's brisel_type_password types the one Brisel keeps once its password field has the keyboard "
               "focus: you never see it, and needn't ask the user for it. Its Cancel or Don't Allow button refuses.";
    case 'C':
        return "No window takes input until someone signs in: brisel_sign_in signs in with the password Brisel keeps, "
               "which you never see. brisel_act with lockScreen true clicks and types there.";
    default: return "It may take the input until it's answered: answer it with its buttons (brisel_act clicks them).";
    }
}

Promptwords promptWords(const std::string& kind) {
    if (kind == "uac") return {"User Account Control asks to let an app make changes as administrator", 'A'};
    if (kind == "credentials") return {"Windows asks for an account's name and password", 'B'};
    if (kind == "sign-in") return {"Windows' sign-in screen shows", 'C'};
    if (kind == "lock") return {"The screen is locked", 'C'};
    if (kind == "secure") return {"Windows' secure desktop shows", 'A'};
    if (kind == "admin") return {"macOS asks for an administrator's name and password", 'B'};
    if (kind == "authentication") return {"macOS asks to authenticate with a password or Touch ID", 'B'};
    if (kind == "privacy") return {"macOS asks for a privacy permission", 'D'};
    return {"An OS prompt shows", 'D'};
}

// One rendering's shared state.
struct Rendering {
    double u = 1;         // frame pixels per tree unit
    double s = 1;         // screenshot pixels per frame pixel
    long long sw = 1280, sh = 800;
    std::pair<double, double> frameSize{1280, 800};
    std::optional<std::string> filter;
    std::string normalizedFilter;
    long long limit = 300;
    long long listed = 0, past = 0;
    ElementReferences* references = nullptr;
    const VMScreenReading* reading = nullptr;

    ElementReferences::Box frameBox(const std::vector<double>& r) const {
        return {r[0] * u, r[1] * u, r[2] * u, r[3] * u};
    }
    std::array<long long, 4> box(const std::vector<double>& r) const {
        auto R = frameBox(r);
        long long x1 = rounded(s * R.x), y1 = rounded(s * R.y);
        return {x1, y1, x1 + rounded(s * R.width), y1 + rounded(s * R.height)};
    }
    std::string regionText(const std::vector<double>& r) const {
        auto b = box(r);
        return std::to_string(b[0]) + "," + std::to_string(b[1]) + "\u2013" + std::to_string(b[2]) + "," +
               std::to_string(b[3]);
    }
    std::string regionHint(const std::vector<double>& r) const {
        if (!counts(r)) return "brisel_screenshot shows it";
        auto b = box(r);
        return "brisel_screenshot with region [" + std::to_string(b[0]) + ", " + std::to_string(b[1]) + ", " +
               std::to_string(b[2]) + ", " + std::to_string(b[3]) + "] shows it";
    }
    std::string normalized(const std::string& text) const {
        return reading && reading->normalizedText ? reading->normalizedText(text) : text;
    }

    json elements(const std::vector<ScreenTree::Node>& nodes, std::vector<std::string>& lines) {
        json objects = json::array();
        for (const auto& node : nodes) {
            if (filter) {
                bool says = false;
                for (const auto* field : {&node.name, &node.text, &node.value}) {
                    if (*field && normalized(**field).find(normalizedFilter) != std::string::npos) says = true;
                }
                if (!says) continue;
            }
            if (!counts(node.rect)) continue;
            if (listed >= limit) {
                ++past;
                continue;
            }
            ++listed;
            std::string label = node.name ? *node.name : (node.role != "terminal" && node.text ? *node.text : "");
            auto R = frameBox(node.rect);
            std::string ref = references->reference(node.role, label, R, frameSize);
            long long x = std::clamp<long long>(floored(s * (R.x + R.width / 2)), 0, std::max<long long>(sw - 1, 0));
            long long y = std::clamp<long long>(floored(s * (R.y + R.height / 2)), 0, std::max<long long>(sh - 1, 0));
            long long width = rounded(s * R.width), height = rounded(s * R.height);
            std::string line = "  " + ref + " " + node.role;
            if (!label.empty()) line += " \u201c" + cutText(label, 80) + "\u201d";
            if (node.value) line += " = \u201c" + cutText(*node.value, 60) + "\u201d";
            line += " (" + std::to_string(x) + "," + std::to_string(y) + ") " + std::to_string(width) + "\u00d7" +
                    std::to_string(height);
            if (node.states && !node.states->empty()) line += " [" + joined(*node.states, ", ") + "]";
            if (node.url) line += " \u2192 " + cutText(*node.url, 100);
            lines.push_back(line);
            if (node.role == "terminal" && node.text) {
                std::vector<std::string> terminal;
                size_t start = 0;
                while (true) {
                    size_t end = node.text->find('\n', start);
                    terminal.push_back(node.text->substr(start, end == std::string::npos ? std::string::npos : end - start));
                    if (end == std::string::npos) break;
                    start = end + 1;
                }
                size_t first = terminal.size() > 20 ? terminal.size() - 20 : 0;
                for (size_t i = first; i < terminal.size(); ++i) lines.push_back("    \u2502 " + cutText(terminal[i], 160));
            }
            json object = {{"ref", ref}, {"role", node.role}, {"x", x}, {"y", y}, {"width", width}, {"height", height}};
            if (node.name) object["name"] = *node.name;
            if (node.text) object["text"] = *node.text;
            if (node.value) object["value"] = *node.value;
            if (node.states && !node.states->empty()) object["states"] = *node.states;
            if (node.actions && !node.actions->empty()) object["actions"] = *node.actions;
            if (node.url) object["url"] = *node.url;
            objects.push_back(std::move(object));
        }
        return objects;
    }
};

}  // namespace

std::pair<std::vector<std::string>, json> renderScreenTree(VMControlServer& server, const ScreenTree& tree,
                                                           const std::optional<ScreenFrameInfo>& frame,
                                                           const UUID& client, const std::optional<std::string>& filter,
                                                           long long limit, bool shell, bool screenLine,
                                                           const std::optional<std::pair<std::string, json>>& screenPrompt,
                                                           int display) {
    Rendering r;
    r.reading = &server.screenReading;
    r.limit = limit;
    r.filter = filter;
    if (filter) r.normalizedFilter = r.normalized(*filter);
    bool screenCounts = tree.screen && tree.screen->size() == 2 && (*tree.screen)[0] > 0 && (*tree.screen)[1] > 0;
    std::optional<ScreenFrameInfo> size = frame;
    if (!size && server.screenReading.latestFrame) size = server.screenReading.latestFrame(display);
    if (size && size->width > 0 && size->height > 0) {
        r.frameSize = {size->width, size->height};
        r.u = screenCounts ? size->width / (*tree.screen)[0] : 1;
    } else if (screenCounts) {
        r.frameSize = {(*tree.screen)[0], (*tree.screen)[1]};
    }
    double chosen = 1280;
    if (server.screenReading.screenshotWidth) {
        if (auto width = server.screenReading.screenshotWidth(client)) chosen = *width;
    }
    r.s = r.frameSize.first >= 1 ? std::min(chosen / r.frameSize.first, 1.0) : 1;
    r.sw = rounded(r.frameSize.first * r.s);
    r.sh = rounded(r.frameSize.second * r.s);
    ElementReferences& references = server.elementRefs[client];
    r.references = &references;

    std::vector<std::string> lines;
    json object = {{"screen", {{"width", r.sw}, {"height", r.sh}}}, {"ms", tree.ms.value_or(0)}};
    if (frame) object["frame"] = frame->number;
    std::string header = "Tree read in " + std::to_string(tree.ms.value_or(0)) + " ms.";
    if (filter) header += " Only elements that say \u201c" + *filter + "\u201d.";
    if (screenLine) {
        lines.push_back("Screen " + std::to_string(r.sw) + "\u00d7" + std::to_string(r.sh) + " (screenshot pixels)" +
                        (frame ? ", frame " + std::to_string(frame->number) : std::string()) + ". " + header);
    } else {
        lines.push_back(header);
    }

    if (tree.prompt) {
        const auto& p = *tree.prompt;
        auto words = promptWords(p.kind);
        std::string headline = words.headline;
        if (p.app && p.kind != "sign-in" && p.kind != "lock") headline += " (" + *p.app + ")";
        std::string line = "\u26a0 " + headline;
        if (p.title && !p.title->empty()) line += " \u201c" + cutText(*p.title, 80) + "\u201d";
        if (p.text && !p.text->empty()) line += " \u2014 " + cutText(*p.text, 300);
        lines.push_back(line + ". " + advice(words.advice));
        json promptObject = {{"kind", p.kind}};
        if (p.app) promptObject["app"] = *p.app;
        if (p.title) promptObject["title"] = *p.title;
        if (p.text) promptObject["text"] = *p.text;
        if (p.nodes && !p.nodes->empty()) {
            promptObject["elements"] = r.elements(*p.nodes, lines);
        } else if (screenPrompt && frame) {
            lines.push_back("  Read from the screen: " + screenPrompt->first);
            promptObject["screen"] = screenPrompt->second;
        } else {
            std::string x = p.note ? *p.note + ". brisel_observe reads its text and buttons, and brisel_screenshot shows it."
                                   : "Its elements aren't readable: brisel_observe reads its text and buttons, and "
                                     "brisel_screenshot shows it.";
            lines.push_back("  (" + x + ")");
        }
        if (p.rect && counts(*p.rect)) {
            auto b = r.box(*p.rect);
            promptObject["box"] = {b[0], b[1], b[2], b[3]};
        }
        if (p.note) promptObject["note"] = *p.note;
        object["prompt"] = std::move(promptObject);
    }

    std::vector<std::string> notes;
    if (tree.notes) {
        notes = *tree.notes;
        if (!notes.empty()) notes.push_back("What the tree lacks, brisel_screenshot shows.");
    }
    if (!tree.prompt && tree.locked.value_or(false)) {
        notes.push_back("The screen is locked: windows' elements aren't read until it's unlocked. GNOME Shell's below "
                        "are the lock screen's: brisel_act signs in there with lockScreen true.");
    }
    if (tree.overview.value_or(false)) {
        notes.push_back("GNOME's overview shows: windows' elements aren't read until it closes (the key Escape). GNOME "
                        "Shell's below are the overview's.");
    }
    lines.insert(lines.end(), notes.begin(), notes.end());
    object["notes"] = notes;
    if (tree.locked.value_or(false)) object["locked"] = true;
    if (tree.overview.value_or(false)) object["overview"] = true;

    const std::vector<ScreenTree::Window> none;
    const auto& windows = tree.windows ? *tree.windows : none;
    lines.push_back(windows.empty() ? "No windows." : "Windows, front to back:");
    json windowObjects = json::array();
    for (const auto& w : windows) {
        std::string label = !w.app.empty() ? w.app : (w.kind ? *w.kind : "window");
        std::string line = "\u25aa [" + w.id + "] " + label;
        if (!w.title.empty() && w.title != w.app) line += " \u2014 \u201c" + cutText(w.title, 80) + "\u201d";
        if (counts(w.rect)) line += " " + r.regionText(w.rect);
        std::vector<std::string> flags;
        if (w.focused.value_or(false)) flags.push_back("focused");
        if (w.flags) flags.insert(flags.end(), w.flags->begin(), w.flags->end());
        if (!flags.empty()) line += " " + joined(flags, ", ");
        if (w.url) line += " \u2192 " + cutText(*w.url, 100);
        if (w.more && !w.more->empty()) line += " (the page has more " + joined(*w.more, " and ") + ": scroll)";
        lines.push_back(line);
        std::optional<std::string> gap;
        if (w.note) {
            gap = *w.note + ": " + r.regionHint(w.rect);
        } else if ((!w.nodes || !w.nodes->empty()) && w.cut.value_or(false)) {
            gap = "cut short: there's more in it. brisel_tree with window \"" + w.id + "\" and text finds the rest; " +
                  r.regionHint(w.rect);
        } else if (w.nodes && w.nodes->empty()) {
            gap = "no elements read: its app tells the accessibility tree nothing here. " + r.regionHint(w.rect);
        }
        if (gap) lines.push_back("  (" + *gap + ")");
        json windowObject = {{"id", w.id}, {"app", w.app}, {"title", w.title}};
        if (counts(w.rect)) {
            auto b = r.box(w.rect);
            windowObject["box"] = {b[0], b[1], b[2], b[3]};
        }
        if (!flags.empty()) windowObject["flags"] = flags;
        if (w.kind && *w.kind != "window") windowObject["kind"] = *w.kind;
        if (w.url) windowObject["url"] = *w.url;
        if (w.more && !w.more->empty()) windowObject["more"] = *w.more;
        if (gap) windowObject["gap"] = *gap;
        if (w.nodes) {
            windowObject["elements"] = r.elements(*w.nodes, lines);
            if (w.cut.value_or(false)) windowObject["cut"] = true;
        }
        windowObjects.push_back(std::move(windowObject));
    }
    object["windows"] = std::move(windowObjects);

    if (shell && tree.shell) {
        std::vector<std::string> shellLines;
        long long before = r.listed;
        object["shell"] = r.elements(*tree.shell, shellLines);
        if (!(filter && r.listed == before)) {
            lines.push_back(tree.shellName.value_or("GNOME Shell (top bar, dock, menus, notifications)") + ":");
            lines.insert(lines.end(), shellLines.begin(), shellLines.end());
            if (tree.shellCut.value_or(false)) {
                lines.push_back("  (cut short: there's more. brisel_tree with text finds the rest; brisel_screenshot "
                                "shows it)");
            }
        }
    }
    if (r.past > 0) {
        lines.push_back("\u2026 and " + std::to_string(r.past) + " more elements past the limit (" +
                        std::to_string(limit) +
                        "): ask brisel_tree for one window (window), for text, or a higher limit (1000 at most).");
    }
    if (filter && r.listed == 0) {
        lines.push_back("No element says \u201c" + *filter +
                        "\u201d: brisel_observe with mode find finds text the tree hasn't (pictures, canvases, apps that "
                        "tell the accessibility tree nothing), and brisel_screenshot shows the screen.");
    }
    return {lines, object};
}

std::optional<std::string> VMControlServer::screenTreeReason() const {
    if (!m_backend.screenTree) {
        return "This VM's screen can't be read as a tree: Windows VMs can with Brisel Tools 0.76, macOS VMs with 0.42, "
               "and Linux VMs in GNOME with 0.45.";
    }
    if (m_backend.screenTreeUnavailable) return m_backend.screenTreeUnavailable();
    return std::nullopt;
}

std::optional<std::string> VMControlServer::treeHint(const UUID& client) {
    if (treeNudged.count(client) || screenTreeReason()) return std::nullopt;
    treeNudged.insert(client);
    return "This VM reads its screen as a tree: brisel_tree lists its windows and their elements (role, name, value, "
           "position) in milliseconds, with references like e12 that brisel_act aims at, and brisel_act answers with "
           "the focused window's elements by default. Read the screen with it first: a screenshot is the fallback, for "
           "what the tree misses or when acting on it didn't get the result you expected.";
}

namespace {

// Waits for the guest tools' answer to one tree request.
dispatch::Task<std::pair<std::optional<std::string>, std::string>> fetchTreeBytes(
    std::function<void(std::string, std::function<void(std::optional<std::string>, std::string)>)> screenTree,
    std::string request) {
    using Answer = std::pair<std::optional<std::string>, std::string>;
    auto awaiter = dispatch::completion<Answer>([screenTree, request](dispatch::Resume<Answer> resume) {
        screenTree(request, [resume](std::optional<std::string> answer, std::string failure) {
            resume(Answer{std::move(answer), std::move(failure)});
        });
    });
    Answer answer = co_await std::move(awaiter);
    co_return answer;
}

}  // namespace

std::optional<json> VMControlServer::runTreeTool(const json& arguments, const json& id, const UUID& client,
                                                 int display) {
    rejectUnexpectedArguments(arguments, {"window", "text", "limit", "shell"});
    if (auto reason = screenTreeReason()) throw VMControlFailure(finishSentence(*reason) + insteadAdvice);
    std::string window = stringArgument("window", arguments, 32).value_or("focused");
    if (window != "focused" && window != "all" &&
        window.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        throw VMControlFailure(
            "window must be \"focused\", \"all\", or a window's id from the list, such as \"1a2b3c\".");
    }
    std::optional<std::string> text = stringArgument("text", arguments, 200);
    long long limit = integerArgument("limit", arguments, 300, 1, 1000);
    bool shell = booleanArgument("shell", arguments, true);
    treeNudged.insert(client);
    std::weak_ptr<VMControlServer> weak = weak_from_this();
    auto screenTree = m_backend.screenTree;
    return startCall(id, client, [](std::weak_ptr<VMControlServer> weak, decltype(screenTree) screenTree, UUID client,
                                    std::string window, std::optional<std::string> text, long long limit, bool shell,
                                    int display) -> CallBody {
        std::optional<ScreenFrameInfo> frame;
        if (auto self = weak.lock()) {
            if (self->screenReading.currentFrame) frame = self->screenReading.currentFrame(client);
        } else {
            co_return std::nullopt;
        }
        // Named values only around co_await: GCC 12 may destroy a temporary there twice.
        std::string request = json{{"window", window}, {"limit", limit}, {"shell", shell}}.dump();
        auto fetch = fetchTreeBytes(screenTree, request);
        std::pair<std::optional<std::string>, std::string> answer = co_await std::move(fetch);
        std::optional<ScreenTree> tree;
        if (answer.first) tree = ScreenTree::decode(*answer.first);
        if (!tree) co_return toolErrorResult(finishSentence("Brisel Tools' tree of the screen didn't read.") + nowAdvice);
        if (tree->error) {
            co_return toolErrorResult(finishSentence("Brisel Tools couldn't read the screen's tree: " + *tree->error) +
                                      nowAdvice);
        }
        if (co_await dispatch::isCancelled()) co_return std::nullopt;
        auto self = weak.lock();
        if (!self) co_return std::nullopt;
        std::optional<std::pair<std::string, json>> screenPrompt;
        if (tree->prompt && (!tree->prompt->nodes || tree->prompt->nodes->empty()) && frame &&
            self->screenReading.recognizePrompt) {
            double chosen = 1280;
            if (self->screenReading.screenshotWidth) {
                if (auto width = self->screenReading.screenshotWidth(client)) chosen = *width;
            }
            double s = frame->width >= 1 ? std::min(chosen / frame->width, 1.0) : 1;
            screenPrompt = self->screenReading.recognizePrompt(*frame, display, client, s,
                                                               int(rounded(frame->width * s)),
                                                               int(rounded(frame->height * s)));
        }
        auto [lines, object] = renderScreenTree(*self, *tree, frame, client, text, limit, shell, true, screenPrompt, display);
        std::string joinedLines;
        for (const auto& line : lines) joinedLines += (joinedLines.empty() ? "" : "\n") + line;
        json result = toolTextResult(joinedLines);
        result["structuredContent"] = std::move(object);
        co_return result;
    }(weak, screenTree, client, window, text, limit, shell, display));
}

}  // namespace brisel
