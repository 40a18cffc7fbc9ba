#include "platform/log.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace mc::log {
namespace {

std::atomic<Sink*> gSink{nullptr};

std::string format(const char* fmt, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::vector<char> buffer(static_cast<size_t>(n) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), fmt, args);
    return std::string(buffer.data(), static_cast<size_t>(n));
}

}  // namespace

Sink* setSink(Sink* sink) { return gSink.exchange(sink); }

void write(Level level, const std::string& line) {
    if (Sink* sink = gSink.load()) {
        sink->write(level, line);
        return;
    }
    if (level == Level::Debug) return;
    std::fprintf(stderr, "%s: %s\n", MC_APP_NAME, line.c_str());
}

#define MC_LOG_FORMATTED(level)              \
    va_list args;                            \
    va_start(args, fmt);                     \
    std::string line = format(fmt, args);    \
    va_end(args);                            \
    write(level, line)

void debug(const char* fmt, ...) { MC_LOG_FORMATTED(Level::Debug); }
void message(const char* fmt, ...) { MC_LOG_FORMATTED(Level::Message); }
void warning(const char* fmt, ...) { MC_LOG_FORMATTED(Level::Warning); }

#undef MC_LOG_FORMATTED

}  // namespace mc::log
