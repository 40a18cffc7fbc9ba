// The permissions page's Chinese texts are drawn with glyphs of a font that has them, not as
// boxes (run by scripts/run_with_desktop.sh).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "platform/linux/gtk_ui.h"

namespace mc {
namespace {

void collectLabels(GtkWidget* widget, std::vector<GtkLabel*>& out) {
    if (GTK_IS_LABEL(widget)) out.push_back(GTK_LABEL(widget));
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* l = children; l; l = l->next) collectLabels(GTK_WIDGET(l->data), out);
        g_list_free(children);
    }
}

bool hasHan(const char* text) {
    for (const char* p = text; *p; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        if (c >= 0x4E00 && c <= 0x9FFF) return true;
    }
    return false;
}

TEST(ReadableTexts, PermissionsPageHasGlyphsForEveryCharacter) {
    GtkUi ui;
    auto window = ui.createWindow(Rect{{0, 0}, {600, 400}}, 15, true);
    auto page = ui.createPermissionsPage();
    page->setHelpText("请开启桌面的辅助功能，然后点击“重新检测”。");
    window->setContentView(page);
    window->setTitle("权限设置");
    window->orderFront();
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);

    auto* view = dynamic_cast<GtkView*>(page.get());
    ASSERT_NE(view, nullptr);
    GtkWidget* toplevel = gtk_widget_get_toplevel(view->widget());
    ASSERT_TRUE(GTK_IS_WINDOW(toplevel));
    std::vector<GtkLabel*> labels;
    collectLabels(toplevel, labels);

    int chinese = 0;
    for (GtkLabel* label : labels) {
        const char* text = gtk_label_get_text(label);
        if (!text || !hasHan(text)) continue;
        ++chinese;
        EXPECT_EQ(pango_layout_get_unknown_glyphs_count(gtk_label_get_layout(label)), 0)
            << "drawn as boxes: " << text;
    }
    // The heading, four row names with their labels and buttons, the update button and the
    // help: the walk saw the whole page.
    EXPECT_GE(chinese, 15);
}

}  // namespace
}  // namespace mc

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    gtk_init(&argc, &argv);
    return RUN_ALL_TESTS();
}
