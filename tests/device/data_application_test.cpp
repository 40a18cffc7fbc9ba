#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "common/DataApplication.h"
#include "fake_platform.h"

namespace mc::test {
namespace {

TEST(DataApplication, FreshRecordHasTheBuiltInDefaults) {
    FakePlatform fp;
    fp.settings.set("speech_dictation_host", "dict.example.test");
    fp.install();
    auto info = DataApplication::shareInfo().deviceInfo();
    EXPECT_FALSE(info->sn().has_value());
    EXPECT_EQ(info->streamType(), 0);
    EXPECT_EQ(info->dpi(), 1600);
    EXPECT_EQ(info->mkey(), "enter");
    EXPECT_EQ(info->icCut(), 1);
    EXPECT_EQ(info->inputLanguage(), "zh_cn");
    EXPECT_EQ(info->mouseType(), 1);
    EXPECT_FALSE(info->deviceBleState());
    EXPECT_FALSE(info->hidState());
    EXPECT_FALSE(info->mInputTranslate());
    EXPECT_EQ(info->vid(), 0);
    EXPECT_EQ(info->cbcNumber(), 0);
    EXPECT_EQ(info->mouseMode(), 0);
    EXPECT_FALSE(info->accent().has_value());
    EXPECT_EQ(info->appid(), fp.settings.string("speech_app_id"));
    EXPECT_EQ(info->apiKey(), fp.settings.string("speech_api_key"));
    EXPECT_EQ(info->apiSecret(), fp.settings.string("speech_api_secret"));
    EXPECT_EQ(info->host(), "dict.example.test");
    EXPECT_EQ(info->hostUrl(), "wss://dict.example.test/v2/iat");
    auto meeting = info->meetingConfig();
    ASSERT_TRUE(meeting);
    EXPECT_EQ(meeting->meetingAudioLanquage(), "zh");
    EXPECT_EQ(meeting->meetingIsTrans(), 1);
    EXPECT_EQ(meeting->meetingIsDistinguishRoles(), 1);
    EXPECT_FALSE(meeting->meetingTransLanguage().has_value());
    ASSERT_TRUE(info->webUrlList());
    EXPECT_TRUE(info->webUrlList()->empty());
}

TEST(DataApplication, UnsetAndEmptyTextAreKeptApart) {
    DeviceInfo info;
    EXPECT_FALSE(info.sn().has_value());
    info.setSn(std::string());
    ASSERT_TRUE(info.sn().has_value());
    EXPECT_EQ(*info.sn(), "");
    info.setSn(std::nullopt);
    EXPECT_FALSE(info.sn().has_value());
}

TEST(DataApplication, EachInstalledServicesHasItsOwnRecord) {
    FakePlatform a;
    a.install();
    DataApplication::shareInfo().deviceInfo()->setDpi(800);
    FakePlatform b;
    b.install();
    EXPECT_EQ(DataApplication::shareInfo().deviceInfo()->dpi(), 1600);
}

TEST(DataApplicationThreads, FirstCallsFromManyThreadsMakeOneInstance) {
    FakePlatform fp;
    fp.install();
    std::atomic<bool> go{false};
    std::vector<DataApplication*> seen(16);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            seen[i] = &DataApplication::shareInfo();
        });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<DataApplication*>(seen.begin(), seen.end()).size(), 1u);
}

TEST(DataApplicationThreads, TextReplacedWhileReadIsAlwaysWhole) {
    DeviceInfo info;
    const std::string a(200, 'a'), b(3000, 'b');
    info.setInputLanguage(a);
    std::atomic<bool> stop{false};
    std::atomic<int> damaged{0};
    std::thread reader([&] {
        while (!stop.load()) {
            auto v = info.inputLanguage();
            if (!v || (*v != a && *v != b)) ++damaged;
        }
    });
    for (int i = 0; i < 20000; ++i) info.setInputLanguage(i % 2 ? a : b);
    stop = true;
    reader.join();
    EXPECT_EQ(damaged.load(), 0);
}

}  // namespace
}  // namespace mc::test
