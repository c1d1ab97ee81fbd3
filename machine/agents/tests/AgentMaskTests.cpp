#include "machine/agents/KeyboardText.h"
#include "machine/agents/VMControlKeys.h"
#include "machine/agents/tests/AgentsTestSupport.h"

namespace brisel {
namespace {

using nlohmann::json;
using testing::Client;

class AgentMask : public testing::ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        initialize(a, VMControlServer::Origin::mac, {{"name", "claude-code"}});
        initialize(b, VMControlServer::Origin::mac, {{"name", "codex"}});
    }
    Client a, b;
};

TEST_F(AgentMask, ToolMaskUpAndDown) {
    auto up = structured(call(a, "brisel_mask", {{"on", true}, {"message", "Filling the form"}, {"idleSeconds", 30}}));
    EXPECT_EQ(up["state"], "on");
    EXPECT_EQ(up["yours"], true);
    EXPECT_EQ(up["idleSeconds"], 30);
    EXPECT_TRUE(up["note"].get<std::string>().starts_with("The mask is up"));
    EXPECT_EQ(backend.masks.back(), AgentMaskState::on("Claude Code", "Filling the form"));
    EXPECT_EQ(server->controller, a.id);

    // Up again: since kept, message kept when none is given, idle time replaced.
    std::string since = up["since"];
    clock->advance(std::chrono::seconds(5));
    auto again = structured(call(a, "brisel_mask", {{"on", true}}));
    EXPECT_EQ(again["since"], since);
    EXPECT_EQ(again["message"], "Filling the form");
    EXPECT_EQ(again["idleSeconds"], 180);

    EXPECT_EQ(text(call(b, "brisel_mask", {{"on", true}})),
              "Another client's mask is up over the VM: it keeps the VM's input until it takes the mask down or "
              "disconnects.");
    EXPECT_EQ(text(call(b, "brisel_mask", {{"on", false}})), "Another client's mask is up: only it can take it down.");
    EXPECT_EQ(structured(call(a, "brisel_mask", {{"on", false}})), json({{"state", "off"}}));
    EXPECT_EQ(backend.masks.back(), AgentMaskState::off());
}

TEST_F(AgentMask, ArgumentsAreChecked) {
    const struct { json arguments; std::string error; } cases[] = {
        {json::object(), "on is required: true puts the mask up, false takes it down."},
        {{{"on", true}, {"idleSeconds", 29}}, "idleSeconds must be an integer in 30\u2026900."},
        {{{"on", true}, {"idleSeconds", 901}}, "idleSeconds must be an integer in 30\u2026900."},
        {{{"on", true}, {"message", std::string(81, 'm')}}, "message must be text of 1 to 80 characters."},
        {{{"on", true}, {"colour", "red"}}, "Unexpected argument colour. See this tool's input schema."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.dump());
        EXPECT_EQ(text(call(a, "brisel_mask", c.arguments)), c.error);
    }
    EXPECT_FALSE(server->mask);
}

TEST_F(AgentMask, IdleMaskComesDownUnlessACallRuns) {
    call(a, "brisel_mask", {{"on", true}, {"idleSeconds", 30}});
    clock->advance(std::chrono::seconds(29));
    EXPECT_TRUE(server->mask);
    clock->advance(std::chrono::seconds(1));
    EXPECT_FALSE(server->mask);
    EXPECT_FALSE(server->controller);  // the owner's input went with it

    // With a call of the owner running, it stays until 90 seconds after the last activity.
    call(a, "brisel_mask", {{"on", true}, {"idleSeconds", 30}});
    server->startCall(42, a.id, []() -> VMControlServer::CallBody {
        co_await dispatch::sleep(std::chrono::hours(1));
        co_return std::nullopt;
    }());
    clock->advance(std::chrono::seconds(85));
    EXPECT_TRUE(server->mask);
    clock->advance(std::chrono::seconds(5));
    EXPECT_FALSE(server->mask);
    line(a, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":42}})");
    dispatch::settle();

    // The stop popup keeps it up; after it closes the full idle time starts again.
    call(a, "brisel_mask", {{"on", true}, {"idleSeconds", 30}});
    server->userDeciding(true);
    clock->advance(std::chrono::seconds(100));
    EXPECT_TRUE(server->mask);
    server->userDeciding(false);
    clock->advance(std::chrono::seconds(29));
    EXPECT_TRUE(server->mask);
    clock->advance(std::chrono::seconds(1));
    EXPECT_FALSE(server->mask);
}

TEST_F(AgentMask, TakeOverRefusesInputUntilTheUserLetsGo) {
    call(a, "brisel_mask", {{"on", true}});
    server->userTookOver(true);
    EXPECT_EQ(backend.masks.back(), AgentMaskState::takenOver("Claude Code"));
    EXPECT_FALSE(server->mask);
    auto status = structured(call(a, "brisel_status", json::object()))["mask"];
    EXPECT_EQ(status["state"], "takenOver");
    EXPECT_EQ(status.size(), 2u);
    auto refused = text(call(a, "brisel_mask", {{"on", true}}));
    EXPECT_TRUE(refused.starts_with("The user took over this VM at ")) << refused;
    EXPECT_NE(refused.find(" AM: they interrupted") == std::string::npos ? refused.find(" PM: they interrupted")
                                                                         : refused.find(" AM: they interrupted"),
              std::string::npos);
    EXPECT_THROW(server->takeInput(b.id), std::exception);
    server->letContinue();
    EXPECT_EQ(structured(call(a, "brisel_status", json::object()))["mask"], json({{"state", "off"}}));
    EXPECT_NO_THROW(server->takeInput(a.id));
}

TEST_F(AgentMask, WorkingBesideTellsTheAgentOnce) {
    call(a, "brisel_mask", {{"on", true}, {"message", "Installing"}});
    server->userTookOver(false);
    EXPECT_EQ(backend.masks.back(), AgentMaskState::lifted("Claude Code", "Installing"));
    auto first = call(a, "brisel_status", json::object());
    ASSERT_EQ(first["result"]["content"].size(), 2u);
    EXPECT_TRUE(first["result"]["content"][0]["text"].get<std::string>().starts_with(
        "Notice: The user has been using the VM beside you since "));
    auto second = call(a, "brisel_status", json::object());
    EXPECT_EQ(second["result"]["content"].size(), 1u);
    EXPECT_EQ(structured(second)["mask"]["state"], "lifted");
    EXPECT_TRUE(text(call(a, "brisel_mask", {{"on", true}})).starts_with("The user has been using the VM beside you"));
    server->clientDisconnected(a.id);  // the agent worked beside leaves: the record goes with it
    EXPECT_FALSE(server->beside);
    EXPECT_EQ(backend.masks.back(), AgentMaskState::off());
}

TEST_F(AgentMask, ReleaseInputByTheOwnerTakesTheMaskDown) {
    call(a, "brisel_mask", {{"on", true}});
    EXPECT_EQ(text(call(b, "brisel_release_input", json::object())), "Another client owns the VM's input.");
    EXPECT_EQ(text(call(a, "brisel_release_input", json::object())), "Input released.");
    EXPECT_FALSE(server->mask);
    EXPECT_FALSE(server->controller);
    EXPECT_EQ(text(call(b, "brisel_release_input", json::object())), "Input released.");
}

TEST(KeyNames, StrokesForNamesAndCharacters) {
    EXPECT_EQ(VMControlKeys::byCode().size(), 112u);
    EXPECT_EQ(KeyboardText::strokeTable().size(), 99u);
    const struct { const char* name; const char* code; bool shift; } found[] = {
        {"kp_enter", "Enter", false}, {"NUMPADENTER", "NumpadEnter", false}, {"minus", "Minus", false},
        {"plus", "Equal", true},      {"1", "Digit1", false},                 {"Numpad1", "Numpad1", false},
        {"a", "KeyA", false},         {"A", "KeyA", false},                   {"?", "Slash", true},
        {"!", "Digit1", true},        {"RETURN", "Enter", false},             {"BackSpace", "Backspace", false},
        {"super", "MetaLeft", false}, {"command", "MetaLeft", false},         {"\r\n", "Enter", false},
    };
    for (const auto& f : found) {
        SCOPED_TRACE(f.name);
        auto stroke = KeyboardText::stroke(f.name);
        ASSERT_TRUE(stroke);
        EXPECT_EQ(stroke->key.code, f.code);
        EXPECT_EQ(stroke->shift, f.shift);
    }
    for (const char* missing : {"", "\u00e9", "Hyper", "F21"}) EXPECT_FALSE(KeyboardText::stroke(missing)) << missing;
    EXPECT_EQ(*VMControlKeys::key("Insert"), (VMControlKey{"Insert", 114, 73}));
    EXPECT_EQ(VMControlKeys::key("Digit0")->hid, 39);
    EXPECT_EQ(VMControlKeys::key("Numpad0")->hid, 98);
    EXPECT_EQ(VMControlKeys::key("KeyZ")->mac, 6);
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

std::string chordFailure(std::string_view text) {
    try {
        KeyboardText::chords(text);
        return "";
    } catch (const KeyboardTextError& error) {
        return error.what();
    }
}

std::string codes(const std::vector<VMControlKey>& keys) {
    std::string text;
    for (const auto& key : keys) text += (text.empty() ? "" : " ") + key.code;
    return text;
}

TEST(KeyChords, ParseAndRefuse) {
    EXPECT_EQ(codes(KeyboardText::chord("ctrl+shift+t")), "ControlLeft ShiftLeft KeyT");
    EXPECT_EQ(codes(KeyboardText::chord("ctrl++")), "ControlLeft ShiftLeft Equal");
    EXPECT_EQ(codes(KeyboardText::chord("+")), "ShiftLeft Equal");
    EXPECT_EQ(codes(KeyboardText::chord("shift_r+?")), "ShiftRight Slash");
    auto several = KeyboardText::chords(" ctrl+a \n Delete ");
    ASSERT_EQ(several.size(), 2u);
    EXPECT_EQ(codes(several[1]), "Delete");
    const std::string names = KeyboardText::keyNamesText();
    EXPECT_EQ(chordFailure("ctrl+foo"), "Unknown key \"foo\" in \"ctrl+foo\". Key names: " + names);
    EXPECT_EQ(chordFailure("ctrl+ctrl"), "\"ctrl+ctrl\" has ControlLeft twice.");
    EXPECT_EQ(chordFailure("ctrl+control"), "\"ctrl+control\" has ControlLeft twice.");
    EXPECT_EQ(chordFailure("a+b+c+d+e+f+g"), "\"a+b+c+d+e+f+g\" has 7 keys besides modifiers; a USB keyboard holds 6 down at most.");
    EXPECT_EQ(chordFailure("ctrl+alt+super+control_r+alt_r+a+b+c"), "");
    EXPECT_EQ(chordFailure("ctrl+alt+super+control_r+alt_r+shift+a+b+c"),
              KeyboardText::quoted("ctrl+alt+super+control_r+alt_r+shift+a+b+c") + " has 9 keys; at most 8 go down together.");
    EXPECT_EQ(chordFailure("a++b"), "\"a++b\" has a + with no key name next to it (the + key is \"plus\"). Key names: " + names);
    EXPECT_EQ(chordFailure("  "), "No keys given. Key names: " + names);
    EXPECT_EQ(KeyboardText::quoted(std::string(41, 'x')), "\"" + std::string(40, 'x') + "\u2026\"");
}

TEST(KeyChords, TextToStrokes) {
    auto typed = KeyboardText::strokes("Hi!\n");
    ASSERT_EQ(typed.strokes.size(), 4u);
    EXPECT_TRUE(typed.strokes[0].shift);
    EXPECT_EQ(typed.strokes[2].key.code, "Digit1");
    EXPECT_EQ(typed.strokes[3].key.code, "Enter");
    auto accented = KeyboardText::strokes("n\u00e9e\u00e9");
    EXPECT_EQ(accented.strokes.size(), 2u);
    EXPECT_EQ(accented.missing, (std::vector<std::string>{"\u00e9"}));
}

}  // namespace
}  // namespace brisel

#include "machine/agents/AutoSignInRequests.h"

namespace brisel {
namespace {

TEST(AutoSignIn, EachRequestEndsOnce) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    auto requests = AutoSignInRequests::make();
    std::vector<std::string> outcomes;
    auto record = [&](AutoSignInResult r) { outcomes.push_back(std::string(r.word()) + ":" + r.reason); };
    UUID slow = UUID::random(), answered = UUID::random();
    requests->add(slow, record);
    requests->add(answered, record);
    auto slowTimer = dispatch::spawn(dispatch::main(), requests->startTimeout(slow));
    auto answeredTimer = dispatch::spawn(dispatch::main(), requests->startTimeout(answered));
    requests->complete(answered, AutoSignInResult::done());
    clock->advance(std::chrono::seconds(30));
    requests->complete(slow, AutoSignInResult::done());  // too late: nothing changes
    EXPECT_EQ(outcomes, (std::vector<std::string>{"done:", "failed:Brisel Tools in Windows didn't answer within 30 seconds."}));

    outcomes.clear();
    UUID a = UUID::random(), b = UUID::random(), later = UUID::random();
    requests->add(a, [&](AutoSignInResult r) {
        record(r);
        requests->add(later, record);  // a new request made while failing: not failed by the same call
    });
    requests->add(b, record);
    requests->failAll();
    EXPECT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(requests->pending(), 1u);
}

}  // namespace
}  // namespace brisel

#include "machine/agents/VMControlServerAction.h"
#include "machine/agents/wire/VMControlFailure.h"

namespace brisel {
namespace {

std::string actionFailure(const nlohmann::json& value, size_t index = 0) {
    try {
        VMControlServer::parseAction(value, index);
        return "";
    } catch (const VMControlFailure& failure) {
        return failure.message();
    }
}

TEST(ActActions, RefusalsCarryTheirTexts) {
    using nlohmann::json;
    const struct { json action; std::string message; } cases[] = {
        {json(5), "Action 1 must be an object with an action name."},
        {{{"action", "click"}},
         "Action 1: unknown action \"click\". It takes left_click, right_click, middle_click, double_click, "
         "triple_click, mouse_move, left_click_drag, left_mouse_down, left_mouse_up, scroll, type, key, hold_key, "
         "key_down, key_up, wait, expect, screenshot, zoom, cursor_position."},
        {{{"action", "left_click"}, {"button", 1}},
         "Action 1 (left_click): it doesn't take button; it takes coordinate, modifiers, target, text (see brisel_act's "
         "schema)."},
        {{{"action", "screenshot"}, {"x", 1}}, "Action 1 (screenshot): it doesn't take x, nor anything else."},
        {{{"action", "scroll"}, {"scroll_direction", "sideways"}},
         "Action 1 (scroll): scroll_direction must be up, down, left or right."},
        {{{"action", "scroll"}, {"scroll_amount", 0}}, "scroll_amount must be an integer in 1\u2026100."},
        {{{"action", "mouse_move"}}, "Action 1 (mouse_move): it needs coordinate or target."},
        {{{"action", "left_click_drag"}, {"start_coordinate", {1, 1}}, {"from", "t1"}, {"coordinate", {2, 2}}},
         "Action 1 (left_click_drag): give start_coordinate or from, not both."},
        {{{"action", "left_click"}, {"target", "Save"}},
         "Action 1 (left_click): target \"Save\" isn't a reference: those are like \"t12\" or \"e12\". For text, give "
         "{\"text\": \"Save\"}."},
        {{{"action", "left_click"}, {"coordinate", {-1, 2}}},
         "Action 1 (left_click): coordinate must be [x, y], two numbers of 0 or more, in screenshot pixels."},
        {{{"action", "left_click"}, {"modifiers", "a"}},
         "Action 1 (left_click): modifiers are keys such as \"shift\", \"ctrl\", \"alt\" or \"cmd\", joined with +."},
        {{{"action", "type"}, {"text", ""}}, "Action 1 (type): text must be what to type."},
        {{{"action", "hold_key"}, {"text", "a b"}, {"duration", 1}}, "Action 1 (hold_key): hold one combination at a time."},
        {{{"action", "hold_key"}, {"text", "a"}, {"duration", 31}}, "Action 1 (hold_key): duration must be 0 to 30 seconds."},
        {{{"action", "wait"}, {"timeoutMs", 5}}, "Action 1 (wait): timeoutMs goes with until."},
        {{{"action", "wait"}, {"until", "settled"}, {"duration", 1}}, "Action 1 (wait): give duration or until, not both."},
        {{{"action", "expect"}, {"until", {{"gone", true}}}},
         "Action 1 (expect): until must be \"settled\", {\"text\": \"\u2026\"} or {\"changed\": true}."},
        {{{"action", "zoom"}, {"region", {10, 10, 5, 20}}},
         "Action 1 (zoom): region must be [x0, y0, x1, y1] with x1 > x0 and y1 > y0, in screenshot pixels."},
        {{{"action", "key"}, {"text", "ctrl+foo"}},
         "Action 1 (key): Unknown key \"foo\" in \"ctrl+foo\". Key names: " + KeyboardText::keyNamesText()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action.dump());
        EXPECT_EQ(actionFailure(c.action), c.message);
    }
}

TEST(ActActions, StepsFromActions) {
    using nlohmann::json;
    using Step = VMControlServer::Step;
    auto scroll = VMControlServer::parseAction({{"action", "scroll"}, {"scroll_direction", "left"}, {"scroll_amount", 5},
                                                {"target", {{"text", " Save "}, {"nth", 2}}}, {"modifiers", "shift"}},
                                               3);
    const auto& s = std::get<Step::Scroll>(scroll.step.value);
    EXPECT_EQ(s.dx, -5);
    EXPECT_EQ(s.dy, 0);
    EXPECT_EQ(std::get<VMControlServer::Target::Text>(s.target->value).text, "Save");
    ASSERT_EQ(s.modifiers.size(), 1u);
    EXPECT_EQ(s.modifiers[0].code, "ShiftLeft");
    auto click = VMControlServer::parseAction({{"action", "double_click"}, {"target", "e12"}}, 0);
    EXPECT_EQ(std::get<Step::Click>(click.step.value).count, 2);
    EXPECT_EQ(std::get<VMControlServer::Target::Element>(std::get<Step::Click>(click.step.value).target->value).number, 12);
    auto expect = VMControlServer::parseAction({{"action", "expect"}, {"until", {{"text", "Saved"}}}}, 0);
    EXPECT_EQ(std::get<Step::Wait>(expect.step.value).timeout, 2000);
    EXPECT_EQ(std::get<Step::Wait>(expect.step.value).kind, Step::WaitKind::expect);
}

class ActArguments : public testing::ServerFixture {};

TEST_F(ActArguments, ChecksBeforeAnythingIsDone) {
    using nlohmann::json;
    Client c;
    initialize(c);
    auto failure = [&](const json& arguments) {
        try {
            server->checkActArguments(arguments, c.id);
            return std::string();
        } catch (const VMControlFailure& f) {
            return f.message();
        }
    };
    json one = json::array({{{"action", "screenshot"}}});
    EXPECT_EQ(failure({{"actions", json::array()}}), "actions must be a list of 1 to 50 actions.");
    EXPECT_EQ(failure({{"actions", json::array()}, {"display", 1}}),
              "Unexpected argument display. See this tool's input schema.");
    EXPECT_EQ(failure({{"actions", json(std::vector<json>(51, one[0]))}}), "actions must be a list of 1 to 50 actions.");
    EXPECT_EQ(failure({{"actions", one}, {"observe", "tree"}}),
              "observe \"tree\" can't be used here: This VM's screen can't be read as a tree: Windows VMs can with "
              "Brisel Tools 0.76, macOS VMs with 0.42, and Linux VMs in GNOME with 0.45. Nothing was done: call "
              "brisel_act again with observe \"screenshot\" to see the screen after the actions, or \"changes\" for the "
              "text that changed.");
    EXPECT_EQ(failure({{"actions", one}, {"timeoutMs", 999}}), "timeoutMs must be an integer in 1000\u202645000.");
    EXPECT_EQ(failure({{"actions", one}, {"settle", "yes"}}), "settle must be true or false.");
    for (json mask : {json(""), json("  "), json(1), json(std::string(81, 'm'))}) {
        EXPECT_EQ(failure({{"actions", one}, {"mask", mask}}), "mask is what you're doing, 1 to 80 characters, or true.");
    }
    auto checked = server->checkActArguments({{"actions", one}, {"observe", 5}, {"mask", false}}, c.id);
    EXPECT_EQ(checked.observe, "changes");
    EXPECT_FALSE(checked.mask);
    server->driving = VMControlServer::ActRun{UUID::random(), "n:1", false};
    EXPECT_EQ(failure({{"actions", one}}), "Another brisel_act call is still running. Wait for its answer.");
}

}  // namespace
}  // namespace brisel
