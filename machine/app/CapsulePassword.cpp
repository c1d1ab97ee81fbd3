#include "machine/app/CapsulePassword.h"

#include "shared/link/ToolMessages.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace brisel {

namespace fs = std::filesystem;

namespace {

constexpr const char* noAnswer = "Brisel didn't answer.";

std::string errorText(int code) { return std::generic_category().message(code); }

// Removes the file and its folder whatever happens next.
struct PasswordFolder {
    fs::path folder;
    ~PasswordFolder() {
        std::error_code ignored;
        fs::remove(folder / "password", ignored);
        fs::remove(folder, ignored);
    }
};

}  // namespace

dispatch::Task<std::optional<std::string>> keepCapsulePassword(std::string password, UUID machine, fs::path scratch,
                                                               std::function<void()> wakeMainApp,
                                                               AsyncToolRequestSender send) {
    std::string pattern = (scratch / "brisel-password.XXXXXX").string();
    if (!mkdtemp(pattern.data())) co_return errorText(errno);
    // From here on the folder goes on every path, the file's creation failing included.
    PasswordFolder made{pattern};
    const fs::path file = made.folder / "password";
    int descriptor = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor < 0) co_return errorText(errno);
    ssize_t written = write(descriptor, password.data(), password.size());
    close(descriptor);
    if (written != ssize_t(password.size())) co_return errorText(EIO);

    MachineLink::ToolRequest request;
    request.id = UUID::random();
    request.action = "library";
    try {
        nlohmann::json library = {{"tool", "brisel_update_vm"},
                                  {"arguments", {{"vm", machine.string()}, {"accountPasswordFile", file.string()}}}};
        std::string text = library.dump();
        request.library = std::vector<uint8_t>(text.begin(), text.end());
    } catch (const std::exception&) {
        co_return errorText(EIO);
    }
    request.commandLine = true;
    request.keepsPassword = true;
    if (wakeMainApp) wakeMainApp();
    std::optional<MachineLink::ToolReply> reply = co_await send(request);
    if (!reply) co_return std::string(noAnswer);
    if (reply->ok) co_return std::nullopt;
    co_return reply->message.value_or(noAnswer);
}

}  // namespace brisel
