/*
 * Works after the fact: a throw stays pending on its context, so callers run their script first
 * and check here.
 */
#include "script_errors.h"

namespace mc::web_extension {

bool warnIfThrew(JSCContext* context, const char* what) {
    JSCException* exception = jsc_context_get_exception(context);
    if (!exception) return false;
    gchar* report = jsc_exception_report(exception);
    g_warning("%s: %s", what, report ? report : "");
    g_free(report);
    // The context owns `exception`, so it is cleared only once the report has been made from it.
    jsc_context_clear_exception(context);
    return true;
}

}  // namespace mc::web_extension
