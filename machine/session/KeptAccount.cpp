#include "machine/session/KeptAccount.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace brisel {

KeptAccount KeptAccount::decode(std::string_view text) {
    nlohmann::json json = nlohmann::json::parse(text);
    if (!json.is_object()) throw std::runtime_error("The kept account isn't a record.");
    auto user = json.find("userName");
    if (user == json.end() || !user->is_string()) throw std::runtime_error("The kept account has no user name.");
    KeptAccount account{user->get<std::string>(), std::nullopt};
    auto status = json.find("status");
    if (status != json.end() && !status->is_null()) {
        if (!status->is_string()) throw std::runtime_error("The kept account's status isn't text.");
        account.status = status->get<std::string>();
    }
    return account;
}

}  // namespace brisel
