#include "csv_row_formatter.h"

#include <algorithm>

#include "bus/status_text.h"
#include "output/csv_format.h"

#include <QDateTime>
#include <QLocale>

#include <cmath>
#include <limits>

namespace {

constexpr qint64 kMinuteMs = 60000;

qint64 floorDiv(qint64 a, qint64 b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Year, month, day of a count of days since 1970-01-01 (proleptic Gregorian).
void civilFromDays(qint64 z, qint64 *year, int *month, int *day)
{
    z += 719468;
    const qint64 era = floorDiv(z, 146097);
    const qint64 doe = z - era * 146097;
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const qint64 mp = (5 * doy + 2) / 153;
    *day = int(doy - (153 * mp + 2) / 5 + 1);
    *month = int(mp < 10 ? mp + 3 : mp - 9);
    *year = yoe + era * 400 + (*month <= 2);
}

void appendInt(QByteArray &out, qint64 value)
{
    char digits[24];
    int n = 0;
    quint64 v = value < 0 ? quint64(0) - quint64(value) : quint64(value);
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    if (value < 0)
        out += '-';
    while (n)
        out += digits[--n];
}

void appendTwoDigits(QByteArray &out, int value)
{
    out += char('0' + value / 10);
    out += char('0' + value % 10);
}

// A value decoded from tenths, as QString::arg(double) shows it: "45",
// "52.3", "-0.5". Anything that is not a whole number of tenths takes the
// general way.
void appendDecimal(QByteArray &out, double value)
{
    const double scaled = value * 10.0;
    if (std::isfinite(scaled) && std::fabs(scaled) < 1e6) {
        const qint64 tenths = std::llround(scaled);
        if (double(tenths) / 10.0 == value && !(tenths == 0 && std::signbit(value))) {
            const qint64 whole = tenths / 10;
            const int fraction = int(std::llabs(tenths % 10));
            if (tenths < 0 && whole == 0)
                out += '-';
            appendInt(out, whole);
            if (fraction) {
                out += '.';
                out += char('0' + fraction);
            }
            return;
        }
    }
    out += QStringLiteral("%1").arg(value).toLatin1();
}

} // namespace

CsvRowFormatter::CsvRowFormatter() : cachedMinute(std::numeric_limits<qint64>::min())
{
    // The names toString(Qt::TextDate) uses. The locale hands out its names
    // as raw views of its tables, which an in-place conversion of a temporary
    // would write into: each is converted from a named copy.
    const QLocale system = QLocale::system();
    const QLocale english = QLocale::c();
    const auto fitsLatin1 = [](const QString &text) {
        return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() <= 0xff; });
    };
    for (int i = 0; i < 7; ++i) {
        const QString name = system.dayName(i + 1, QLocale::ShortFormat);
        dayNames[size_t(i)] = name.toLatin1();
        dayNameFits[size_t(i)] = fitsLatin1(name);
        const QString englishName = english.dayName(i + 1, QLocale::ShortFormat);
        englishDayNames[size_t(i)] = englishName.toLatin1();
    }
    for (int i = 0; i < 12; ++i) {
        const QString name = system.monthName(i + 1, QLocale::ShortFormat);
        monthNames[size_t(i)] = name.toLatin1();
        monthNameFits[size_t(i)] = fitsLatin1(name);
        const QString englishName = english.monthName(i + 1, QLocale::ShortFormat);
        englishMonthNames[size_t(i)] = englishName.toLatin1();
    }
    for (int code = 0; code < 256; ++code) {
        const QString text = statusText(code);
        statusTexts[size_t(code)] = text.toLatin1();
    }
}

int CsvRowFormatter::offsetAt(qint64 wallMs)
{
    const qint64 minute = floorDiv(wallMs, kMinuteMs);
    if (minute != cachedMinute) {
        // A minute with a change of offset inside it (none in today's zones,
        // some in old history) is looked up row by row.
        cachedMinute = minute;
        cachedOffset = QDateTime::fromMSecsSinceEpoch(minute * kMinuteMs).offsetFromUtc();
        minuteUniform = QDateTime::fromMSecsSinceEpoch(minute * kMinuteMs + kMinuteMs - 1).offsetFromUtc() == cachedOffset;
    }
    return minuteUniform ? cachedOffset : QDateTime::fromMSecsSinceEpoch(wallMs).offsetFromUtc();
}

QByteArray CsvRowFormatter::row(qint64 wallMs, const Measurement &m, QDate *day, DecimalMark mark)
{
    const qint64 localSeconds = floorDiv(wallMs, 1000) + offsetAt(wallMs);
    const qint64 days = floorDiv(localSeconds, 86400);
    const int secondOfDay = int(localSeconds - days * 86400);
    qint64 year = 0;
    int month = 0, dayOfMonth = 0;
    civilFromDays(days, &year, &month, &dayOfMonth);
    // Years without four digits, or before year 1 (QDate has no year 0): the
    // general way says what Qt says.
    if (year < 1 || year > 9999) {
        const QDateTime time = QDateTime::fromMSecsSinceEpoch(wallMs);
        *day = time.date();
        return csvRow(time, m, mark);
    }
    *day = QDate(int(year), month, dayOfMonth);
    const int dayOfWeek = int(((days % 7) + 7 + 3) % 7); // 0 is Monday; 1970-01-01 was a Thursday

    QByteArray out;
    out.reserve(160);
    const bool systemNames = dayNameFits[size_t(dayOfWeek)] && monthNameFits[size_t(month - 1)];
    out += (systemNames ? dayNames : englishDayNames)[size_t(dayOfWeek)];
    out += ' ';
    out += (systemNames ? monthNames : englishMonthNames)[size_t(month - 1)];
    out += ' ';
    appendInt(out, dayOfMonth);
    out += ' ';
    appendTwoDigits(out, secondOfDay / 3600);
    out += ':';
    appendTwoDigits(out, secondOfDay / 60 % 60);
    out += ':';
    appendTwoDigits(out, secondOfDay % 60);
    out += ' ';
    appendInt(out, year);
    for (double value : {m.tsa, m.tw, m.tsv, m.tam, m.tse, m.flow}) {
        out += ';';
        const int start = out.size();
        appendDecimal(out, value);
        if (mark == DecimalMark::Comma)
            std::replace(out.begin() + start, out.end(), '.', ',');
    }
    out += ';';
    appendInt(out, m.pwm);
    out += ';';
    appendInt(out, m.energyDay);
    out += ';';
    appendInt(out, m.energyTotal);
    out += ';';
    out += statusTexts[m.status];
    out += ";\n";
    return out;
}
