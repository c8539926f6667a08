#pragma once

#include "bus/measurement.h"
#include "output/csv_format.h"

#include <QByteArray>
#include <QDate>

#include <array>

// The recording's rows, byte for byte what csvRow() makes of the local time
// of a receive time, but without a QDateTime and QString per row: the
// local-time offset is looked up once per minute (the system's look-up checks
// the time-zone file on every call), the names of days and months and the
// status texts are kept, and numbers are written straight into the row. A
// replay of a day records its 86,400 rows in a small part of a second.
class CsvRowFormatter
{
public:
    CsvRowFormatter();

    // The row for `m` received at `wallMs` (ms since the epoch, shown in
    // local time); `day` gets the local calendar day it falls on.
    QByteArray row(qint64 wallMs, const Measurement &m, QDate *day, DecimalMark mark = DecimalMark::Point);

private:
    // Seconds east of UTC at `wallMs`, from the cache of the current minute.
    int offsetAt(qint64 wallMs);

    qint64 cachedMinute;
    int cachedOffset = 0;
    bool minuteUniform = false;
    // The system's names where they fit Latin-1, and the English ones that
    // stand in for both names of a row where either does not.
    std::array<QByteArray, 7> dayNames;
    std::array<QByteArray, 12> monthNames;
    std::array<bool, 7> dayNameFits{};
    std::array<bool, 12> monthNameFits{};
    std::array<QByteArray, 7> englishDayNames;
    std::array<QByteArray, 12> englishMonthNames;
    std::array<QByteArray, 256> statusTexts;
};
