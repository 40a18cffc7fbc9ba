#include "services/TimeOperateTools.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace mc {

namespace {
double unixNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}
}  // namespace

std::string TimeOperateTools::getCurrentTimeUnix() { return getCurrentTimeUnix(unixNow()); }

std::string TimeOperateTools::getcurTimeRFC1123() {
    return getcurTimeRFC1123(static_cast<int64_t>(std::time(nullptr)));
}

std::string TimeOperateTools::getCurrentTimeUnix(double unixSeconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", unixSeconds);
    return text;
}

std::string TimeOperateTools::getcurTimeRFC1123(int64_t unixSeconds) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

}  // namespace mc
