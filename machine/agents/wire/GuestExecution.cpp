#include "machine/agents/wire/GuestExecution.h"

#include "foundation/Base64.h"
#include "foundation/FoundationError.h"
#include "machine/agents/wire/JSONRPC.h"
#include "machine/agents/wire/VMControlFailure.h"

#include <cmath>

namespace brisel {

using nlohmann::json;

namespace {

const char* const provideCommand =
    "Provide an executable command, optional string args, cwd, env, timeoutSeconds, and arch (arm64 or x64).";
const char* const noNUL = "Arguments have no NUL, and cwd is a folder: 1 to 4,096 bytes without NUL.";
const char* const envRule =
    "env takes at most 64 variables: names of 1 to 255 bytes without \u201c=\u201d or NUL, and text values of up to "
    "32,768 bytes without NUL.";
const char* const timeoutRule = "timeoutSeconds must be an integer from 1 to 86400.";

bool hasNUL(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Strict base64 from a guest: padded, no whitespace, and no longer than the caller allows.
std::optional<std::vector<uint8_t>> strictBase64(std::string_view text, size_t maximumText) {
    if (text.size() > maximumText || text.size() % 4 != 0) return std::nullopt;
    try {
        return base64Decode(text);
    } catch (const FoundationError&) {
        return std::nullopt;
    }
}

std::optional<long long> integerValue(const json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
        return value.get<long long>();
    }
    if (value.is_number_float()) {
        double number = value.get<double>();
        if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 9.2e18) {
            return static_cast<long long>(number);
        }
    }
    return std::nullopt;
}

}  // namespace

GuestExecutionRequest::Limits GuestExecutionRequest::Limits::shortTools() {
    return {64, 8192, 32700,
            "This VM's Brisel Tools take commands of at most 64 arguments of 8 KiB, and 32 KiB in all: put longer text "
            "in a file. Brisel updates them at the VM's next start, or now with Brisel \u203a Reinstall Brisel Tools."};
}
GuestExecutionRequest::Limits GuestExecutionRequest::Limits::linux() {
    return {4096, 131071, 524188,
            "A command in Linux takes arguments of at most 128 KiB each, and here 4,096 of them and 512 KiB in all: "
            "put longer text in a file."};
}
GuestExecutionRequest::Limits GuestExecutionRequest::Limits::macOS() {
    return {4096, 524188, 524188,
            "A command in macOS takes at most 4,096 arguments and 512 KiB in all here: put longer text in a file."};
}
GuestExecutionRequest::Limits GuestExecutionRequest::Limits::windows() {
    return {4096, 98204, 98204,
            "A command in Windows has a command line of at most 32,766 characters: put longer text in a file."};
}

GuestExecutionRequest::GuestExecutionRequest(const json& arguments, const Limits& limits) {
    static const std::set<std::string> keys = {"command", "args", "cwd", "env", "timeoutSeconds", "arch"};
    if (!arguments.is_object() || arguments.empty()) throw VMControlFailure(provideCommand);
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        if (!keys.count(it.key())) throw VMControlFailure(provideCommand);
    }
    auto commandValue = arguments.find("command");
    if (commandValue == arguments.end() || !commandValue->is_string()) throw VMControlFailure(provideCommand);
    const auto& commandText = commandValue->get_ref<const std::string&>();
    if (commandText.empty() || commandText.size() > 4096 || hasNUL(commandText)) throw VMControlFailure(provideCommand);

    std::vector<std::string> arguments_;
    if (auto value = arguments.find("args"); value != arguments.end()) {
        if (!value->is_array()) throw VMControlFailure(provideCommand);
        for (const auto& item : *value) {
            if (!item.is_string()) throw VMControlFailure(provideCommand);
            arguments_.push_back(item.get<std::string>());
        }
    }
    std::optional<std::string> folder;
    if (auto value = arguments.find("cwd"); value != arguments.end()) {
        if (!value->is_string()) throw VMControlFailure(provideCommand);
        folder = value->get<std::string>();
    }
    std::optional<std::string> architecture;
    if (auto value = arguments.find("arch"); value != arguments.end()) {
        if (!value->is_string() || (*value != "arm64" && *value != "x64")) throw VMControlFailure(provideCommand);
        architecture = value->get<std::string>();
    }
    for (const auto& argument : arguments_) {
        if (hasNUL(argument)) throw VMControlFailure(noNUL);
    }
    if (folder && (folder->empty() || folder->size() > 4096 || hasNUL(*folder))) throw VMControlFailure(noNUL);
    long long most = limits.arguments - (architecture ? 2 : 0);
    if (static_cast<long long>(arguments_.size()) > most) throw VMControlFailure(limits.problem);
    for (const auto& argument : arguments_) {
        if (static_cast<long long>(argument.size()) > limits.argumentBytes) throw VMControlFailure(limits.problem);
    }
    std::optional<std::map<std::string, std::string>> variables;
    if (auto value = arguments.find("env"); value != arguments.end()) {
        if (!value->is_object() || value->size() > 64) throw VMControlFailure(envRule);
        std::map<std::string, std::string> map;
        for (auto it = value->begin(); it != value->end(); ++it) {
            const std::string& name = it.key();
            if (name.empty() || name.size() > 255 || name.find('=') != std::string::npos || hasNUL(name) ||
                !it->is_string()) {
                throw VMControlFailure(envRule);
            }
            const auto& text = it->get_ref<const std::string&>();
            if (text.size() > 32768 || hasNUL(text)) throw VMControlFailure(envRule);
            map[name] = text;
        }
        if (!map.empty()) variables = std::move(map);
    }
    long long timeout = 30;
    if (auto value = arguments.find("timeoutSeconds"); value != arguments.end()) {
        auto number = numberValue(*value);
        if (!number || *number != std::trunc(*number) || *number < 1 || *number > 86400) {
            throw VMControlFailure(timeoutRule);
        }
        timeout = static_cast<long long>(*number);
    }
    command = commandText;
    args = std::move(arguments_);
    cwd = std::move(folder);
    timeoutSeconds = timeout;
    arch = std::move(architecture);
    env = std::move(variables);
    if (static_cast<long long>(encodedJSON().size()) > limits.requestBytes) throw VMControlFailure(limits.problem);
}

GuestExecutionRequest GuestExecutionRequest::resolvingArch(bool onMac) const {
    if (!arch) return *this;
    GuestExecutionRequest resolved = *this;
    if (onMac) {
        resolved.command = "/usr/bin/arch";
        resolved.args = {*arch == "x64" ? "-x86_64" : "-arm64", command};
        resolved.args.insert(resolved.args.end(), args.begin(), args.end());
    } else if (*arch == "x64") {
        throw VMControlFailure(
            "Linux runs a program as what it's built for: an x86-64 one runs through Rosetta when the VM has it on, so "
            "arch x64 has nothing to choose. Leave arch out.");
    }
    resolved.arch.reset();
    return resolved;
}

std::string GuestExecutionRequest::encodedJSON() const {
    json object = {{"command", command}, {"args", args}, {"timeoutSeconds", timeoutSeconds}};
    if (cwd) object["cwd"] = *cwd;
    if (user) object["user"] = *user;
    if (arch) object["arch"] = *arch;
    if (env) object["env"] = *env;
    if (stream) object["stream"] = *stream;
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<GuestExecutionRequest> GuestExecutionRequest::decode(std::string_view text) {
    json object = json::parse(text.begin(), text.end(), nullptr, false);
    if (!object.is_object()) return std::nullopt;
    GuestExecutionRequest request;
    auto command = object.find("command");
    auto args = object.find("args");
    auto timeout = object.find("timeoutSeconds");
    if (command == object.end() || !command->is_string() || args == object.end() || !args->is_array() ||
        timeout == object.end()) {
        return std::nullopt;
    }
    request.command = command->get<std::string>();
    for (const auto& item : *args) {
        if (!item.is_string()) return std::nullopt;
        request.args.push_back(item.get<std::string>());
    }
    auto seconds = integerValue(*timeout);
    if (!seconds) return std::nullopt;
    request.timeoutSeconds = *seconds;
    if (auto v = object.find("cwd"); v != object.end()) {
        if (!v->is_string()) return std::nullopt;
        request.cwd = v->get<std::string>();
    }
    if (auto v = object.find("user"); v != object.end()) {
        auto id = integerValue(*v);
        if (!id || *id < 0 || *id > UINT32_MAX) return std::nullopt;
        request.user = static_cast<uint32_t>(*id);
    }
    if (auto v = object.find("arch"); v != object.end()) {
        if (!v->is_string()) return std::nullopt;
        request.arch = v->get<std::string>();
    }
    if (auto v = object.find("env"); v != object.end()) {
        if (!v->is_object()) return std::nullopt;
        std::map<std::string, std::string> map;
        for (auto it = v->begin(); it != v->end(); ++it) {
            if (!it->is_string()) return std::nullopt;
            map[it.key()] = it->get<std::string>();
        }
        request.env = std::move(map);
    }
    if (auto v = object.find("stream"); v != object.end()) {
        if (!v->is_boolean()) return std::nullopt;
        request.stream = v->get<bool>();
    }
    return request;
}

std::string GuestExecutionReply::Result::encodedJSON() const {
    json object = {{"stdout", stdoutText}, {"stderr", stderrText}, {"timedOut", timedOut},
                   {"cancelled", cancelled}, {"truncated", truncated}, {"user", user}};
    if (exitCode) object["exitCode"] = *exitCode;
    if (error) object["error"] = *error;
    if (elevated) object["elevated"] = *elevated;
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<GuestExecutionReply::Result> GuestExecutionReply::Result::decode(std::string_view text) {
    json object = json::parse(text.begin(), text.end(), nullptr, false);
    if (!object.is_object()) return std::nullopt;
    Result result;
    auto text_ = [&](const char* key, std::string& into) {
        auto v = object.find(key);
        if (v == object.end() || !v->is_string()) return false;
        into = v->get<std::string>();
        return true;
    };
    auto flag = [&](const char* key, bool& into) {
        auto v = object.find(key);
        if (v == object.end() || !v->is_boolean()) return false;
        into = v->get<bool>();
        return true;
    };
    if (!text_("stdout", result.stdoutText) || !text_("stderr", result.stderrText) || !text_("user", result.user) ||
        !flag("timedOut", result.timedOut) || !flag("cancelled", result.cancelled) ||
        !flag("truncated", result.truncated)) {
        return std::nullopt;
    }
    if (auto v = object.find("exitCode"); v != object.end() && !v->is_null()) {
        auto code = integerValue(*v);
        if (!code) return std::nullopt;
        result.exitCode = *code;
    }
    if (auto v = object.find("error"); v != object.end() && !v->is_null()) {
        if (!v->is_string()) return std::nullopt;
        result.error = v->get<std::string>();
    }
    if (auto v = object.find("elevated"); v != object.end() && !v->is_null()) {
        if (!v->is_boolean()) return std::nullopt;
        result.elevated = v->get<bool>();
    }
    return result;
}

std::optional<GuestExecutionReply> GuestExecutionReply::fromLine(std::string_view text) {
    std::vector<std::string_view> pieces;  // at most two, empty ones dropped
    size_t at = 0;
    while (at < text.size() && pieces.size() < 2) {
        size_t space = pieces.size() == 1 ? std::string_view::npos : text.find(' ', at);
        std::string_view piece = text.substr(at, space == std::string_view::npos ? text.npos : space - at);
        if (!piece.empty()) pieces.push_back(piece);
        if (space == std::string_view::npos) break;
        at = space + 1;
        if (pieces.size() == 1) {
            while (at < text.size() && text[at] == ' ') ++at;
        }
    }
    if (pieces.size() != 2) return std::nullopt;
    auto id = UUID::parse(pieces[0]);
    if (!id) return std::nullopt;
    auto bytes = strictBase64(pieces[1], 98304);
    if (!bytes || bytes->size() > 73728) return std::nullopt;
    auto result = Result::decode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!result || result->stdoutText.size() > 24576 || result->stderrText.size() > 24576 ||
        (result->error && result->error->size() > 4096) || result->user.size() > 1024) {
        return std::nullopt;
    }
    return GuestExecutionReply{*id, std::move(*result)};
}

std::optional<GuestExecutionOutput> GuestExecutionOutput::fromLine(std::string_view text) {
    size_t first = text.find(' ');
    if (first == std::string_view::npos) return std::nullopt;
    size_t second = text.find(' ', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    std::string_view idText = text.substr(0, first);
    std::string_view kind = text.substr(first + 1, second - first - 1);
    std::string_view payload = text.substr(second + 1);
    auto id = UUID::parse(idText);
    if (!id || (kind != "stdout" && kind != "stderr")) return std::nullopt;
    auto bytes = strictBase64(payload, 21848);
    if (!bytes || bytes->empty() || bytes->size() > 16384) return std::nullopt;
    return GuestExecutionOutput{*id, kind == "stderr", std::move(*bytes)};
}

std::string jobIdText(const UUID& job) { return job.string(); }

std::string execLine(const UUID& job, const GuestExecutionRequest& request, bool administrator) {
    return std::string(administrator ? "exec-admin " : "exec ") + jobIdText(job) + " " +
           base64Encode(request.encodedJSON());
}

std::string execCancelLine(const UUID& job) { return "exec-cancel " + jobIdText(job); }

}  // namespace brisel
