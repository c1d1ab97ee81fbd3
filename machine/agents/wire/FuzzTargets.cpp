#include "machine/agents/wire/FuzzTargets.h"

#include "machine/agents/wire/GuestExecution.h"
#include "machine/agents/wire/JSONRPC.h"
#include "machine/agents/wire/VMControlFailure.h"

#include <string_view>

namespace brisel {

namespace {
std::string_view text(std::span<const uint8_t> input) {
    return {reinterpret_cast<const char*>(input.data()), input.size()};
}
}  // namespace

void fuzzJSONRPCLine(std::span<const uint8_t> input) {
    auto parsed = parseJSONRPCLine(text(input));
    if (auto* request = std::get_if<JSONRPCRequest>(&parsed)) {
        (void)requestKey(request->id);
        auto arguments = request->params.value("arguments", nlohmann::json::object());
        if (!arguments.is_object()) return;
        try { (void)integerArgument("count", arguments, 1, 1, 50); } catch (const VMControlFailure&) {}
        try { (void)booleanArgument("on", arguments, false); } catch (const VMControlFailure&) {}
        try { (void)stringArgument("message", arguments, 80); } catch (const VMControlFailure&) {}
        try { (void)outputEncoding(arguments); } catch (const VMControlFailure&) {}
        try { rejectUnexpectedArguments(arguments, {"count"}); } catch (const VMControlFailure&) {}
        auto result = toolTextResult(request->method);
        (void)jsonRPCResponse(request->id, &result);
    }
}

void fuzzGuestExecutionLines(std::span<const uint8_t> input) {
    (void)GuestExecutionReply::fromLine(text(input));
    (void)GuestExecutionOutput::fromLine(text(input));
}

void fuzzGuestExecutionArguments(std::span<const uint8_t> input) {
    auto arguments = nlohmann::json::parse(text(input), nullptr, false);
    if (!arguments.is_object()) return;
    for (const auto& limits : {GuestExecutionRequest::Limits::shortTools(), GuestExecutionRequest::Limits::linux()}) {
        try {
            GuestExecutionRequest request(arguments, limits);
            (void)GuestExecutionRequest::decode(request.encodedJSON());
            (void)request.resolvingArch(true);
            (void)request.resolvingArch(false);
        } catch (const VMControlFailure&) {
        }
    }
}

}  // namespace brisel
