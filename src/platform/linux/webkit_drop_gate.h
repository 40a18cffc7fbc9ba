#pragma once
// Which drops onto a web view the engine performs.
//
// By itself WebKitGTK hands a drop to the document under the pointer and, unless a listener of
// that document takes it (preventDefault), opens the dropped address in the top-level frame (a
// javascript: address runs in the top-level document) or inserts the dropped text. A document that
// runs no script (a frame sandboxed without scripts, a page whose policy turns scripts off) or
// one of another origin cannot be relied on to take it, and which document a drop reaches is the
// engine's choice at its latest motion. So the engine gets a drop only once it is known to go to
// the top-level document of the web application's own origin, whose window takes it in the
// module's own script world: as the drop comes, the view hands the engine the drag's motion at the
// drop's point twice and asks the web process whether the second went to that document as a
// dragover (the engine's sign that the element under the pointer there is unchanged, and so where
// the drop goes; the module's listener there says so, and no other can). If it did, the engine
// performs the drop (the page gets its drop event with all the data, and nothing else happens);
// if it went anywhere else (a frame, a document that runs no script, another origin's document,
// nothing), or no answer comes in time, the drop is refused: the drag leaves the page and nothing
// is dropped.

#include <cstdint>
#include <functional>
#include <memory>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GdkDragContext GdkDragContext;
typedef struct _GtkWidget GtkWidget;
typedef struct _GCancellable GCancellable;

namespace mc {

// The names of the messages the view sends the web processes' module: "clear" forgets what the
// module saw of the drag's motions; "ask" answers (a boolean) whether the top-level document, of
// the web application's own origin, got a dragover since.
inline constexpr const char* kDropClearMessage = "mc-drop-clear";
inline constexpr const char* kDropAskMessage = "mc-drop-ask";

class DropGate {
public:
    // Takes the engine's own handling of drops and drag leaves on `view` (made just now, before
    // any other handler of those signals): from then on the gate decides which drops reach it.
    // Should the engine's handlers not be found as expected, the view takes no drops at all.
    // `settled` runs once each drop is performed or refused.
    DropGate(WebKitWebView* view, std::function<void()> settled);
    ~DropGate();
    DropGate(const DropGate&) = delete;
    DropGate& operator=(const DropGate&) = delete;

    // Connects the gate's own handlers; after the other handlers of the view's drags.
    void connect();

private:
    static void leave(GtkWidget* widget, GdkDragContext* context, unsigned time, void* self);
    static int drop(GtkWidget* widget, GdkDragContext* context, int x, int y, unsigned time, void* self);
    void forwardLeave(GdkDragContext* context, unsigned time);
    void decided(bool taken);

    WebKitWebView* view_;
    std::function<void()> settled_;
    unsigned long engineDrop_ = 0;   // the engine's handlers, blocked
    unsigned long engineLeave_ = 0;
    bool forwarding_ = false;        // the gate hands a signal to the engine
    GdkDragContext* leaving_ = nullptr;  // a leave not yet handed on (a drop may follow)
    unsigned leaveTime_ = 0;
    unsigned leaveSource_ = 0;
    struct Pending;                  // the drop being decided
    std::unique_ptr<Pending> pending_;
    std::uint64_t drops_ = 0;        // the number of the latest drop
    std::shared_ptr<DropGate*> self_ = std::make_shared<DropGate*>(this);  // null once gone
};

}  // namespace mc
