#include "services/TimeOperateTools.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/numfmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace mc {

namespace {

std::atomic<double> fixedTime{std::numeric_limits<double>::quiet_NaN()};

icu::UnicodeString u16(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

UDate toUDate(double unixSeconds) { return unixSeconds * 1000.0; }
double fromUDate(UDate ms) { return ms / 1000.0; }

// A formatter of the user's locale and time zone for the pattern; null for a bad pattern.
std::unique_ptr<icu::SimpleDateFormat> formatter(std::string_view pattern,
                                                 const icu::Locale& locale = icu::Locale::getDefault()) {
    UErrorCode status = U_ZERO_ERROR;
    auto f = std::make_unique<icu::SimpleDateFormat>(u16(pattern), locale, status);
    if (U_FAILURE(status)) return nullptr;
    return f;
}

std::string format(std::string_view pattern, double date) {
    auto f = formatter(pattern);
    if (!f) return {};
    icu::UnicodeString out;
    f->format(toUDate(date), out);
    return utf8(out);
}

std::optional<double> parse(std::string_view pattern, std::string_view text) {
    auto f = formatter(pattern);
    if (!f) return std::nullopt;
    f->setLenient(false);
    const icu::UnicodeString s = u16(text);
    icu::ParsePosition pos(0);
    UDate d = f->parse(s, pos);
    if (pos.getErrorIndex() >= 0 || pos.getIndex() != s.length()) return std::nullopt;
    return fromUDate(d);
}

// The user's calendar (the locale's) in the user's time zone, at the date.
std::unique_ptr<icu::Calendar> calendarAt(double date) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> c(icu::Calendar::createInstance(status));
    if (U_FAILURE(status) || !c) return nullptr;
    c->setTime(toUDate(date), status);
    return U_SUCCESS(status) ? std::move(c) : nullptr;
}

std::unique_ptr<icu::Calendar> gregorianAt(double date) {
    UErrorCode status = U_ZERO_ERROR;
    auto c = std::make_unique<icu::GregorianCalendar>(status);
    if (U_FAILURE(status)) return nullptr;
    c->setTime(toUDate(date), status);
    return U_SUCCESS(status) ? std::move(c) : nullptr;
}

int32_t field(const icu::Calendar& c, UCalendarDateFields f) {
    UErrorCode status = U_ZERO_ERROR;
    return c.get(f, status);
}

double timeOf(const icu::Calendar& c) {
    UErrorCode status = U_ZERO_ERROR;
    return fromUDate(c.getTime(status));
}

void startOfDay(icu::Calendar& c) {
    c.set(UCAL_HOUR_OF_DAY, 0);
    c.set(UCAL_MINUTE, 0);
    c.set(UCAL_SECOND, 0);
    c.set(UCAL_MILLISECOND, 0);
}

std::string printf1(const char* fmt, long long v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

}  // namespace

double TimeOperateTools::now() {
    double fixed = fixedTime.load();
    if (!std::isnan(fixed)) return fixed;
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void TimeOperateTools::setFixedTime(std::optional<double> unixSeconds) {
    fixedTime.store(unixSeconds.value_or(std::numeric_limits<double>::quiet_NaN()));
}

std::string TimeOperateTools::getCurrentTimeUnix() {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", now());
    return buf;
}

std::string TimeOperateTools::getcurTimeRFC1123() {
    // English names and the Gregorian calendar of en_US, fixed; the zone is UTC, written GMT.
    // Written here for the years 1583 to 9999, where that calendar is the C library's: ICU's
    // date formatter would load its locale, calendar and zone data (some MiB of the process)
    // for a date the speech client signs at start. ICU writes any other year (its calendar is
    // Julian before October 1582).
    const double at = std::floor(now());
    constexpr double kFirstGregorianYear = -12212553600.0;  // 1583-01-01 00:00:00 UTC
    constexpr double kPastFourDigitYears = 253402300800.0;  // 10000-01-01 00:00:00 UTC
    if (at >= kFirstGregorianYear && at < kPastFourDigitYears) {
        static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        const auto seconds = static_cast<std::time_t>(at);
        std::tm utc{};
        if (gmtime_r(&seconds, &utc)) {
            char out[40];
            std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                          kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
            return out;
        }
    }
    auto f = formatter("EEE, dd MMM yyyy HH:mm:ss 'GMT'", icu::Locale("en_US"));
    if (!f) return {};
    f->adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
    icu::UnicodeString out;
    f->format(toUDate(now()), out);
    return utf8(out);
}

std::string TimeOperateTools::juliTime(double t) {
    const double d = std::fabs(now() - t);
    if (d < 5) return "刚刚";
    if (d < 120) return "1分钟前";
    const double m = d / 60;
    auto whole = [](double v) { return static_cast<long long>(std::floor(v)); };
    if (m < 60) return printf1("%lld分钟前", whole(m));
    if (m < 120) return "1小时前";
    if (m < 1440) return printf1("%lld小时前", whole(m / 60));
    if (m < 2880) return "昨天";
    if (m < 10080) return printf1("%lld天前", whole(m / 1440));
    if (m < 20160) return "上周前";
    if (m < 44640) return printf1("%lld周前", whole(m / 10080));
    if (m < 87840) return "上个月";
    if (m < 525960) return printf1("%lld月前", whole(m / 43200));
    if (m < 1052640) return "去年";
    return printf1("%lld年前", whole(m / 525960));
}

std::map<std::string, std::string> TimeOperateTools::getTodayDate() {
    auto c = calendarAt(now());
    if (!c) return {};
    return {{"year", printf1("%lld", field(*c, UCAL_YEAR))},
            {"month", printf1("%02lld", field(*c, UCAL_MONTH) + 1)},
            {"day", printf1("%02lld", field(*c, UCAL_DATE))}};
}

int64_t TimeOperateTools::getUnLocalizedDecimalNumberWithString(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> nf(icu::NumberFormat::createInstance(icu::Locale::getDefault(), UNUM_DECIMAL, status));
    if (U_FAILURE(status) || !nf) return 0;
    nf->setMinimumFractionDigits(2);
    nf->setMaximumFractionDigits(2);
    const icu::UnicodeString s = u16(text);
    icu::Formattable result;
    icu::ParsePosition pos(0);
    nf->parse(s, result, pos);
    if (pos.getIndex() == 0 || pos.getIndex() != s.length()) return 0;
    double v = result.getDouble(status);
    if (U_FAILURE(status) || !std::isfinite(v)) return 0;
    v = std::trunc(v);
    if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

std::string TimeOperateTools::formDateToString(std::string_view pattern, int64_t withDate) {
    return format(pattern, static_cast<double>(withDate));
}

std::string TimeOperateTools::getDate(std::string_view pattern, int64_t with) { return formDateToString(pattern, with); }

int64_t TimeOperateTools::formStringToDate(std::string_view pattern, std::string_view withDate) {
    auto d = parse(pattern, withDate);
    return d ? static_cast<int64_t>(std::trunc(*d)) : 0;
}

std::optional<double> TimeOperateTools::formDateStringToDate(std::string_view pattern, std::string_view withDate) {
    return parse(pattern, withDate);
}

int64_t TimeOperateTools::ageWithDateOfBirth(const std::any&, int64_t withDate) {
    if (withDate == 0) return 0;
    const double today = now();
    auto c = calendarAt(today);
    auto b = calendarAt(today + static_cast<double>(withDate));
    if (!c || !b) return 0;
    int64_t age = field(*c, UCAL_EXTENDED_YEAR) - field(*b, UCAL_EXTENDED_YEAR);
    const int32_t month = field(*c, UCAL_MONTH), birthMonth = field(*b, UCAL_MONTH);
    if (birthMonth > month || (birthMonth == month && field(*c, UCAL_DATE) < field(*b, UCAL_DATE))) --age;
    return age;
}

int TimeOperateTools::compareOneDay(double oneDay, double withAnotherDay) {
    auto a = parse("yyyy-MM-dd", format("yyyy-MM-dd", oneDay));
    auto b = parse("yyyy-MM-dd", format("yyyy-MM-dd", withAnotherDay));
    if (!a || !b) return 0;
    return *a > *b ? 1 : *a < *b ? -1 : 0;
}

int TimeOperateTools::compareDate(std::string_view date, std::string_view withDate) {
    auto a = parse("yyyy-MM-dd", date);
    auto b = parse("yyyy-MM-dd", withDate);
    if (!a || !b) return 0;
    return *a > *b ? -1 : *a < *b ? 1 : 0;
}

std::string TimeOperateTools::changeToNumberFormatterWith(std::string_view text) {
    // The leading integer: blanks, an optional sign, digits; 0 when there are none.
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
            value = std::numeric_limits<int64_t>::max();  // saturates, sign applied below
            break;
        }
        value = value * 10 + digit;
    }
    if (negative) value = value == std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::min() : -value;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> nf(icu::NumberFormat::createInstance(icu::Locale::getDefault(), UNUM_DECIMAL, status));
    if (U_FAILURE(status) || !nf) return std::to_string(value);
    icu::UnicodeString out;
    nf->format(static_cast<int64_t>(value), out);
    return utf8(out);
}

std::string TimeOperateTools::getCurDate(std::string_view pattern, int64_t with) {
    return format(pattern, now() + static_cast<double>(with) * 86400.0);
}

std::optional<std::string> TimeOperateTools::getDateRemoveTime(const std::optional<std::string>& text) {
    if (!text || text->empty()) return text;
    auto d = parse("yyyy-MM-dd HH:mm:ss", *text);
    if (!d) return std::nullopt;
    return format("yyyy-MM-dd", *d);
}

std::optional<std::string> TimeOperateTools::getDateFromStr(std::string_view text, std::string_view withForm,
                                                            std::string_view withTo) {
    auto d = parse(withForm, text);
    if (!d) return std::nullopt;
    return format(withTo, *d);
}

std::string TimeOperateTools::getCurDateFromApp() { return format("yyyy-MM-dd", now()); }

std::string TimeOperateTools::getCurDateFromTime(double date, std::string_view withForm) {
    return format(withForm, date);
}

std::optional<std::string> TimeOperateTools::getWeekFromApp() {
    static const char* const names[] = {"星期天", "星期一", "星期二", "星期三", "星期四", "星期五", "星期六"};
    auto c = gregorianAt(now());
    if (!c) return std::nullopt;
    const int32_t weekday = field(*c, UCAL_DAY_OF_WEEK);
    if (weekday < 1 || weekday > 7) return std::nullopt;
    return names[weekday - 1];
}

int32_t TimeOperateTools::getDaysFromMonth(const std::optional<std::string>& date) {
    double when = now();
    if (date) {
        auto d = parse("yyyy-MM-dd", *date);
        if (!d) return 0;
        when = *d;
    }
    auto c = calendarAt(when);
    if (!c) return 0;
    UErrorCode status = U_ZERO_ERROR;
    int32_t days = c->getActualMaximum(UCAL_DATE, status);
    return U_SUCCESS(status) ? days : 0;
}

double TimeOperateTools::getDateTimeFromMilliSeconds(int64_t milliSeconds) {
    return static_cast<double>(milliSeconds) / 1000.0;
}

int64_t TimeOperateTools::getDateTimeTOMilliSeconds(double date) { return static_cast<int64_t>(date * 1000.0); }

double TimeOperateTools::dateWithYearsBeforeNow(int64_t seconds) { return 946656000.0 + static_cast<double>(seconds); }

std::vector<std::string> TimeOperateTools::getCurrentDayToLastServeDay() {
    std::vector<std::string> days;
    const double today = now();
    for (int i = 0; i < 7; ++i) days.push_back(format("MM:dd", today + i * 86400.0));
    return days;
}

std::vector<std::string> TimeOperateTools::getQuarterBeginAndEndWith(const std::any&) {
    auto c = calendarAt(now());
    if (!c) return {};
    const std::string year = printf1("%lld", field(*c, UCAL_YEAR));
    const int32_t month = field(*c, UCAL_MONTH) + 1;
    return {getQuarterStartDateWithYear(year, month), getQuarterEndDateWithYear(year, month)};
}

std::string TimeOperateTools::getQuarterStartDateWithYear(std::string_view year, int64_t currentMonth) {
    const char* suffix = currentMonth <= 3 ? "-01-01" : currentMonth <= 6 ? "-04-01" : currentMonth <= 9 ? "-07-01"
                         : currentMonth <= 12                               ? "-10-01"
                                                                            : nullptr;
    return suffix ? std::string(year) + suffix : std::string();
}

std::string TimeOperateTools::getQuarterEndDateWithYear(std::string_view year, int64_t currentMonth) {
    const char* suffix = currentMonth <= 3 ? "-03-31" : currentMonth <= 6 ? "-06-30" : currentMonth <= 9 ? "-09-30"
                         : currentMonth <= 12                               ? "-12-31"
                                                                            : nullptr;
    return suffix ? std::string(year) + suffix : std::string();
}

std::string TimeOperateTools::GetTomorrowDay(double date, std::string_view withForm) {
    auto c = gregorianAt(date);
    if (!c) return {};
    UErrorCode status = U_ZERO_ERROR;
    c->add(UCAL_DATE, 1, status);
    startOfDay(*c);
    return format(withForm, timeOf(*c));
}

std::vector<std::string> TimeOperateTools::getWeekBeginAndEndWith(const std::any&, std::string_view withForm) {
    auto c = gregorianAt(now());
    if (!c) return {};
    // Days back to Monday: Sunday (1) is the end of the week that began six days before.
    const int32_t back = (field(*c, UCAL_DAY_OF_WEEK) + 5) % 7;
    UErrorCode status = U_ZERO_ERROR;
    c->add(UCAL_DATE, -back, status);
    std::vector<std::string> days;
    for (int i = 0; i < 7; ++i) {
        days.push_back(format(withForm, timeOf(*c)));
        c->add(UCAL_DATE, 1, status);
    }
    return days;
}

std::vector<std::string> TimeOperateTools::getMonthBeginAndEndWith(std::optional<double> date,
                                                                   std::string_view withForm) {
    auto c = calendarAt(date.value_or(now()));
    if (!c) return {};
    c->set(UCAL_DATE, 1);
    startOfDay(*c);
    const double start = timeOf(*c);
    UErrorCode status = U_ZERO_ERROR;
    c->add(UCAL_MONTH, 1, status);
    if (U_FAILURE(status)) return {};
    const double next = timeOf(*c);
    return {format(withForm, start), format(withForm, next - 1.0)};
}

std::string TimeOperateTools::getMMSSFromSS(int64_t seconds) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds % 3600 / 60), static_cast<long long>(seconds % 60));
    return buf;
}

std::string TimeOperateTools::changeTime(int32_t seconds) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d:%d:%d", seconds / 3600, seconds % 3600 / 60, seconds % 60);
    return buf;
}

}  // namespace mc
