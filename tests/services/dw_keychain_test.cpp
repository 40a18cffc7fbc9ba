#include <gtest/gtest.h>

#include "fake_keychain.h"
#include "fake_platform.h"
#include "nested_json.h"
#include "platform/json_text.h"
#include "services/DWKeyChain.h"
#include "services/DWKeyChainDataManager.h"

namespace mc::test {
namespace {

class KeyChainStore : public testing::Test {
protected:
    KeyChainStore() {
        fp.platform.keychain = &keychain;
        fp.install();
    }
    const std::pair<std::string, std::string> item{DWKeyChainDataManager::kItemKey, DWKeyChainDataManager::kItemKey};
    FakeKeychain keychain;
    FakePlatform fp;
};

TEST_F(KeyChainStore, IdentifierLifecycleKeepsOneItemUnderTheNonAsciiKey) {
    EXPECT_EQ(DWKeyChainDataManager::readUUID(), std::nullopt);

    DWKeyChainDataManager::saveUUID("first");
    DWKeyChainDataManager::saveUUID("second");
    ASSERT_EQ(keychain.items.size(), 1u);
    ASSERT_TRUE(keychain.items.count(item));
    EXPECT_EQ(keychain.items.at(item), R"({"唯一识别的key_uuid":"second"})");
    EXPECT_EQ(DWKeyChainDataManager::readUUID(), "second");

    DWKeyChainDataManager::deleteUUID();
    EXPECT_TRUE(keychain.items.empty());
    EXPECT_EQ(DWKeyChainDataManager::readUUID(), std::nullopt);
    DWKeyChainDataManager::deleteUUID();  // nothing to delete: no effect, no failure
    EXPECT_EQ(DWKeyChainDataManager::readUUID(), std::nullopt);
}

TEST_F(KeyChainStore, UnusableItemsReadAsNoneAndTheNextSaveReplacesThem) {
    // Values with one more entry nested to the deepest level outside JSON may have, and deeper.
    const std::string atDepthLimit = R"({"唯一识别的key_uuid":"abc","more":)" + nestedArrays(kJsonDepthLimit - 1) + "}";
    const std::string beyondDepthLimit = R"({"唯一识别的key_uuid":"abc","more":)" + nestedArrays(kJsonDepthLimit) + "}";
    const struct {
        const char* name;
        const char* secret;
    } cases[] = {
        {"not JSON", "\x62\x70\x6c\x69\x73\x74\x30\x30\xd4\x01"},
        {"truncated object", R"({"唯一识别的key_uuid":"abc")"},
        {"an array", R"(["唯一识别的key_uuid","abc"])"},
        {"a text", R"("abc")"},
        {"entry missing", R"({"other":"abc"})"},
        {"entry not a text", R"({"唯一识别的key_uuid":42})"},
        {"a nested object", R"({"唯一识别的key_uuid":{"v":"abc"}})"},
        {"empty secret", ""},
        {"another entry nested to the depth limit", atDepthLimit.c_str()},
        {"another entry nested beyond the depth limit", beyondDepthLimit.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keychain.items[item] = c.secret;
        EXPECT_EQ(DWKeyChainDataManager::readUUID(), std::nullopt);
        EXPECT_EQ(keychain.items.at(item), c.secret) << "a read must leave the item as it is";
        DWKeyChainDataManager::saveUUID("fresh");
        EXPECT_EQ(DWKeyChainDataManager::readUUID(), "fresh");
    }
}

TEST_F(KeyChainStore, ARefusedSaveKeepsThePreviousIdentifier) {
    DWKeyChainDataManager::saveUUID("kept");
    keychain.refuseStores = true;
    DWKeyChainDataManager::saveUUID("lost");
    EXPECT_EQ(DWKeyChainDataManager::readUUID(), "kept");
}

TEST_F(KeyChainStore, ValuesRoundTripWithTextsThatNeedEscaping) {
    const DWKeyChain::Value value{{"a\"b", "line\nbreak"}, {"键", "值\\"}, {"empty", ""}};
    DWKeyChain::save("键 with space", value);
    EXPECT_EQ(DWKeyChain::load("键 with space"), value);
    EXPECT_EQ(DWKeyChain::load("键"), std::nullopt) << "keys are matched exactly";
    auto q = DWKeyChain::getKeychainQuery("键 with space");
    EXPECT_EQ(q.service, "键 with space");
    EXPECT_EQ(q.account, "键 with space");
}

TEST_F(KeyChainStore, BytesThatAreNotUtf8AreReplacedNotThrown) {
    const struct {
        const char* name;
        DWKeyChain::Value value;
        DWKeyChain::Value stored;
    } cases[] = {
        {"value", {{"id", "ab\xFF" "c"}}, {{"id", "ab\xEF\xBF\xBD" "c"}}},
        {"key", {{"k\xC3", "v"}}, {{"k\xEF\xBF\xBD", "v"}}},
        {"truncated sequence", {{"id", "\xE5\xAE"}}, {{"id", "\xEF\xBF\xBD"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        ASSERT_NO_THROW(text = DWKeyChain::encode(c.value));
        EXPECT_EQ(DWKeyChain::decode(text), c.stored);
        ASSERT_NO_THROW(DWKeyChain::save("item", c.value));
        EXPECT_EQ(DWKeyChain::load("item"), c.stored);
    }
}

TEST(KeyChainWithoutKeyring, OperationsDoNothing) {
    FakePlatform fp;
    fp.install();
    DWKeyChainDataManager::saveUUID("x");
    EXPECT_EQ(DWKeyChainDataManager::readUUID(), std::nullopt);
    DWKeyChainDataManager::deleteUUID();
}

}  // namespace
}  // namespace mc::test
