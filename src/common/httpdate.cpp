/*
 * Converts between seconds since 1970 and the 29-byte HTTP date, with integer arithmetic only.
 * Writing splits the time into whole days and a rest, turns the days into a calendar date and
 * fills the fields in at fixed places. Reading takes the fields from the same places, computes the
 * seconds and writes them out again to compare, so the writer is also the reader's strictest test:
 * a change to one must fit the other. The UTF-16 overload narrows its text to bytes and hands it
 * on.
 */
#include "common/httpdate.h"

#include <cstring>

namespace FRW {

namespace {
    constexpr qsizetype httpDateLength = 29;
    constexpr int firstYear = 1000;

    // Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
    constexpr qint64 daysFromCivil(qint64 y, unsigned m, unsigned d)
    {
        // Years are counted from March, so that a leap day is the last day of its year: January
        // and February belong to the year before.
        y -= m <= 2;
        const qint64 era = (y >= 0 ? y : y - 399) / 400;
        const unsigned yoe = static_cast<unsigned>(y - era * 400);
        // The day within the year from March: 1 March gives (153 * 0 + 2) / 5 + 1 - 1 = 0, and 29
        // February gives 337 + 29 - 1 = 365.
        const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
        const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        // 400 years have 146097 days, and 719468 days lie between 1 March of the year 0 and
        // 1970-01-01.
        return era * 146097 + static_cast<qint64>(doe) - 719468;
    }

    constexpr char weekdayNames[] = "ThuFriSatSunMonTueWed"; // 1970-01-01 was a Thursday
    constexpr char monthNames[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
}

QByteArray formatHttpDate(qint64 seconds)
{
    qint64 days = seconds / 86400;
    qint64 rest = seconds % 86400;
    // Division truncates towards zero: -1 gives day 0 and rest -1, which becomes day -1 and rest
    // 86399, the last second of 1969.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // The inverse of daysFromCivil.
    const qint64 z = days + 719468;
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const qint64 y = static_cast<qint64>(yoe) + era * 400 + (m <= 2);
    // The second remainder keeps days before 1970 in range: day -1 gives 6, "Wed".
    const int weekday = static_cast<int>(((days % 7) + 7) % 7);

    QByteArray out(httpDateLength, Qt::Uninitialized);
    char *p = out.data();
    const auto two = [&p](unsigned v) {
        *p++ = char('0' + v / 10);
        *p++ = char('0' + v % 10);
    };
    std::memcpy(p, weekdayNames + 3 * weekday, 3);
    p += 3;
    *p++ = ',';
    *p++ = ' ';
    two(d);
    *p++ = ' ';
    std::memcpy(p, monthNames + 3 * (m - 1), 3);
    p += 3;
    *p++ = ' ';
    two(unsigned(y / 100));
    two(unsigned(y % 100));
    *p++ = ' ';
    two(unsigned(rest / 3600));
    *p++ = ':';
    two(unsigned(rest / 60 % 60));
    *p++ = ':';
    two(unsigned(rest % 60));
    std::memcpy(p, " GMT", 4);
    return out;
}

std::optional<qint64> parseHttpDate(QByteArrayView text)
{
    if (text.size() != httpDateLength)
        return {};
    const char *t = text.data();
    // Gives -1 for a non-digit, which the range checks on each field below turn away.
    const auto number = [t](int at, int digits) -> int {
        int value = 0;
        for (int i = at; i < at + digits; ++i) {
            if (t[i] < '0' || t[i] > '9')
                return -1;
            value = value * 10 + (t[i] - '0');
        }
        return value;
    };
    const QByteArrayView months(monthNames, sizeof monthNames - 1);
    const qsizetype monthAt = months.indexOf(text.sliced(8, 3));
    const int day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2), second = number(23, 2);
    // A match that straddles two month names, such as "anF" at 1, is no multiple of 3.
    if (monthAt < 0 || monthAt % 3 != 0 || day < 1 || day > 31 || year < firstYear || hour < 0 || hour > 23 || minute < 0
        || minute > 59 || second < 0 || second > 59)
        return {};
    const qint64 seconds = daysFromCivil(year, unsigned(monthAt / 3 + 1), unsigned(day)) * 86400 + hour * 3600 + minute * 60 + second;
    // What the reading let through (a 31 February, a wrong weekday, other separators) does
    // not come back the same.
    if (formatHttpDate(seconds) != text)
        return {};
    return seconds;
}

std::optional<qint64> parseHttpDate(QStringView text)
{
    if (text.size() != httpDateLength)
        return {};
    char bytes[httpDateLength];
    for (qsizetype i = 0; i < httpDateLength; ++i) {
        const char16_t c = text[i].unicode();
        // Checked before narrowing: U+0153 would otherwise lose its high byte and pass as "S".
        if (c == 0 || c > 0x7e)
            return {};
        bytes[i] = char(c);
    }
    return parseHttpDate(QByteArrayView(bytes, httpDateLength));
}

}
