#include "csv_format.h"

#include "bus/status_text.h"

#include <QLocale>

#include <algorithm>

namespace {

bool fitsLatin1(const QString &text)
{
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() <= 0xff; });
}

QString number(double value, DecimalMark mark)
{
    QString text = QStringLiteral("%1").arg(value);
    if (mark == DecimalMark::Comma)
        text.replace(QLatin1Char('.'), QLatin1Char(','));
    return text;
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

QByteArray csvRow(const QDateTime &localTime, const Measurement &m, DecimalMark mark)
{
    // Joined rather than filled into placeholders, so a "%" in a value cannot
    // be taken for a later placeholder.
    const QStringList fields = {
        csvTime(localTime),
        number(m.tsa, mark),
        number(m.tw, mark),
        number(m.tsv, mark),
        number(m.tam, mark),
        number(m.tse, mark),
        number(m.flow, mark),
        QString::number(int(m.pwm)),
        QString::number(m.energyDay),
        QString::number(m.energyTotal),
        statusText(m.status),
    };
    return (fields.join(QLatin1Char(';')) + QStringLiteral(";\n")).toLatin1();
}

QString csvSuffix(int number)
{
    return QStringLiteral("_%1.CSV").arg(number);
}
