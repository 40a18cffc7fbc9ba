#include "platform/linux/gtk_pasteboard.h"

#include <gtk/gtk.h>

#include <climits>
#include <cstring>

#include "platform/log.h"

namespace mc {

namespace {

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// A text on the clipboard, with the handler to tell when it was served.
struct Offered {
    std::string text;
    std::shared_ptr<GtkPasteboard::Served> served;
};

void serveText(GtkClipboard*, GtkSelectionData* data, guint, gpointer owned) {
    const auto* offered = static_cast<const Offered*>(owned);
    gtk_selection_data_set_text(data, offered->text.data(), static_cast<gint>(offered->text.size()));
    // A copy: the handler may replace itself.
    if (auto handler = offered->served->handler) handler();
}

void releaseText(GtkClipboard*, gpointer owned) { delete static_cast<Offered*>(owned); }

}  // namespace

GtkPasteboard::GtkPasteboard() : served_(std::make_shared<Served>()) {}

// The text stays on offer after this object; nothing is told any more when it is served.
GtkPasteboard::~GtkPasteboard() { served_->handler = nullptr; }

void GtkPasteboard::setServedHandler(std::function<void()> handler) { served_->handler = std::move(handler); }

void GtkPasteboard::clearContents() { gtk_clipboard_clear(clipboard()); }

bool GtkPasteboard::writeText(const std::string& text) {
    if (text.size() > static_cast<size_t>(INT_MAX)) return false;
    auto* owned = new Offered{{}, served_};
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        owned->text = text;
    } else {
        gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
        owned->text = valid;
        g_free(valid);
    }
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    // On success GTK owns `owned` and frees it through releaseText when the clipboard changes
    // hands; on failure it was never taken.
    const gboolean ok =
        gtk_clipboard_set_with_data(clipboard(), targets, static_cast<guint>(count), serveText, releaseText, owned);
    gtk_target_table_free(targets, count);
    if (!ok) {
        delete owned;
        return false;
    }
    return true;
}

std::optional<std::string> GtkPasteboard::readText() {
    gchar* text = gtk_clipboard_wait_for_text(clipboard());
    if (!text) return std::nullopt;
    std::string out(text);
    g_free(text);
    return out;
}

std::optional<Image> GtkPasteboard::readImage() {
    GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(clipboard());
    if (!pixbuf) return std::nullopt;
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    g_object_unref(pixbuf);
    if (!rgba) return std::nullopt;
    Image image;
    image.width = gdk_pixbuf_get_width(rgba);
    image.height = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
    const size_t row = static_cast<size_t>(image.width) * 4;
    image.rgba.resize(row * static_cast<size_t>(image.height));
    for (int y = 0; y < image.height; ++y)
        std::memcpy(image.rgba.data() + row * static_cast<size_t>(y), pixels + static_cast<size_t>(stride) * y, row);
    g_object_unref(rgba);
    return image;
}

bool GtkPasteboard::savePNG(const Image& image, const std::string& path) {
    if (!image.valid() || path.empty() || image.width > INT_MAX / 4) return false;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                 image.height, image.width * 4, nullptr, nullptr);
    if (!pixbuf) return false;
    g_autoptr(GError) error = nullptr;
    const gboolean ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!ok) log::warning("cannot save the image as %s: %s", path.c_str(), error ? error->message : "no reason given");
    return ok;
}

}  // namespace mc
