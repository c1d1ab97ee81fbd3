#include "machine/agents/FuzzTargets.h"

#include "machine/agents/AgentLineReader.h"
#include "machine/agents/AgentTree.h"
#include "machine/agents/KeyboardText.h"
#include "machine/agents/ScreenTree.h"
#include "machine/agents/QuietBackend.h"
#include "machine/agents/VMControlServer.h"
#include "machine/agents/VMControlServerAction.h"
#include "machine/agents/wire/VMControlFailure.h"

#include <fcntl.h>
#include <unistd.h>

#include <string_view>

namespace brisel {

using nlohmann::json;

namespace {

std::string_view text(std::span<const uint8_t> input) {
    return {reinterpret_cast<const char*>(input.data()), input.size()};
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

void fuzzActArguments(std::span<const uint8_t> input) {
    json arguments = json::parse(text(input), nullptr, false);
    if (arguments.is_discarded()) return;
    UUID client = UUID::random();
    auto server = initializedServer(client, VMControlServer::Origin::mac);
    if (arguments.is_object()) {  // tools/call hands on objects only
        try {
            (void)server->checkActArguments(arguments, client);
        } catch (const VMControlFailure&) {
        }
    }
    if (arguments.is_array()) {
        for (size_t i = 0; i < arguments.size() && i < 64; ++i) {
            try {
                (void)VMControlServer::parseAction(arguments[i], i);
            } catch (const VMControlFailure&) {
            }
        }
    }
}

void fuzzScreenTree(std::span<const uint8_t> input) {
    auto tree = ScreenTree::decode(text(input));
    if (!tree) return;
    UUID client = UUID::random();
    auto server = initializedServer(client, VMControlServer::Origin::guest);
    std::optional<ScreenFrameInfo> frame;
    if (!input.empty() && (input[0] & 1)) frame = ScreenFrameInfo{2560, 1600, 1};
    (void)renderScreenTree(*server, *tree, frame, client, std::nullopt, 1000, true, true, std::nullopt, 0);
    (void)renderScreenTree(*server, *tree, frame, client, std::string("a"), 3, false, false, std::nullopt, 0);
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
