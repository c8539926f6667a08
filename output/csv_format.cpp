#include "csv_format.h"

#include "bus/status_text.h"

#include <QLocale>

#include <algorithm>

namespace {

bool fitsLatin1(const QString &text)
{
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() <= 0xff; });
}

} // namespace

QByteArray csvHeader()
{
    return QStringLiteral("Zeit;TSA (°C);TW (°C);TSV (°C);TAM (°C);TSE (°C);Fluss (l/min);PWM (%);"
                          "Tagesleistung (kWh);Gesamtleistung (kWh);Status\n")
        .toLatin1();
}

QString csvTime(const QDateTime &localTime)
{
    // Qt names the day and month in the system's language. The file is
    // Latin-1, so Cyrillic, Greek or Japanese names would reach it as "?":
    // such systems get the English names, in the same order.
    const QString text = localTime.toString(Qt::TextDate);
    if (fitsLatin1(text))
        return text;
    return QLocale::c().toString(localTime, QStringLiteral("ddd MMM d HH:mm:ss yyyy"));
}

QByteArray csvRow(const QDateTime &localTime, const Measurement &m)
{
    // Filled one placeholder at a time, so a "%" in a value cannot be taken
    // for a later placeholder.
    return QStringLiteral("%1;%2;%3;%4;%5;%6;%7;%8;%9;%10;%11;\n")
        .arg(csvTime(localTime))
        .arg(m.tsa)
        .arg(m.tw)
        .arg(m.tsv)
        .arg(m.tam)
        .arg(m.tse)
        .arg(m.flow)
        .arg(int(m.pwm))
        .arg(m.energyDay)
        .arg(m.energyTotal)
        .arg(statusText(m.status))
        .toLatin1();
}

QString csvSuffix(int number)
{
    return QStringLiteral("_%1.CSV").arg(number);
}
