/*
 * Compares the results of TimeOperateTools with fixed expected values, and its RFC 1123 text also
 * with ICU's own formatter. The tests share process-wide state: the helper's clock, ICU's default
 * locale and ICU's default zone. The fixture sets up locale and zone before a test body, which may
 * then change them, and puts these three back afterwards. A test pins the clock with setFixedTime
 * before it calls a helper that depends on the current time; nullopt returns to the system clock.
 * Instants are Unix seconds in a double, while ICU counts milliseconds.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include "services/TimeOperateTools.h"

namespace mc::test {
namespace {

using T = TimeOperateTools;

// Runs each test with a pinned clock, a German user locale (process and ICU) and the
// Asia/Shanghai time zone (UTC+8, no daylight saving), and restores everything afterwards.
class TimeOperateToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedLocale_ = icu::Locale::getDefault();
        savedZone_.reset(icu::TimeZone::createDefault());
        ::setenv("LANG", "de_DE.UTF-8", 1);
        // The empty name makes the C library read the environment, so LANG has to be set first; an
        // LC_ALL or category variable would take precedence over it.
        std::setlocale(LC_ALL, "");  // takes effect where the locale is installed
        useLocale("de_DE");
        useZone("Asia/Shanghai");
    }
    void TearDown() override {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(savedLocale_, status);
        icu::TimeZone::setDefault(*savedZone_);
        T::setFixedTime(std::nullopt);
    }
    static void useLocale(const char* name) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(name), status);
        ASSERT_TRUE(U_SUCCESS(status)) << name;
    }
    static void useZone(const char* id) { icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(id)); }
    // Unix time of a local wall-clock text in the current zone.
    static double local(const char* text) {
        auto d = T::formDateStringToDate("yyyy-MM-dd HH:mm:ss", text);
        // ASSERT cannot leave a function that returns a value, so a text that fails to parse marks
        // the test as failed and yields 0. In Shanghai "2024-03-01 07:30:00" gives 1709249400.
        EXPECT_TRUE(d.has_value()) << text;
        return d.value_or(0);
    }

private:
    icu::Locale savedLocale_;
    std::unique_ptr<icu::TimeZone> savedZone_;
};

TEST_F(TimeOperateToolsTest, UnixTimeIsRoundedToTheNearestSecond) {
    struct Case {
        double at;
        const char* text;
    } cases[] = {{1700000000.6, "1700000001"}, {1700000000.4, "1700000000"}, {1700000000.0, "1700000000"},
                 {0.0, "0"}, {1797369793.999, "1797369794"}};
    for (const auto& c : cases) {
        T::setFixedTime(c.at);
        EXPECT_EQ(T::getCurrentTimeUnix(), c.text) << c.at;
    }
    // On the system clock: digits only, and now.
    T::setFixedTime(std::nullopt);
    const std::string live = T::getCurrentTimeUnix();
    ASSERT_FALSE(live.empty());
    EXPECT_EQ(live.find_first_not_of("0123456789"), std::string::npos) << live;
    EXPECT_NEAR(std::stod(live), static_cast<double>(std::time(nullptr)), 2.0);
}

TEST_F(TimeOperateToolsTest, Rfc1123IsEnglishAndGmtWhateverTheUserLocaleAndZone) {
    struct Case {
        double at;
        const char* text;
    } cases[] = {
        {1797369793, "Tue, 15 Dec 2026 21:23:13 GMT"},
        {1772744709, "Thu, 05 Mar 2026 21:05:09 GMT"},  // day 05, 21:05:09
        {1709249400, "Thu, 29 Feb 2024 23:30:00 GMT"},  // already 1 March in the local zone
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
    };
    // Locales with other names, digits and calendars; zones on both sides of UTC.
    const char* locales[] = {"de_DE", "ar_EG", "th_TH", "ja_JP@calendar=japanese", "zh_CN", "en_US"};
    // At 1709249400 it is already 13:30 on 1 March in Kiritimati but still 18:30 on 29 February in
    // New York, so a text built from local fields would show the wrong day or hour.
    const char* zones[] = {"Asia/Shanghai", "America/New_York", "Pacific/Kiritimati"};
    for (const char* locale : locales)
        for (const char* zone : zones) {
            useLocale(locale);
            useZone(zone);
            for (const auto& c : cases) {
                T::setFixedTime(c.at);
                EXPECT_EQ(T::getcurTimeRFC1123(), c.text) << locale << " " << zone;
            }
        }
    // On the system clock: the same form, and now.
    T::setFixedTime(std::nullopt);
    useLocale("en_US");
    // The quoted 'GMT' in the pattern is matched as plain text and sets no zone, so the text is
    // read in the default zone. Under Shanghai, for example, the result would be 8 hours early.
    useZone("UTC");
    const std::string live = T::getcurTimeRFC1123();
    auto parsed = T::formDateStringToDate("EEE, dd MMM yyyy HH:mm:ss 'GMT'", live);
    ASSERT_TRUE(parsed.has_value()) << live;
    EXPECT_NEAR(*parsed, static_cast<double>(std::time(nullptr)), 2.0) << live;
}

// The date the speech client signs is written without ICU for the years 1583 to 9999: it must be
// ICU's en_US text to the letter there, and ICU's own outside (its calendar is Julian before
// 1582). ICU's formatter is the oracle: edges of the range, leap days, fractions on both sides
// of the epoch, and many seeded random instants.
TEST_F(TimeOperateToolsTest, Rfc1123IsIcusEnglishGmtTextAtEveryInstant) {
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat oracle(icu::UnicodeString("EEE, dd MMM yyyy HH:mm:ss 'GMT'"), icu::Locale("en_US"), status);
    ASSERT_TRUE(U_SUCCESS(status));
    oracle.adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
    auto expected = [&](double at) {
        icu::UnicodeString text;
        oracle.format(at * 1000.0, text);
        std::string out;
        return text.toUTF8String(out);
    };
    // Instants before the epoch must round down, not toward zero: -0.5 is 23:59:59 on 31 December
    // 1969, whereas dropping the fraction would give midnight of 1 January 1970. The entries just
    // beside a range edge catch a switch between the two ways of writing that comes a second early
    // or late.
    std::vector<double> instants = {
        -12212553600.0, -12212553600.0 - 1, -12212553600.0 - 0.5, -12212553600.0 + 0.5,  // 1583 begins
        -12219292800.0, -12219292800.0 - 1,                   // 15 October 1582, and the Julian day before
        253402300800.0 - 1, 253402300800.0 - 0.001, 253402300800.0, 253402300800.0 + 86400 * 400.0,  // past 9999
        -0.5, -0.001, 0, 0.999, 951782400, 951868799.75,      // 2000-02-29
        4107456000, 1709249400, 1797369793.999, -2208988800,  // 2100-03-01, 1900-01-01
    };
    std::mt19937_64 random(20261218);
    std::uniform_real_distribution<double> anyInstant(-12212553600.0, 253402300800.0);
    std::uniform_real_distribution<double> nearNow(0, 4102444800.0);
    // Odd turns draw from the whole range and keep their fraction. Even turns draw whole seconds
    // from 1970 up to 2100, where a uniform draw over the whole range would seldom land.
    for (int i = 0; i < 4000; ++i) instants.push_back(i % 2 ? anyInstant(random) : std::round(nearNow(random)));
    for (const double at : instants) {
        T::setFixedTime(at);
        EXPECT_EQ(T::getcurTimeRFC1123(), expected(at)) << std::fixed << at;
    }
}

TEST_F(TimeOperateToolsTest, RelativeTimeTextInBothDirections) {
    const double now = 1773057600;
    T::setFixedTime(now);
    const double day = 86400;
    // Units are cut, not rounded: 119 seconds are 1 minute and 120 are 2, though 5 seconds already
    // read as 1 minute. A minute short of 365.25 days still reads as 12 months, and 1052640
    // minutes are 731 days, just past two such years.
    struct Case {
        double ago;
        const char* text;
    } cases[] = {
        {0, "刚刚"},
        {4.9, "刚刚"},
        {5, "1分钟前"},
        {119, "1分钟前"},
        {120, "2分钟前"},
        {3599, "59分钟前"},
        {3600, "1小时前"},
        {7199, "1小时前"},
        {7200, "2小时前"},
        {day - 1, "23小时前"},
        {day, "昨天"},
        {2 * day, "2天前"},
        {7 * day - 1, "6天前"},
        {7 * day, "上周前"},
        {14 * day, "2周前"},
        {31 * day, "上个月"},
        {61 * day, "2月前"},
        {365.25 * day - 60, "12月前"},
        {365.25 * day, "去年"},
        {1052640.0 * 60, "2年前"},
        {10 * 365.25 * day, "10年前"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(T::juliTime(now - c.ago), c.text) << "ago " << c.ago;
        // The distance alone selects the text, so a future time gets the same "ago" wording as a
        // past one.
        EXPECT_EQ(T::juliTime(now + c.ago), c.text) << "ahead " << c.ago;
    }
}

TEST_F(TimeOperateToolsTest, QuarterBoundsByMonth) {
    struct Case {
        // Months below 1 fall into the first quarter, but 13 lies past the last one and gives an
        // empty text for both bounds.
        int month;
        const char* start;
        const char* end;
    } cases[] = {
        {-1, "2026-01-01", "2026-03-31"}, {0, "2026-01-01", "2026-03-31"},  {1, "2026-01-01", "2026-03-31"},
        {3, "2026-01-01", "2026-03-31"},  {4, "2026-04-01", "2026-06-30"},  {6, "2026-04-01", "2026-06-30"},
        {7, "2026-07-01", "2026-09-30"},  {9, "2026-07-01", "2026-09-30"},  {10, "2026-10-01", "2026-12-31"},
        {12, "2026-10-01", "2026-12-31"}, {13, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(T::getQuarterStartDateWithYear("2026", c.month), c.start) << c.month;
        EXPECT_EQ(T::getQuarterEndDateWithYear("2026", c.month), c.end) << c.month;
    }
}

TEST_F(TimeOperateToolsTest, DurationsAsText) {
    // Hours are not carried into days: 360000 seconds are 100 hours and widen the first field.
    // 3725 is 1 * 3600 + 2 * 60 + 5, padded to two digits in one form and bare in the other.
    struct Case {
        int64_t seconds;
        const char* hms;
        const char* plain;
    } cases[] = {{3725, "01:02:05", "1:2:5"}, {360000, "100:00:00", "100:0:0"}, {0, "00:00:00", "0:0:0"},
                 {59, "00:00:59", "0:0:59"}, {86399, "23:59:59", "23:59:59"}};
    for (const auto& c : cases) {
        EXPECT_EQ(T::getMMSSFromSS(c.seconds), c.hms);
        EXPECT_EQ(T::changeTime(static_cast<int32_t>(c.seconds)), c.plain);
    }
}

TEST_F(TimeOperateToolsTest, WeekIsMondayToSundayOnEveryDayAndInEveryLocale) {
    const char* week[] = {"2026-03-09", "2026-03-10", "2026-03-11", "2026-03-12",
                          "2026-03-13", "2026-03-14", "2026-03-15"};
    // Germany starts weeks on Monday, the US on Sunday: the answer is the same.
    for (const char* locale : {"de_DE", "en_US"}) {
        useLocale(locale);
        // Sunday 15 March is the telling day: a week that began on Sunday would run from the 15th
        // to the 21st. The early time matters too, since 00:00:01 in Shanghai is still 16:00:01 of
        // the previous day in UTC.
        for (const char* day : week)
            for (const char* time : {"00:00:01", "12:00:00", "23:59:59"}) {
                T::setFixedTime(local((std::string(day) + " " + time).c_str()));
                auto days = T::getWeekBeginAndEndWith({}, "yyyy-MM-dd");
                ASSERT_EQ(days.size(), 7u);
                for (int i = 0; i < 7; ++i) EXPECT_EQ(days[i], week[i]) << locale << " " << day << " " << time;
            }
    }
}

TEST_F(TimeOperateToolsTest, CompareOfDaysHasOppositeSignsInItsTwoForms) {
    // The calendar day decides, not the distance: nearly 24 hours within one day compare as 0,
    // while a single second across midnight gives 1.
    struct Case {
        const char* a;
        const char* b;
        int oneDay;  // compareOneDay of a and b
    } cases[] = {
        {"2026-03-09 00:00:01", "2026-03-09 23:59:59", 0},
        {"2026-03-10 00:00:00", "2026-03-09 23:59:59", 1},
        {"2025-12-31 23:59:59", "2026-01-01 00:00:00", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(T::compareOneDay(local(c.a), local(c.b)), c.oneDay) << c.a;
        EXPECT_EQ(T::compareDate(std::string(c.a, 10), std::string(c.b, 10)), -c.oneDay) << c.a;
    }
    EXPECT_EQ(T::compareDate("2026-03-09", "not a date"), 0);
}

TEST_F(TimeOperateToolsTest, FormattingAndStrictParsingWithPatterns) {
    EXPECT_EQ(T::formDateToString("yyyy-MM-dd HH:mm:ss", 1773057600), "2026-03-09 20:00:00");
    EXPECT_EQ(T::getDate("dd.MM.yyyy", 1773057600), "09.03.2026");
    EXPECT_EQ(T::formStringToDate("yyyy-MM-dd HH:mm:ss", "2026-03-09 20:00:00"), 1773057600);
    // 0 is also the value of the epoch, so a caller that must tell a failure from 1 January 1970
    // needs formDateStringToDate and its empty optional.
    EXPECT_EQ(T::formStringToDate("yyyy-MM-dd", "garbage"), 0);
    EXPECT_EQ(T::getCurDateFromTime(1773057600.75, "HH:mm:ss.SSS"), "20:00:00.750");
    // Lenient parsing would roll 30 February over to 2 March and 25:00 into the next day. Leftover
    // text after a complete date must fail as well.
    struct Bad {
        const char* pattern;
        const char* text;
    } bad[] = {{"yyyy-MM-dd", "2026-02-30"}, {"yyyy-MM-dd", "2026-03-09 trailing"}, {"yyyy-MM-dd", ""},
               {"yyyy-MM-dd", "2026/03/09"}, {"HH:mm", "25:00"}};
    for (const auto& b : bad) EXPECT_FALSE(T::formDateStringToDate(b.pattern, b.text).has_value()) << b.text;

    EXPECT_EQ(T::getDateRemoveTime(std::string("2026-03-09 20:00:00")), "2026-03-09");
    // A missing value stays missing and an empty text stays empty, while a date without a time is
    // refused instead of being handed back.
    EXPECT_EQ(T::getDateRemoveTime(std::nullopt), std::nullopt);
    EXPECT_EQ(T::getDateRemoveTime(std::string()), "");
    EXPECT_EQ(T::getDateRemoveTime(std::string("2026-03-09")), std::nullopt);
    EXPECT_EQ(T::getDateFromStr("09/03/2026", "dd/MM/yyyy", "yyyy-MM-dd"), "2026-03-09");
    EXPECT_EQ(T::getDateFromStr("nope", "dd/MM/yyyy", "yyyy-MM-dd"), std::nullopt);
}

TEST_F(TimeOperateToolsTest, TodayAndTheDaysAroundItFollowTheLocalZone) {
    // 23:30 UTC on 29 February 2024 is Friday 1 March, 07:30 in Shanghai.
    T::setFixedTime(1709249400);
    EXPECT_EQ(T::getTodayDate(), (std::map<std::string, std::string>{{"year", "2024"}, {"month", "03"}, {"day", "01"}}));
    EXPECT_EQ(T::getCurDateFromApp(), "2024-03-01");
    EXPECT_EQ(T::getWeekFromApp(), "星期五");
    EXPECT_EQ(T::getCurDate("yyyy-MM-dd", -1), "2024-02-29");
    EXPECT_EQ(T::getCurDate("yyyy-MM-dd", 365), "2025-03-01");
    EXPECT_EQ(T::getCurrentDayToLastServeDay(),
              (std::vector<std::string>{"03:01", "03:02", "03:03", "03:04", "03:05", "03:06", "03:07"}));
    EXPECT_EQ(T::getQuarterBeginAndEndWith({}), (std::vector<std::string>{"2024-01-01", "2024-03-31"}));
    EXPECT_EQ(T::getMonthBeginAndEndWith(std::nullopt, "yyyy-MM-dd HH:mm:ss"),
              (std::vector<std::string>{"2024-03-01 00:00:00", "2024-03-31 23:59:59"}));
    EXPECT_EQ(T::getMonthBeginAndEndWith(local("2024-02-10 12:00:00"), "yyyy-MM-dd HH:mm:ss"),
              (std::vector<std::string>{"2024-02-01 00:00:00", "2024-02-29 23:59:59"}));
    // The time of day is dropped: from 07:30 the answer is the next midnight, not 07:30 a day
    // later.
    EXPECT_EQ(T::GetTomorrowDay(local("2024-03-01 07:30:00"), "yyyy-MM-dd HH:mm"), "2024-03-02 00:00");
    EXPECT_EQ(T::GetTomorrowDay(local("2024-12-31 23:59:59"), "yyyy-MM-dd HH:mm"), "2025-01-01 00:00");

    // An absent date means the current month, here March with 31 days, and an unreadable one gives
    // 0, which no real month has.
    struct Days {
        std::optional<std::string> date;
        int32_t days;
    } months[] = {{std::nullopt, 31}, {"2024-02-10", 29}, {"2023-02-10", 28}, {"2024-04-30", 30}, {"bad", 0}};
    for (const auto& m : months) EXPECT_EQ(T::getDaysFromMonth(m.date), m.days) << m.date.value_or("today");
}

TEST_F(TimeOperateToolsTest, AgeCountsWholeYearsUpToTheBirthday) {
    T::setFixedTime(local("2024-03-01 07:30:00"));
    const double now = T::now();
    // On 1 March 2024 a birth on 1 March 2014 has completed ten years, but one on 2 March 2014 is
    // a day short and counts 9.
    struct Case {
        const char* birth;
        int64_t age;
    } cases[] = {{"2014-03-01 00:00:00", 10}, {"2014-03-02 00:00:00", 9}, {"2014-02-28 00:00:00", 10},
                 {"2014-04-01 00:00:00", 9},  {"2023-03-01 00:00:00", 1}, {"2024-01-01 00:00:00", 0}};
    // The second argument is the offset from now to the birth in seconds, so it is negative for a
    // past birth. Both instants are whole seconds here and the cast loses nothing.
    for (const auto& c : cases)
        EXPECT_EQ(T::ageWithDateOfBirth({}, static_cast<int64_t>(local(c.birth) - now)), c.age) << c.birth;
    EXPECT_EQ(T::ageWithDateOfBirth({}, 0), 0);
}

TEST_F(TimeOperateToolsTest, NumbersInTheUserLocale) {
    // The grouped form takes the leading integer and ignores what follows, so "  -42abc" gives -42
    // and "abc" gives 0. The decimal form reads the separators of the locale and cuts the fraction
    // toward zero, so "-7.9" gives -7 and not -8.
    struct Case {
        const char* locale;
        const char* in;
        const char* grouped;
        const char* decimal;
        int64_t whole;
    } cases[] = {
        {"de_DE", "1234567", "1.234.567", "1.234,56", 1234},
        {"en_US", "1234567", "1,234,567", "1,234.56", 1234},
        {"en_US", "  -42abc", "-42", "-7.9", -7},
        {"en_US", "abc", "0", "abc", 0},
    };
    for (const auto& c : cases) {
        useLocale(c.locale);
        EXPECT_EQ(T::changeToNumberFormatterWith(c.in), c.grouped) << c.locale << " " << c.in;
        EXPECT_EQ(T::getUnLocalizedDecimalNumberWithString(c.decimal), c.whole) << c.locale << " " << c.decimal;
    }
    useLocale("en_US");
    EXPECT_EQ(T::getUnLocalizedDecimalNumberWithString("12abc"), 0);  // the whole text must read
}

TEST_F(TimeOperateToolsTest, MillisecondsAndFixedEpochs) {
    EXPECT_DOUBLE_EQ(T::getDateTimeFromMilliSeconds(1500), 1.5);
    EXPECT_DOUBLE_EQ(T::getDateTimeFromMilliSeconds(-1), -0.001);
    // The product 1500.9 is cut to 1500, not rounded up.
    EXPECT_EQ(T::getDateTimeTOMilliSeconds(1.5009), 1500);
    EXPECT_EQ(T::getDateTimeTOMilliSeconds(1773057600.25), 1773057600250);
    // 946656000 is midnight of 1 January 2000 at UTC+8. The argument is added to it in seconds, so
    // 86400 moves it to 2 January.
    EXPECT_DOUBLE_EQ(T::dateWithYearsBeforeNow(0), 946656000.0);
    EXPECT_DOUBLE_EQ(T::dateWithYearsBeforeNow(86400), 946742400.0);
}

}  // namespace
}  // namespace mc::test
