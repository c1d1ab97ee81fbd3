#include "machine/agents/ElementReferences.h"
#include "machine/agents/ScreenTree.h"
#include "machine/agents/tests/AgentsTestSupport.h"

namespace brisel {
namespace {

using nlohmann::json;
using testing::Client;

class TreeTool : public testing::ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        useTree();
    }
    void useTree() {
        auto b = backend.make();
        b.screenTree = [this](std::string request, std::function<void(std::optional<std::string>, std::string)> done) {
            requests.push_back(json::parse(request));
            done(answer, "");
        };
        server = VMControlServer::make(b);
        server->screenReading.currentFrame = [](const UUID&) { return std::optional(ScreenFrameInfo{2560, 1600, 42}); };
        server->screenReading.normalizedText = [](const std::string& text) {
            std::string lower = text;
            for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
            return lower;
        };
        initialize(client);
    }
    // The tool's answer, pushed when its call task ends.
    json tree(json arguments) {
        auto now = call(client, "brisel_tree", std::move(arguments), ++id);
        if (!now.is_null()) return now;
        dispatch::settle();
        EXPECT_FALSE(client.pushed.empty());
        if (client.pushed.empty()) return nullptr;
        json pushed = json::parse(client.pushed.back());
        client.pushed.clear();
        return pushed;
    }

    Client client;
    int id = 0;
    std::vector<json> requests;
    std::optional<std::string> answer = json{
        {"ms", 12},
        {"screen", {1280, 800}},
        {"windows",
         {{{"id", "1a2b"}, {"app", "Notepad"}, {"title", "notes.txt - Notepad"}, {"rect", {0, 0, 640, 400}},
           {"focused", true},
           {"nodes",
            {{{"role", "button"}, {"name", "Save"}, {"rect", {10, 10, 40, 20}}, {"states", {"focusable"}}},
             {{"role", "edit"}, {"value", "hello"}, {"rect", {0, 40, 600, 300}}},
             {{"role", "terminal"}, {"text", "a\nb"}, {"rect", {0, 350, 600, 40}}},
             {{"role", "button"}, {"name", "Hidden"}, {"rect", {0, 0, 0, 0}}}}}},
          {{"id", "3c"}, {"app", ""}, {"kind", "dialog"}, {"title", ""}, {"rect", {100, 100, 200, 100}},
           {"nodes", json::array()}}}},
        {"shell", {{{"role", "button"}, {"name", "Start"}, {"rect", {0, 780, 40, 20}}}}},
        {"shellName", "Windows' taskbar"}}
                                         .dump();
};

TEST_F(TreeTool, RendersWindowsElementsAndReferences) {
    auto result = tree(json::object());
    ASSERT_FALSE(isError(result)) << result.dump();
    EXPECT_EQ(requests.back(), json({{"window", "focused"}, {"limit", 300}, {"shell", true}}));
    std::string lines = text(result);
    // Tree units ×2 to the frame, frame ×0.5 to the screenshot: boxes come out in tree units here.
    EXPECT_EQ(lines,
              "Screen 1280\u00d7800 (screenshot pixels), frame 42. Tree read in 12 ms.\n"
              "Windows, front to back:\n"
              "\u25aa [1a2b] Notepad \u2014 \u201cnotes.txt - Notepad\u201d 0,0\u2013640,400 focused\n"
              "  e1 button \u201cSave\u201d (30,20) 40\u00d720 [focusable]\n"
              "  e2 edit = \u201chello\u201d (300,190) 600\u00d7300\n"
              "  e3 terminal (300,370) 600\u00d740\n"
              "    \u2502 a\n"
              "    \u2502 b\n"
              "\u25aa [3c] dialog 100,100\u2013300,200\n"
              "  (no elements read: its app tells the accessibility tree nothing here. brisel_screenshot with region "
              "[100, 100, 300, 200] shows it)\n"
              "Windows' taskbar:\n"
              "  e4 button \u201cStart\u201d (20,790) 40\u00d720");
    auto object = structured(result);
    EXPECT_EQ(object["frame"], 42);
    EXPECT_EQ(object["windows"][0]["elements"][0]["ref"], "e1");
    EXPECT_EQ(object["windows"][1]["kind"], "dialog");
    // The same elements read again keep their references; the set resolves them in frame pixels.
    tree(json::object());
    EXPECT_EQ(server->elementRefs[client.id].items.size(), 4u);
    auto save = server->elementRefs[client.id].resolve(1, 2560);
    ASSERT_TRUE(save);
    EXPECT_EQ(save->first, "Save");
    EXPECT_EQ(save->second, (std::pair<double, double>{60, 40}));
}

TEST_F(TreeTool, FilterAndLimit) {
    auto filtered = text(tree({{"text", "save"}}));
    EXPECT_NE(filtered.find("Only elements that say \u201csave\u201d."), std::string::npos);
    EXPECT_NE(filtered.find("e1 button"), std::string::npos);
    EXPECT_EQ(filtered.find("Windows' taskbar"), std::string::npos);
    auto nothing = text(tree({{"text", "zzz"}}));
    EXPECT_NE(nothing.find("No element says \u201czzz\u201d"), std::string::npos);
    auto limited = text(tree({{"limit", 1}}));
    EXPECT_NE(limited.find("\u2026 and 3 more elements past the limit (1)"), std::string::npos);
}

TEST_F(TreeTool, RefusalsAndGuestFailures) {
    EXPECT_EQ(text(tree({{"window", "ALL"}})),
              "window must be \"focused\", \"all\", or a window's id from the list, such as \"1a2b3c\".");
    EXPECT_EQ(text(tree({{"depth", 2}})), "Unexpected argument depth. See this tool's input schema.");
    answer = json{{"error", "Accessibility is off"}}.dump();
    auto failed = tree(json::object());
    EXPECT_TRUE(isError(failed));
    EXPECT_EQ(text(failed), "Brisel Tools couldn't read the screen's tree: Accessibility is off. See the screen with "
                            "brisel_screenshot now; brisel_tree may work again in a moment.");
    for (std::optional<std::string> bad : {std::optional<std::string>(), std::optional<std::string>("[]"),
                                           std::optional<std::string>(R"({"windows":[{"id":1}]})")}) {
        answer = bad;
        EXPECT_TRUE(text(tree(json::object())).starts_with("Brisel Tools' tree of the screen didn't read."));
    }
    answer = json{{"prompt", {{"kind", "uac"}, {"app", "Setup"}, {"title", "Allow?"}}}}.dump();
    auto prompt = text(tree(json::object()));
    EXPECT_NE(prompt.find("\u26a0 User Account Control asks to let an app make changes as administrator (Setup) "
                          "\u201cAllow?\u201d. It takes every click"),
              std::string::npos);
    EXPECT_NE(prompt.find("  (Its elements aren't readable: brisel_observe reads its text and buttons"), std::string::npos);

    makeServer();  // a backend without screenTree
    initialize(client);
    EXPECT_EQ(text(call(client, "brisel_tree", json::object())),
              "This VM's screen can't be read as a tree: Windows VMs can with Brisel Tools 0.76, macOS VMs with 0.42, "
              "and Linux VMs in GNOME with 0.45. See the screen with brisel_screenshot instead (brisel_observe reads "
              "its text).");
}

TEST(ElementReferences, NumbersAreNeverReusedAndOldOnesGo) {
    ElementReferences refs;
    for (int i = 0; i < 4001; ++i) {
        refs.reference("button", "b" + std::to_string(i), {double(i) * 20, 0, 10, 10}, {100, 100});
    }
    EXPECT_EQ(refs.items.size(), 3001u);
    EXPECT_FALSE(refs.resolve(1000, 100));
    EXPECT_TRUE(refs.resolve(1001, 100));
    EXPECT_EQ(refs.reference("button", "new", {0, 500, 10, 10}, {100, 100}), "e4002");
    // Within 8 pixels the same element keeps its number.
    EXPECT_EQ(refs.reference("button", "new", {7, 507, 10, 10}, {100, 100}), "e4002");
    EXPECT_EQ(refs.reference("button", "new", {15, 507, 10, 10}, {100, 100}), "e4003");
    EXPECT_EQ(ElementReferences::unknownText(9),
              "e9 isn't a reference Brisel gave this connection. brisel_tree lists the screen's elements with references.");
}

}  // namespace
}  // namespace brisel
