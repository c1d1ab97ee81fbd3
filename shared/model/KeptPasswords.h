#pragma once
// Guest account passwords kept in the user's keychain, one item per machine.
#include "foundation/UUID.h"

#include <memory>
#include <optional>
#include <string>

namespace brisel {

class KeptPasswords {
public:
    // Where the items live: the keychain by default; tests may put a store of their own.
    class Store {
    public:
        virtual ~Store();
        // Replaces the machine's item; throws std::runtime_error with the keychain's sentence.
        virtual void write(const std::string& service, const std::string& account, const std::string& label,
                           const std::string& description, const std::string& password) = 0;
        virtual std::optional<std::string> read(const std::string& service, const std::string& account) = 0;
    };

    static constexpr const char* service = "com.dravik.Brisel.vm-account";

    // Throws std::runtime_error when the item cannot be stored.
    static void writeKeychainItem(const std::string& password, const UUID& machine, const std::string& machineName);
    // nullopt when there is no item, the keychain refuses or the bytes are not UTF-8.
    static std::optional<std::string> readKeychainItem(const UUID& machine);

    static void setStore(std::shared_ptr<Store> store);  // nullptr: the keychain again
};

}  // namespace brisel
