#pragma once
// Which writes of the desktop's clipboard the engine makes for the application's web views.
//
// WebKitGTK writes the clipboard from this process (a web process asks, the engine's code here
// calls GTK). Every such write of the clipboard selection is refused unless it comes while one of
// these is open:
//   - the user's own copy or cut: a copy or cut keystroke in a web view, a copy item of a view's
//     context menu, or the application's own Edit menu (allowUserClipboardWrite), for a few
//     seconds;
//   - a copy, a cut or an asynchronous clipboard write called by a document of the web
//     application's own origin: the web processes' module opens it just before the engine's
//     function runs and closes it as that returns (or its promise settles), in that order on the
//     one channel from the web process, so the engine's write comes between the two.
// What a page of another origin does, through whatever window or frame it reaches, opens neither,
// so none of its writes reaches the clipboard. The primary selection (what is selected) and
// drags are not touched. Writes of other code (the application's own text) pass unchanged.

typedef struct _WebKitWebView WebKitWebView;

namespace mc {

// The name of the message the web processes' module sends a view: a boolean, true as a document
// of the web application's own origin starts a clipboard write, false as it ends.
inline constexpr const char* kOwnClipboardWriteMessage = "mc-own-clipboard-write";

// Watches the view for the user's copy (keystrokes, context-menu items) and for the module's
// messages; the gate holds for every view in the process whether watched or not.
void gateEngineClipboardWrites(WebKitWebView* view);

// The user copies or cuts through the application itself (its Edit menu): the engine's clipboard
// writes of the next few seconds are the user's.
void allowUserClipboardWrite();

}  // namespace mc
