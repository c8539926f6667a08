/*
 * Decodes one data frame's payload into a Measurement and builds the controller clock's display
 * text. Two-byte fields are read little-endian and signed; most temperatures and the flow come in
 * tenths. Single bytes are taken as they stand. The energy total spans four bytes.
 * formatControllerClock assembles the usual all-non-negative case by hand with putNumber and falls
 * back to QString::arg for anything else.
 */
#include "measurement.h"

namespace {

// Low byte first, then high byte, read as two's complement: bytes 0xFF 0xFF give -1.
std::int16_t int16At(const PayloadBytes &p, int offset)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[offset] | (p[offset + 1] << 8)));
}

// Bytes 0xC2 0x01 give 450, so 45.0; a negative raw value keeps its sign, as in -1 giving -0.1.
double tenthsAt(const PayloadBytes &p, int offset)
{
    return static_cast<double>(int16At(p, offset)) / 10.0;
}

} // namespace

namespace {

// Appends a number that is at least 0, with a leading zero below 10 when `twoDigits`.
char *putNumber(char *out, int value, bool twoDigits)
{
    char digits[12];
    int n = 0;
    // The do-while writes a single '0' for zero; the digits collect in reverse and are copied back
    // in order below.
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value);
    if (twoDigits && n == 1)
        *out++ = '0';
    while (n)
        *out++ = digits[--n];
    return out;
}

} // namespace

// For example, hour 7, minute 5, day 3, month 12 and year 24 give "7:05  3.12.2024", with two
// spaces before the date.
QString formatControllerClock(int hour, int minute, int day, int month, int year)
{
    // Every data frame is decoded, so the usual case is put together by hand;
    // it reads like the template below.
    if (hour >= 0 && minute >= 0 && day >= 0 && month >= 0 && year >= 0) {
        char text[80];
        char *out = putNumber(text, hour, false);
        *out++ = ':';
        out = putNumber(out, minute, true);
        *out++ = ' ';
        *out++ = ' ';
        out = putNumber(out, day, false);
        *out++ = '.';
        out = putNumber(out, month, false);
        *out++ = '.';
        *out++ = '2';
        *out++ = '0';
        out = putNumber(out, year, true);
        return QString::fromLatin1(text, int(out - text));
    }
    // Reached when any part is negative, which putNumber cannot write; arg() pads the minute and
    // the year the same way.
    return QStringLiteral("%1:%2  %3.%4.20%5")
        .arg(hour)
        .arg(minute, 2, 10, QLatin1Char('0'))
        .arg(day)
        .arg(month)
        .arg(year, 2, 10, QLatin1Char('0'));
}

Measurement decodeDataFrame(const PayloadBytes &p)
{
    namespace O = DataFrameOffset;
    Measurement m;
    m.tsa = tenthsAt(p, O::tsa);
    m.tw = tenthsAt(p, O::tw);
    m.tsv = tenthsAt(p, O::tsv);
    m.tam = tenthsAt(p, O::tam);
    m.tse = tenthsAt(p, O::tse);
    m.flow = tenthsAt(p, O::flow);
    m.pwm = p[O::pwm];
    m.status = p[O::status];
    m.clockHour = p[O::clockHour];
    m.clockMinute = p[O::clockMinute];
    m.clockDay = p[O::clockDay];
    m.clockMonth = p[O::clockMonth];
    m.clockYear = p[O::clockYear];
    m.energyDay = int16At(p, O::energyDay);
    // Four bytes, lowest first; with the top bit set, the cast to int32 below makes the total
    // negative.
    const std::uint32_t total = std::uint32_t(p[O::energyTotal]) | (std::uint32_t(p[O::energyTotal + 1]) << 8)
                                | (std::uint32_t(p[O::energyTotal + 2]) << 16)
                                | (std::uint32_t(p[O::energyTotal + 3]) << 24);
    m.energyTotal = static_cast<std::int32_t>(total);
    m.clockText = formatControllerClock(m.clockHour, m.clockMinute, m.clockDay, m.clockMonth, m.clockYear);
    return m;
}
