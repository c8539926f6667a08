/*
 * Turns readings of a day counter and a total meter, taken in arrival order, into sums per local
 * day, picks per day which counter to trust, and shapes finished per-day yields into fixed windows
 * of days and months, hover texts and CSV bytes. YieldAccumulator keeps the last reading between
 * calls, and setPrevious can seed it from an earlier run, so each add measures rises against it.
 * The DayCounts gathered in changes() stay there until clearChanges(); merge combines such partial
 * sums with others for the same day. lastDays and lastMonths fill every slot of their window, with
 * or without data.
 */
#include "yield.h"

#include <QLocale>

// Sums add and flags are ORed, so merging in any order gives the same result, and a day once
// marked broken stays broken.
void DayCounts::merge(const DayCounts &other)
{
    counted += other.counted;
    meterRise += other.meterRise;
    counterSeen = counterSeen || other.counterSeen;
    counterBroken = counterBroken || other.counterBroken;
}

// Example: counter never above 0 and meter rose 2 gives the meter; a meter rise of 1 keeps the
// counted 0.
bool DayCounts::fromMeter() const
{
    // Both counters are whole kWh, so over a day they may differ by one.
    return counterBroken || (!counterSeen && meterRise > 1);
}

// Normalizes to the same markers hasPrevious tests: any negative day becomes -1 and any total of 0
// or less becomes 0.
void YieldAccumulator::setPrevious(int energyDay, qint64 energyTotal)
{
    previousDay = energyDay >= 0 ? energyDay : -1;
    previousTotal = energyTotal > 0 ? energyTotal : 0;
}

void YieldAccumulator::add(const QDate &localDay, int energyDay, qint64 energyTotal)
{
    // operator[] creates the day's entry even when neither counter is provided, so the day shows
    // up in changes() with zero sums.
    DayCounts &day = changed[localDay];
    qint64 counterRise = -1;
    if (energyDay >= 0) {
        // A value below the last one is the controller's midnight reset: the
        // new day's energy so far is all of it. So is the first value ever.
        counterRise = previousDay >= 0 && energyDay >= previousDay ? energyDay - previousDay : energyDay;
        day.counted += counterRise;
        // A counter that stays at 0 leaves this false, which lets fromMeter fall back to the
        // meter.
        day.counterSeen = day.counterSeen || energyDay > 0;
        previousDay = energyDay;
    }
    if (energyTotal > 0) {
        // A meter that goes back was replaced or misread: that step tells nothing.
        if (previousTotal > 0 && energyTotal >= previousTotal) {
            const qint64 meterRise = energyTotal - previousTotal;
            day.meterRise += meterRise;
            // Example: counter rose 3 while the meter rose 1, and 3 > 2 marks the day broken; a
            // rise of 2 against 1 is allowed for rounding.
            if (counterRise > meterRise + 1)
                day.counterBroken = true;
        }
        // Taken even after a step back, so the next rise is measured from the new value.
        previousTotal = energyTotal;
    }
}

QVector<DayYield> lastDays(const QVector<DayYield> &days, const QDate &lastDay, int count)
{
    QMap<QDate, DayYield> byDay;
    for (const DayYield &d : days)
        byDay.insert(d.day, d);
    QVector<DayYield> result;
    result.reserve(count);
    for (int i = count - 1; i >= 0; --i) {
        const QDate day = lastDay.addDays(-i);
        // A missing day yields a default DayYield, whose date is invalid; that is how gaps are
        // found. For duplicate dates, the later entry in `days` wins.
        DayYield y = byDay.value(day);
        if (!y.day.isValid()) {
            y.day = day;
            y.known = false;
        }
        result << y;
    }
    return result;
}

QVector<MonthYield> lastMonths(const QVector<DayYield> &days, const QDate &lastDay, int count)
{
    QVector<MonthYield> result;
    const QDate lastMonth(lastDay.year(), lastDay.month(), 1);
    for (int i = count - 1; i >= 0; --i) {
        const QDate first = lastMonth.addMonths(-i);
        result << MonthYield{first.year(), first.month(), 0, false};
    }
    const QDate firstShown(result.first().year, result.first().month, 1);
    for (const DayYield &d : days) {
        if (!d.known || d.day < firstShown || d.day > lastDay)
            continue;
        // Months since firstShown; e.g. firstShown November, day in January of the next year: 12 +
        // 1 - 11 = 2. The range check above keeps the index inside result.
        MonthYield &m = result[(d.day.year() - firstShown.year()) * 12 + d.day.month() - firstShown.month()];
        m.kwh += d.kwh;
        m.known = true;
    }
    return result;
}

QString dayYieldText(const DayYield &day)
{
    // A fixed locale, so hover texts read the same whatever the system locale is.
    const QLocale german(QLocale::German, QLocale::Germany);
    const QString date = german.toString(day.day, QStringLiteral("ddd dd.MM.yyyy"));
    if (!day.known)
        return QStringLiteral("%1: keine Daten").arg(date);
    return QStringLiteral("%1: %2 kWh%3")
        .arg(date)
        .arg(day.kwh)
        .arg(day.fromMeter ? QStringLiteral(" (aus dem Gesamtzähler)") : QString());
}

QString monthYieldText(const MonthYield &month)
{
    const QLocale german(QLocale::German, QLocale::Germany);
    const QString name = german.toString(QDate(month.year, month.month, 1), QStringLiteral("MMMM yyyy"));
    if (!month.known)
        return QStringLiteral("%1: keine Daten").arg(name);
    return QStringLiteral("%1: %2 kWh").arg(name).arg(month.kwh);
}

QByteArray yieldCsvHeader()
{
    return QStringLiteral("Tag;Ertrag (kWh);Quelle\n").toLatin1();
}

QByteArray yieldCsvRow(const DayYield &day)
{
    return QStringLiteral("%1;%2;%3;\n")
        .arg(day.day.toString(Qt::TextDate))
        .arg(day.kwh)
        .arg(day.fromMeter ? QStringLiteral("Gesamtzähler") : QStringLiteral("Tageszähler"))
        .toLatin1();
}

QByteArray yieldCsv(const QVector<DayYield> &days)
{
    QByteArray csv = yieldCsvHeader();
    for (const DayYield &d : days)
        if (d.known)
            csv += yieldCsvRow(d);
    return csv;
}
