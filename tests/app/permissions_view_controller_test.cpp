// The permissions page's help: what it tells the user for each row, in the interface's language.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/PermissionsViewController.h"
#include "fake_platform.h"
#include "fake_ui.h"
#include "fake_workspace.h"
#include "platform/settings.h"

namespace mc::test {
namespace {

constexpr const char* kRule = "70-mousecompanion.rules";
constexpr const char* kReload = "sudo udevadm control --reload";
constexpr const char* kTrigger = "sudo udevadm trigger --subsystem-match=hidraw";

class PermissionsHelp : public testing::Test {
protected:
    PermissionsHelp() {
        fp.platform.ui = &ui;
        fp.platform.permissions = &probe;
        fp.platform.workspace = &workspace;
        fp.install();
    }

    // The help the page shows after the row's button was pressed.
    std::string helpAfterPressing(PermissionRow row) {
        PermissionsViewController controller;
        auto& page = *ui.pages.back();
        page.rowAction(row);
        return page.help;
    }

    FakePlatform fp;
    FakeUi ui;
    FakePermissionProbe probe;
    FakeWorkspace workspace;
};

// Code points of UTF-8 text.
std::u32string decode(const std::string& s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

void eraseAll(std::string& s, const std::string& what) {
    for (size_t at; (at = s.find(what)) != std::string::npos;) s.erase(at, what.size());
}

TEST_F(PermissionsHelp, EveryRowSpeaksChineseAndKeepsItShort) {
    // Names that stay as they are in any language: commands, file and protocol names.
    const std::vector<std::string> names{kReload, kTrigger, kRule, "udev", "AT-SPI", "X11"};
    for (PermissionRow row : {PermissionRow::Accessibility, PermissionRow::InputMonitoring, PermissionRow::Microphone,
                              PermissionRow::ScreenRecording}) {
        SCOPED_TRACE(static_cast<int>(row));
        const std::string help = helpAfterPressing(row);
        ASSERT_FALSE(help.empty());  // the fake desktop has no settings panels: the page explains
        std::string prose = help;
        for (const auto& name : names) eraseAll(prose, name);
        int han = 0, latin = 0;
        for (char32_t cp : decode(prose)) {
            han += cp >= 0x4E00 && cp <= 0x9FFF;
            latin += (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
        }
        EXPECT_GE(han, 6) << help;
        EXPECT_EQ(latin, 0) << help;
        EXPECT_LE(decode(prose).size(), 40u) << help;  // short: a line or two beside the names
    }
}

TEST_F(PermissionsHelp, InputMonitoringNamesTheShippedRuleAndTheTwoCommandsEvenWhereAPanelOpens) {
    // No settings panel of the desktop gives access to a device node: the help shows all the same.
    workspace.panelsOpen = true;
    const std::string help = helpAfterPressing(PermissionRow::InputMonitoring);
    EXPECT_NE(help.find(kRule), std::string::npos) << help;
    EXPECT_NE(help.find(kReload), std::string::npos) << help;
    EXPECT_NE(help.find(kTrigger), std::string::npos) << help;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(resourceDir()) / kRule)) << resourceDir();
    // The other rows leave the explaining to the panel they opened.
    EXPECT_TRUE(helpAfterPressing(PermissionRow::Microphone).empty());
}

}  // namespace
}  // namespace mc::test
