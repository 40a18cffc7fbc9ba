/*
 * Reaches an entry's window through its controller, null without one.
 */
#include "app/WebUrlInfo.h"

#include "app/WebViewController.h"

namespace mc {

WebWindow* WebUrlInfo::webMouseWindow() const { return controller_ ? controller_->window() : nullptr; }

}  // namespace mc
