#include "machine/agents/FuzzTargets.h"

#include "machine/agents/AgentLineReader.h"
#include "machine/agents/KeyboardText.h"
#include "machine/agents/VMControlServer.h"

#include <fcntl.h>
#include <unistd.h>

#include <string_view>

namespace brisel {

using nlohmann::json;

namespace {

std::string_view text(std::span<const uint8_t> input) {
    return {reinterpret_cast<const char*>(input.data()), input.size()};
}

// A machine that is running but has no guest tools and takes every input.
VMControlBackend quietBackend() {
    VMControlBackend b;
    b.enabled = [] { return true; };
    b.available = [] { return true; };
    b.needsScreen = [] {};
    b.details = [] { return json::object(); };
    b.screenshot = [] { return std::optional<graphics::Image>(); };
    b.pointer = [](VMControlPoint, int, int, std::optional<int>) {};
    b.scroll = [](int, int, VMControlPoint, int, int) {};
    b.key = [](const VMControlKey&, bool) {};
    b.executionAvailable = [] { return false; };
    b.executionUnavailable = [] { return std::optional<std::string>(); };
    b.sendExecution = [](const std::string&) { return false; };
    b.adminExecutionAvailable = [] { return false; };
    b.adminExecutionUnavailable = [] { return std::optional<std::string>(); };
    b.sendAdminExecution = [](const std::string&) { return false; };
    b.prepareExecution = [](const GuestExecutionRequest& r) { return r; };
    b.executionStreams = [](bool) { return true; };
    b.executionLimits = [](bool) { return GuestExecutionRequest::Limits::linux(); };
    b.signInDirectly = [](const std::string&, std::function<void(TouchIDSignInResult)>) { return false; };
    b.captureSource = [] { return std::string("fuzz"); };
    b.driving = [](bool) {};
    b.maskChanged = [](const AgentMaskState&) {};
    b.screenTreeUnavailable = [] { return std::optional<std::string>(); };
    b.screenUnavailable = [] { return std::optional<std::string>(); };
    return b;
}

std::shared_ptr<VMControlServer> initializedServer(const UUID& client, VMControlServer::Origin origin) {
    auto server = VMControlServer::make(quietBackend());
    server->senders[client] = [](const std::string&) {};
    (void)server->handleLine(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"x"}})", client,
                             CallerStanding::allowed(7), origin);
    return server;
}

}  // namespace

void fuzzHandleLine(std::span<const uint8_t> input) {
    if (input.empty()) return;
    UUID client = UUID::random();
    auto origin = input[0] & 1 ? VMControlServer::Origin::guest : VMControlServer::Origin::mac;
    auto caller = input[0] & 2 ? CallerStanding::refused("no") : CallerStanding::allowed(7);
    auto server = initializedServer(client, origin);
    (void)server->handleLine(text(input.subspan(1)), client, caller, origin);
    server->clientDisconnected(client);
}

void fuzzToolArguments(std::span<const uint8_t> input) {
    if (input.size() < 2) return;
    json arguments = json::parse(text(input.subspan(2)), nullptr, false);
    if (arguments.is_discarded()) return;
    static const char* const methods[] = {"brisel/check-account", "brisel/auto-sign-in", "brisel/sign-in",
                                          "brisel/type-password", "brisel/touch-id",     "brisel/copy",
                                          "brisel/resend"};
    UUID client = UUID::random();
    auto server = initializedServer(client, VMControlServer::Origin::mac);
    const json& tools = VMControlServer::tools();
    json call = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                 {"params", {{"name", tools[input[0] % tools.size()]["name"]}, {"arguments", arguments}}}};
    (void)server->handleLine(call.dump(-1, ' ', false, json::error_handler_t::replace), client, CallerStanding::allowed(),
                             VMControlServer::Origin::mac);
    json custom = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", methods[input[1] % 7]}, {"params", arguments}};
    (void)server->handleLine(custom.dump(-1, ' ', false, json::error_handler_t::replace), client,
                             CallerStanding::allowed(), VMControlServer::Origin::mac);
    server->clientDisconnected(client);
}

void fuzzLineReader(std::span<const uint8_t> input) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    // Small inputs fit the pipe's buffer, so one thread can write them all before reading.
    size_t length = std::min<size_t>(input.size(), 60000);
    (void)!::write(ends[1], input.data(), length);
    ::close(ends[1]);
    AgentLineReader reader;
    size_t lines = 0;
    reader.line = [&](const std::string&) { return ++lines < 1000; };
    reader.run(ends[0]);
    ::close(ends[0]);
}

void fuzzKeyboardText(std::span<const uint8_t> input) {
    try {
        (void)KeyboardText::chords(text(input));
    } catch (const KeyboardTextError&) {
    }
    (void)KeyboardText::strokes(text(input));
    (void)KeyboardText::quoted(text(input));
}

}  // namespace brisel
