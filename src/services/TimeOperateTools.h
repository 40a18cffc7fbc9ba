#pragma once
// Time strings used in request signatures. Stateless; safe on any thread.

#include <cstdint>
#include <string>

namespace mc {

class TimeOperateTools {
public:
    // The current Unix time rounded to the nearest whole second, as decimal digits.
    static std::string getCurrentTimeUnix();
    // The current date in the RFC 1123 form with English names, e.g. "Tue, 15 Dec 2026 21:23:13 GMT",
    // whatever the process locale.
    static std::string getcurTimeRFC1123();

    // The same for a given instant (seconds since 1970-01-01 00:00:00 UTC).
    static std::string getCurrentTimeUnix(double unixSeconds);
    static std::string getcurTimeRFC1123(int64_t unixSeconds);
};

}  // namespace mc
