#pragma once

#include "bus/measurement.h"

#include <QByteArray>
#include <QDateTime>

// How the numbers of a row are written: "45.3" as always, or "45,3" for
// spreadsheet programs that read a point as text (German ones, for instance).
enum class DecimalMark { Point, Comma };

// The recording file's header line and rows, as Latin-1 bytes with "\n" line
// ends (the file is opened in text mode, which turns them into the platform's).
QByteArray csvHeader();
QByteArray csvRow(const QDateTime &localTime, const Measurement &m, DecimalMark mark = DecimalMark::Point);

// The row's time column: Qt's text date ("Do. Juli 3 09:05:07 2025" on a
// German system, "Thu Jul 3 09:05:07 2025" on an English one), with English
// names where the system's names have letters Latin-1 cannot hold.
QString csvTime(const QDateTime &localTime);

// File name suffix of recording number n: "_n.CSV".
QString csvSuffix(int number);
