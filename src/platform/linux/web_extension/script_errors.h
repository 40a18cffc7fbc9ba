#pragma once
// Script errors of the module's own scripts in the web processes.

#include <webkit2/webkit-web-extension.h>

namespace mc::web_extension {

// When the last script evaluated in `context` threw, logs one warning "<what>: <the report>" and
// clears the exception; returns whether it threw.
bool warnIfThrew(JSCContext* context, const char* what);

}  // namespace mc::web_extension
