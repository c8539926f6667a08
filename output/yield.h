#pragma once

#include <QByteArray>
#include <QDate>
#include <QMap>
#include <QString>
#include <QVector>

// Daily yield from the controller's two energy counters (whole kWh): the day
// counter, which the controller starts again from 0 at its midnight, and the
// total meter. Readings are taken in the order they arrive, not by their time
// stamps, so a clock set back neither loses nor doubles energy: each rise
// counts once, on the local day of the reading that shows it.

// The running sums of one local calendar day.
struct DayCounts {
    qint64 counted = 0;         // rises of the day counter; after a reset its value counts from 0
    qint64 meterRise = 0;       // rises of the total meter
    bool counterSeen = false;   // the day counter showed a value above 0
    bool counterBroken = false; // the day counter rose more than the meter between two readings

    void merge(const DayCounts &other);
    // The day counter is taken unless it jumped, or stayed at 0 while the
    // meter rose by more than its rounding.
    bool fromMeter() const;
    qint64 kwh() const { return fromMeter() ? meterRise : counted; }
};

class YieldAccumulator
{
public:
    // The last reading before this one, e.g. of an earlier run.
    void setPrevious(int energyDay, qint64 energyTotal);
    bool hasPrevious() const { return previousDay >= 0 || previousTotal > 0; }
    int previousEnergyDay() const { return previousDay; }
    qint64 previousEnergyTotal() const { return previousTotal; }

    // One reading, on the local day it was received. A negative day counter
    // or a total of 0 or less is a counter the controller does not provide.
    void add(const QDate &localDay, int energyDay, qint64 energyTotal);

    // What was added per day since the last clearChanges().
    const QMap<QDate, DayCounts> &changes() const { return changed; }
    void clearChanges() { changed.clear(); }

private:
    int previousDay = -1;     // -1: none yet
    qint64 previousTotal = 0; // 0: none yet
    QMap<QDate, DayCounts> changed;
};

struct DayYield {
    QDate day;
    qint64 kwh = 0;
    bool fromMeter = false;
    bool known = true; // false: no reading that day
};

struct MonthYield {
    int year = 0;
    int month = 0;
    qint64 kwh = 0;
    bool known = false; // at least one day with readings
};

// `count` days ending with `lastDay`, oldest first; days without readings are
// there with known = false and 0 kWh.
QVector<DayYield> lastDays(const QVector<DayYield> &days, const QDate &lastDay, int count);
// `count` calendar months ending with the month of `lastDay`, oldest first.
QVector<MonthYield> lastMonths(const QVector<DayYield> &days, const QDate &lastDay, int count);

// The hover texts of the bar charts: "Do. 03.07.2025: 12 kWh".
QString dayYieldText(const DayYield &day);
QString monthYieldText(const MonthYield &month);

// The daily table as the recorder writes its files: Latin-1, ";" after every
// field of a row, "\n" line ends.
QByteArray yieldCsvHeader();
QByteArray yieldCsvRow(const DayYield &day);
QByteArray yieldCsv(const QVector<DayYield> &days);
