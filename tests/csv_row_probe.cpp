// Writes the CSV row of the example values at 2025-07-03 09:05:07 local time
// to standard output, as the recorder would write it on this system. The
// system locale is what the environment (LC_ALL, LC_TIME, LANG) says.
#include "example_values.h"
#include "output/csv_format.h"
#include "output/csv_row_formatter.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QDateTime time(QDate(2025, 7, 3), QTime(9, 5, 7));
    const QByteArray row = csvRow(time, exampleMeasurement());
    std::fwrite(row.constData(), 1, size_t(row.size()), stdout);
    // The recorder writes its rows through the fast formatter: on this system
    // too it must write the same bytes (exit code 3 if not).
    CsvRowFormatter formatter;
    QDate day;
    return formatter.row(time.toMSecsSinceEpoch(), exampleMeasurement(), &day) == row ? 0 : 3;
}
