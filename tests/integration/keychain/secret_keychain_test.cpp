/*
 * Exercises the UUID store end to end, from DWKeyChainDataManager and DWKeyChain through
 * SecretKeychain to a running Secret Service. The fixture installs a Services object built around
 * its own keychain, so the static save, read and delete calls in the tests reach that store. State
 * persists in the keyring between tests, so the UUID item is deleted both before and after each
 * one. Results are checked through the same calls and also by counting items with libsecret
 * directly.
 */
#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <memory>

#include "platform/linux/secret_keychain.h"
#include "platform/platform.h"
#include "platform/services.h"
#include "services/DWKeyChain.h"
#include "services/DWKeyChainDataManager.h"

namespace mc {
namespace {

// Runs inside run_with_keyring.sh: a private session bus with an unlocked, empty gnome-keyring.
class SecretServiceStore : public testing::Test {
protected:
    // Services must be installed before deleteUUID, because the static call is given no store of
    // its own. The delete clears an item left by an earlier run that ended early.
    SecretServiceStore() {
        Platform platform;
        platform.keychain = &keychain;
        services = std::make_shared<Services>(platform);
        Services::install(services);
        DWKeyChainDataManager::deleteUUID();
    }
    ~SecretServiceStore() override {
        // Deletes while the services are still installed; after install(nullptr) the static call
        // would have no store to work on.
        DWKeyChainDataManager::deleteUUID();
        Services::install(nullptr);
    }

    // Every item of our schema with the identifier's service, as the Secret Service lists them.
    static int itemsUnderIdentifierKey() {
        GError* error = nullptr;
        // The table has no destroy functions, so it neither copies nor frees its strings; that
        // makes the const_casts acceptable.
        GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attributes, const_cast<char*>("service"),
                            const_cast<char*>(DWKeyChainDataManager::kItemKey));
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        EXPECT_EQ(error, nullptr);
        // The null schema matches on the attribute alone. Without SECRET_SEARCH_ALL the search
        // returns at most one item, and a duplicate would go unnoticed.
        GList* items = secret_service_search_sync(service, nullptr, attributes,
                                                  static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL), nullptr, &error);
        EXPECT_EQ(error, nullptr);
        int n = static_cast<int>(g_list_length(items));
        g_list_free_full(items, g_object_unref);
        g_object_unref(service);
        g_hash_table_unref(attributes);
        return n;
    }

    // Declared before services so that it is destroyed after it, since the platform handed to
    // Services points here.
    SecretKeychain keychain;
    std::shared_ptr<Services> services;
};

TEST_F(SecretServiceStore, ReadBeforeAnySaveSaveTwiceAndDelete) {
    EXPECT_EQ(DWKeyChainDataManager::readUUID(), std::nullopt);
    EXPECT_EQ(itemsUnderIdentifierKey(), 0);

    DWKeyChainDataManager::saveUUID("8c2f0d7e-first");
    EXPECT_EQ(DWKeyChainDataManager::readUUID(), "8c2f0d7e-first");
    DWKeyChainDataManager::saveUUID("5a91b3c4-second");
    EXPECT_EQ(DWKeyChainDataManager::readUUID(), "5a91b3c4-second");
    EXPECT_EQ(itemsUnderIdentifierKey(), 1) << "a save replaces, it never adds a second item";

    // The secret as the keyring holds it: a JSON object of texts, found under the exact key text.
    EXPECT_EQ(keychain.lookup(DWKeyChainDataManager::kItemKey, DWKeyChainDataManager::kItemKey),
              R"({"唯一识别的key_uuid":"5a91b3c4-second"})");

    DWKeyChainDataManager::deleteUUID();
    EXPECT_EQ(DWKeyChainDataManager::readUUID(), std::nullopt);
    EXPECT_EQ(itemsUnderIdentifierKey(), 0);
    // Deleting an item that is already gone must do no harm; the fixture relies on this too.
    DWKeyChainDataManager::deleteUUID();
    EXPECT_EQ(DWKeyChainDataManager::readUUID(), std::nullopt);
}

TEST_F(SecretServiceStore, CorruptItemReadsAsNoneAndIsReplacedByTheNextSave) {
    // Writes through the keychain directly, bypassing the JSON encoding. The hex escape ends at 01
    // because g is not a hex digit.
    ASSERT_TRUE(keychain.store(DWKeyChainDataManager::kItemKey, DWKeyChainDataManager::kItemKey,
                               "bplist00\x01garbage"));
    EXPECT_EQ(DWKeyChainDataManager::readUUID(), std::nullopt);
    EXPECT_EQ(itemsUnderIdentifierKey(), 1) << "reading leaves the damaged item alone";

    DWKeyChainDataManager::saveUUID("after-damage");
    EXPECT_EQ(DWKeyChainDataManager::readUUID(), "after-damage");
    EXPECT_EQ(itemsUnderIdentifierKey(), 1);
}

TEST_F(SecretServiceStore, ItemsOfOtherKeysAreSeparate) {
    DWKeyChain::save("唯一识别的KEY", {{"k", "other"}});
    DWKeyChainDataManager::saveUUID("mine");
    EXPECT_EQ(DWKeyChain::load("唯一识别的KEY"), (DWKeyChain::Value{{"k", "other"}}));
    DWKeyChainDataManager::deleteUUID();
    EXPECT_EQ(DWKeyChain::load("唯一识别的KEY"), (DWKeyChain::Value{{"k", "other"}}));
    // The fixture removes only the UUID item, so this test clears its own. The checks above are
    // EXPECT, so a failed one still lets this line run.
    DWKeyChain::delete_("唯一识别的KEY");
    EXPECT_EQ(DWKeyChain::load("唯一识别的KEY"), std::nullopt);
}

}  // namespace
}  // namespace mc
