#include "platform/linux/glib_log.h"

#include <glib.h>

namespace mc {

void GlibLogSink::write(log::Level level, const std::string& line) {
    GLogLevelFlags flags = level == log::Level::Warning   ? G_LOG_LEVEL_WARNING
                           : level == log::Level::Message ? G_LOG_LEVEL_MESSAGE
                                                          : G_LOG_LEVEL_DEBUG;
    g_log_structured(kDomain, flags, "MESSAGE", "%s", line.c_str());
}

}  // namespace mc
