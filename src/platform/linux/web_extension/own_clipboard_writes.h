#pragma once
// The clipboard writes of the web application's own documents, told to the view.

#include <webkit2/webkit-web-extension.h>

// Keeps the extension, whose pages the writes are told to.
void rememberExtension(WebKitWebExtension* extension);

// In a window of the web application's own origin, before its scripts: its copy and cut commands
// and its asynchronous clipboard writes tell the view as they start and as they end.
void announceOwnClipboardWrites(WebKitWebPage* page, JSCContext* context);
