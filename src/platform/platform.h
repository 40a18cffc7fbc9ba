#pragma once
// The set of platform seams one process (or one test) runs on. Each member is an interface
// declared in the header named beside it; the real implementations live in
// src/platform/linux/, the fakes in tests/fakes/. A member is null where the process does not
// provide that seam; the classes that need it check.

namespace mc {

class MainLoop;            // main_loop.h
class NotificationCenter;  // notification_center.h
class Settings;            // settings.h
class Reachability;        // reachability.h
class UserDefaults;        // user_defaults.h
class HttpClient;          // http_client.h
class WebSocketConnector;  // websocket.h
class BleCentral;          // ble_central.h
class HidManager;          // hid_manager.h
class AudioSystem;         // audio.h
class Pasteboard;          // pasteboard.h
class KeyEvents;           // key_events.h
class WebViewFactory;      // web_view.h
class Ui;                  // ui.h
class Keychain;            // keychain.h
class Accessibility;       // accessibility.h
class Workspace;           // workspace.h
class Screens;             // screens.h
class PermissionProbe;     // permissions.h
class OverlayWindow;       // overlay_window.h
class GlobalMouse;         // global_mouse.h
class PopupWindows;        // popup_window.h
class SelectionCopier;     // selection_copier.h

struct Platform {
    MainLoop* mainLoop = nullptr;
    NotificationCenter* notifications = nullptr;
    Settings* settings = nullptr;
    Reachability* reachability = nullptr;
    UserDefaults* userDefaults = nullptr;
    HttpClient* http = nullptr;
    WebSocketConnector* webSockets = nullptr;
    BleCentral* ble = nullptr;
    HidManager* hid = nullptr;
    AudioSystem* audio = nullptr;
    Pasteboard* pasteboard = nullptr;
    KeyEvents* keyEvents = nullptr;
    WebViewFactory* webViews = nullptr;
    Ui* ui = nullptr;
    Keychain* keychain = nullptr;
    Accessibility* accessibility = nullptr;
    Workspace* workspace = nullptr;
    Screens* screens = nullptr;
    PermissionProbe* permissions = nullptr;
    OverlayWindow* overlay = nullptr;
    GlobalMouse* globalMouse = nullptr;
    PopupWindows* popupWindows = nullptr;
    SelectionCopier* selectionCopier = nullptr;
};

}  // namespace mc
