#include "platform/keychain/Keychain.h"

#include <libsecret/secret.h>

#include <memory>

namespace keychain {

Failure::~Failure() = default;

namespace {

const SecretSchema* schema() {
    static const SecretSchema value = {
        "com.dravik.Brisel.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"description", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SecretSchemaAttributeType(0)},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &value;
}

[[noreturn]] void fail(const char* operation, GError* error) {
    std::string message = "The keychain (the desktop's Secret Service) couldn't ";
    message += operation;
    message += ": ";
    message += error && error->message ? error->message : "no reason given";
    if (!message.empty() && message.back() != '.') message += '.';
    if (error) g_error_free(error);
    throw Failure(message);
}

}  // namespace

void addGenericPassword(const GenericPassword& item) {
    // Replacing in one step: the service updates the item whose attributes match, so the new secret is
    // stored before anything is removed, and a store that fails leaves the old password kept. Items of
    // the same service and account with another description (written by older versions) are removed
    // only after the new one is in.
    GError* error = nullptr;
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(item.secret.data()), gssize(item.secret.size()),
                                          "application/octet-stream");
    gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, item.label.c_str(), value,
                                                        nullptr, &error, "service", item.service.c_str(), "account",
                                                        item.account.c_str(), "description", item.description.c_str(),
                                                        nullptr);
    secret_value_unref(value);
    if (!stored || error) fail("store the password", error);

    GList* found = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &error, "service",
                                               item.service.c_str(), "account", item.account.c_str(), nullptr);
    if (error) {
        g_error_free(error);  // the new password is stored; an old duplicate only lingers
        return;
    }
    for (GList* entry = found; entry; entry = entry->next) {
        GHashTable* attributes = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(entry->data));
        const auto* description = static_cast<const char*>(g_hash_table_lookup(attributes, "description"));
        if (!description || item.description != description) {
            GError* ignored = nullptr;
            secret_password_clearv_sync(schema(), attributes, nullptr, &ignored);
            if (ignored) g_error_free(ignored);
        }
        g_hash_table_unref(attributes);
    }
    g_list_free_full(found, g_object_unref);
}

bool deleteGenericPassword(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                                  account.c_str(), nullptr);
    if (error) fail("remove the password", error);
    return removed;
}

std::optional<std::vector<uint8_t>> findGenericPassword(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                           "account", account.c_str(), nullptr);
    if (error) fail("read the password", error);
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::vector<uint8_t> secret(reinterpret_cast<const uint8_t*>(bytes), reinterpret_cast<const uint8_t*>(bytes) + length);
    secret_value_unref(value);
    return secret;
}

}  // namespace keychain
