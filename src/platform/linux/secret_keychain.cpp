#include "platform/linux/secret_keychain.h"

#include <libsecret/secret.h>

#include "platform/log.h"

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

// The keyring that is locked or missing fails every call the same way: one warning per kind of
// call until one succeeds. Only the service name is logged, never the account or the secret.
log::Once gStoreFailed, gLookupFailed, gRemoveFailed;

void failed(log::Once& once, const char* what, const std::string& service, const GError* error) {
    if (once.first()) log::warning("the keyring cannot %s the item of %s: %s", what, service.c_str(), error->message);
}

}  // namespace

bool SecretKeychain::store(const std::string& service, const std::string& account, const std::string& secret) {
    g_autoptr(GError) error = nullptr;
    // The Secret Service replaces an item with the same attributes in place.
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, service.c_str(),
                                                   secret.c_str(), nullptr, &error, "service", service.c_str(),
                                                   "account", account.c_str(), nullptr);
    if (error) failed(gStoreFailed, "store", service, error);
    else if (ok) gStoreFailed.reset();
    return ok;
}

std::optional<std::string> SecretKeychain::lookup(const std::string& service, const std::string& account) {
    g_autoptr(GError) error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                                account.c_str(), nullptr);
    // No item and no error: nothing stored yet, which is no failure.
    if (error) failed(gLookupFailed, "look up", service, error);
    else gLookupFailed.reset();
    if (!secret) return std::nullopt;
    std::string value(secret);
    secret_password_free(secret);
    return value;
}

bool SecretKeychain::remove(const std::string& service, const std::string& account) {
    g_autoptr(GError) error = nullptr;
    const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                        "account", account.c_str(), nullptr);
    if (error) failed(gRemoveFailed, "remove", service, error);
    else gRemoveFailed.reset();
    return removed;
}

}  // namespace mc
