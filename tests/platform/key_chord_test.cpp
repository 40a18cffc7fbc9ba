#include <gtest/gtest.h>

#include "platform/desktop_coordinates.h"
#include "platform/key_events.h"

namespace mc {
namespace {

TEST(KeyChord, ParsesModifiersAndKeyName) {
    struct Case {
        const char* text;
        bool ok;
        const char* key;
        Modifiers mods;
    };
    const Case cases[] = {
        {"Shift+Control+KP_5", true, "KP_5", modifier::Shift | modifier::Control},
        {"Print", true, "Print", modifier::NoModifiers},
        {" ctrl + ALT + Delete ", true, "Delete", modifier::Control | modifier::Alt},
        {"Super+Shift+s", true, "s", modifier::Super | modifier::Shift},
        {"", false, "", 0},
        {"Shift+", false, "", 0},
        {"+x", false, "", 0},
        {"Hyper+x", false, "", 0},
        {"Shift+a b", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string key = "unchanged";
        Modifiers mods = 99;
        EXPECT_EQ(parseKeyChord(c.text, key, mods), c.ok) << c.text;
        EXPECT_EQ(key, c.ok ? c.key : "unchanged") << c.text;
        EXPECT_EQ(mods, c.ok ? c.mods : 99u) << c.text;
    }
}

TEST(DesktopCoordinates, ConvertsBetweenTopLeftDesktopAndBottomLeftOfPrimary) {
    struct Case {
        Rect primary;  // desktop coordinates
        Rect desktop;
        Rect app;
    };
    const Case cases[] = {
        {{{0, 0}, {1440, 900}}, {{1020, 680}, {400, 120}}, {{1020, 100}, {400, 120}}},
        // primary to the right of a taller screen: x counts from the primary's left edge
        {{{1920, 180}, {1440, 900}}, {{2940, 860}, {400, 120}}, {{1020, 100}, {400, 120}}},
        // a screen above the primary has positive y
        {{{0, 1080}, {1920, 1080}}, {{0, 0}, {1920, 1080}}, {{0, 1080}, {1920, 1080}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fromDesktopRect(c.desktop, c.primary), c.app);
        EXPECT_EQ(toDesktopRect(c.app, c.primary), c.desktop);
    }
}

}  // namespace
}  // namespace mc
