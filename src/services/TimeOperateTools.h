#pragma once
// Dates and times as text.
//
// A date is a Unix time: seconds since 1970-01-01 00:00:00 UTC, as a double (fraction kept).
// Unless an operation says otherwise, formatting and parsing use the user's locale (ICU's
// default locale, taken from the environment), the user's time zone and the locale's calendar,
// and patterns are ICU date patterns ("yyyy-MM-dd", "EEE, dd MMM yyyy HH:mm:ss z", ...).
// Parsing is strict: the whole text must match the pattern. Every operation makes its own
// formatter or calendar and keeps nothing, so all are safe on any thread.

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mc {

class TimeOperateTools {
public:
    // The current Unix time, rounded to the nearest whole second ("%.0f"), as decimal digits.
    static std::string getCurrentTimeUnix();
    // The current time in the RFC 1123 form, English names and "GMT" whatever the user's
    // locale and time zone: "Tue, 15 Dec 2026 21:23:13 GMT".
    static std::string getcurTimeRFC1123();

    // How long ago (or ahead) the Unix time t lies, in Chinese: "刚刚", "3分钟前", "昨天", ...
    static std::string juliTime(double t);

    // Today in the user's calendar: "year" ("%ld"), "month" and "day" ("%02ld").
    static std::map<std::string, std::string> getTodayDate();
    // The text read as a decimal number of the user's locale; its whole-number part, 0 when
    // it does not read.
    static int64_t getUnLocalizedDecimalNumberWithString(std::string_view text);
    static std::string formDateToString(std::string_view pattern, int64_t withDate);
    static std::string getDate(std::string_view pattern, int64_t with);
    // The text parsed with the pattern, in whole seconds (fraction cut off); 0 when it does not parse.
    static int64_t formStringToDate(std::string_view pattern, std::string_view withDate);
    static std::optional<double> formDateStringToDate(std::string_view pattern, std::string_view withDate);
    // Age in whole years of a birth date `withDate` seconds from now (negative: in the past);
    // 0 for 0 seconds. The first argument is not read.
    static int64_t ageWithDateOfBirth(const std::any& dateOfBirth, int64_t withDate);
    // 1 when the first date's day is later, -1 when earlier, 0 for the same day.
    static int compareOneDay(double oneDay, double withAnotherDay);
    // Two "yyyy-MM-dd" texts: 0 for the same day, -1 when the first is later, 1 when it is
    // earlier (the opposite sign to compareOneDay); 0 when either does not parse.
    static int compareDate(std::string_view date, std::string_view withDate);
    // The text's leading integer written in the user's locale with grouping ("1234567" -> "1,234,567").
    static std::string changeToNumberFormatterWith(std::string_view text);
    // Now plus `with` days of 86400 s, formatted with the pattern.
    static std::string getCurDate(std::string_view pattern, int64_t with);
    // "yyyy-MM-dd HH:mm:ss" -> "yyyy-MM-dd"; unset or empty text returned as it is; nullopt
    // when it does not parse.
    static std::optional<std::string> getDateRemoveTime(const std::optional<std::string>& text);
    static std::optional<std::string> getDateFromStr(std::string_view text, std::string_view withForm,
                                                     std::string_view withTo);
    static std::string getCurDateFromApp();
    static std::string getCurDateFromTime(double date, std::string_view withForm);
    // Today's weekday name in Chinese ("星期天" .. "星期六").
    static std::optional<std::string> getWeekFromApp();
    // Days in the month of a "yyyy-MM-dd" date (today's month when unset); 0 when it does not parse.
    static int32_t getDaysFromMonth(const std::optional<std::string>& date);
    static double getDateTimeFromMilliSeconds(int64_t milliSeconds);
    static int64_t getDateTimeTOMilliSeconds(double date);
    // Unix time 946656000 (2000-01-01 00:00 at UTC+8) plus the seconds.
    static double dateWithYearsBeforeNow(int64_t seconds);
    // Seven "MM:dd" texts: today and the six days after it.
    static std::vector<std::string> getCurrentDayToLastServeDay();
    // The first and last day ("yyyy-MM-dd") of the current quarter. The argument is not read.
    static std::vector<std::string> getQuarterBeginAndEndWith(const std::any& unused);
    static std::string getQuarterStartDateWithYear(std::string_view year, int64_t currentMonth);
    static std::string getQuarterEndDateWithYear(std::string_view year, int64_t currentMonth);
    // The next calendar day of the date at 00:00 local time, formatted with the pattern.
    static std::string GetTomorrowDay(double date, std::string_view withForm);
    // Monday to Sunday of the current week, each formatted with the pattern. The first argument
    // is not read.
    static std::vector<std::string> getWeekBeginAndEndWith(const std::any& unused, std::string_view withForm);
    // The first instant of the date's month (today's when unset) and the last whole second
    // before the next month, formatted with the pattern.
    static std::vector<std::string> getMonthBeginAndEndWith(std::optional<double> date, std::string_view withForm);
    // "hh:mm:ss" with two digits at least each; hours are not wrapped at 24.
    static std::string getMMSSFromSS(int64_t seconds);
    // "h:m:s" of a count of seconds, without leading zeros.
    static std::string changeTime(int32_t seconds);

    // The clock the operations read: the system's wall clock, or a fixed time set here.
    static double now();
    // Pins the clock at a Unix time (nullopt: back to the system clock). For tests.
    static void setFixedTime(std::optional<double> unixSeconds);
};

}  // namespace mc
