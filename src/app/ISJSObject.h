#pragma once
// A small holder built around the page message "onJsAlert": it registers a handler under that
// name and otherwise does nothing with the messages. Kept for the second service's pages; nothing
// in the application uses it yet.

#include <memory>
#include <string>

namespace mc {

class WebView;  // the web view seam

class ISJSObject {
public:
    static constexpr const char* kMessageName = "onJsAlert";

    // A page message as the web view hands it over.
    struct Message {
        std::string name;
        std::string body;
    };
    class MessageHandler {
    public:
        virtual ~MessageHandler() = default;
        virtual void didReceiveScriptMessage(const Message& message) = 0;
    };
    // Where named page-message handlers are registered (the web view's content controller).
    class ContentController {
    public:
        virtual ~ContentController() = default;
        virtual void addScriptMessageHandler(std::shared_ptr<MessageHandler> handler, const std::string& name) = 0;
        virtual void removeScriptMessageHandler(const std::string& name) = 0;
    };

    // The one instance of the installed Services (once-only creation).
    static ISJSObject& shareISJsObject();

    static void registHandlerWith(ContentController& controller, std::shared_ptr<MessageHandler> handler);
    static void removeHandlerWith(ContentController& controller);

    // Compares the message's name with "onJsAlert"; nothing follows either way.
    void didReceiveScriptMessageHandlerWith(const Message& message);
    // Queues an empty task on the main loop.
    void onJsAlert(const std::string& body);

    std::shared_ptr<WebView> webView() const { return webView_.lock(); }
    void setWebView(const std::shared_ptr<WebView>& webView) { webView_ = webView; }
    const std::string& loginData() const { return loginData_; }
    void setLoginData(std::string loginData) { loginData_ = std::move(loginData); }

private:
    std::weak_ptr<WebView> webView_;
    std::string loginData_;
};

}  // namespace mc
