#pragma once
#include "platform/log.h"
#include "detail/view_state.h"

class WebView {};
