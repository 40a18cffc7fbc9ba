#include "platform/linux/secret_keychain.h"

#include <libsecret/secret.h>

namespace mc {

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {
        "org.mousecompanion.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

}  // namespace

bool SecretKeychain::store(const std::string& service, const std::string& account, const std::string& secret) {
    GError* error = nullptr;
    // The Secret Service replaces an item with the same attributes in place.
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, service.c_str(), secret.c_str(),
                                             nullptr, &error, "service", service.c_str(), "account",
                                             account.c_str(), nullptr);
    if (error) g_error_free(error);
    return ok;
}

std::optional<std::string> SecretKeychain::lookup(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                                account.c_str(), nullptr);
    if (error) g_error_free(error);
    if (!secret) return std::nullopt;
    std::string value(secret);
    secret_password_free(secret);
    return value;
}

bool SecretKeychain::remove(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                                  account.c_str(), nullptr);
    if (error) g_error_free(error);
    return removed;
}

}  // namespace mc
