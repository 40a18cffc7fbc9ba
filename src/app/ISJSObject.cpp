/*
 * Ties a handler to one page message through the content controller and keeps its instance in the
 * installed Services; the message callbacks themselves change no state.
 */
#include "app/ISJSObject.h"

#include "platform/main_loop.h"
#include "platform/services.h"

namespace mc {

ISJSObject& ISJSObject::shareISJsObject() {
    return Services::installed().get<ISJSObject>([](Services&) { return std::make_shared<ISJSObject>(); });
}

void ISJSObject::registHandlerWith(ContentController& controller, std::shared_ptr<MessageHandler> handler) {
    controller.addScriptMessageHandler(std::move(handler), kMessageName);
}

void ISJSObject::removeHandlerWith(ContentController& controller) {
    controller.removeScriptMessageHandler(kMessageName);
}

void ISJSObject::didReceiveScriptMessageHandlerWith(const Message& message) {
    if (message.name == kMessageName) {
        // The alert message carries nothing the application acts on.
    }
}

void ISJSObject::onJsAlert(const std::string&) {
    // A platform without a main loop queues nothing, and the alert text is dropped in both cases.
    if (MainLoop* loop = Services::installed().platform().mainLoop) loop->post([] {});
}

}  // namespace mc
