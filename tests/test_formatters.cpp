/*
 * Qt Test checks of the output formatters against fixed expected text: the panel lines, the packet
 * statistics line, the CSV header and rows, the fast CsvRowFormatter, the controller clock string
 * and the hex dump records. initTestCase runs before any test and sets a German default locale and
 * the Europe/Berlin zone, and every expected string and local time depends on those settings. Each
 * `_data` function builds rows that its matching test reads with QFETCH. The fast-row tests treat
 * csvRow as the reference and compare each formatter row with it byte for byte, along with the
 * local date the formatter reports.
 */
#include "output/csv_format.h"
#include "output/csv_row_formatter.h"
#include "output/dump_format.h"
#include "output/panel_text.h"
#include "example_values.h"

#include <QtTest>

#include <climits>
#include <cmath>
#include <ctime>

class TestFormatters : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The panel and CSV texts expected below use points even though the default locale is
        // German, so these formatters do not take their decimal mark from the default locale.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        // A zone with daylight saving time, so its changes are among the rows.
        qputenv("TZ", "Europe/Berlin");
        // tzset makes the C library read TZ again, so local-time conversions use the zone just
        // set; fastRowsEqualCsvRow checks that the zone is in force.
        tzset();
    }
    void panel();
    void panelOddValues();
    void statistics();
    void csvHeaderBytes();
    void csvRows_data();
    void csvRows();
    void fastRowsEqualCsvRow_data();
    void fastRowsEqualCsvRow();
    void fastRowsAcrossDaylightSavingChanges_data();
    void fastRowsAcrossDaylightSavingChanges();
    void controllerClock();
    void csvDecimalMark_data();
    void csvDecimalMark();
    void dump_data();
    void dump();
};

void TestFormatters::panel()
{
    Measurement m;
    m.tsa = 20.0;
    m.tw = 45.5;
    m.tsv = -3.2;
    m.tam = 0.0;
    m.tse = 18.1;
    m.flow = 0.0;
    m.pwm = 70;
    m.energyDay = 4;
    m.energyTotal = 300;
    m.status = 0;
    m.clockText = formatControllerClock(9, 5, 3, 7, 25);
    const QStringList expected = {
        QString::fromUtf8("TSA: 20 \xc2\xb0" "C"), QString::fromUtf8("TW:  45.5 \xc2\xb0" "C"),
        QString::fromUtf8("TSV: -3.2 \xc2\xb0" "C"), QString::fromUtf8("TAM: 0 \xc2\xb0" "C"),
        QString::fromUtf8("TSE: 18.1 \xc2\xb0" "C"), "Fluss: 0 l/min", "PWM: 70", "Tag: 4 kWh",
        "Gesamt: 300 kWh", "Zeit: 9:05  3.7.2025", "Status: Ok", "ErrorCode: 0"};
    // Whole temperatures print without a fraction (20.0 as "20"), and status 0 gives both "Ok" and
    // the raw "ErrorCode: 0".
    QCOMPARE(panelLines(m), expected);
}

void TestFormatters::panelOddValues()
{
    Measurement m;
    m.status = 99;
    m.energyDay = -1;
    // INT_MIN is written this way because 2147483648 does not fit in an int literal; the panel
    // must print it in full.
    m.energyTotal = -2147483647 - 1;
    m.tsa = -3276.8;
    m.tam = -0.5;
    const QStringList lines = panelLines(m);
    // Indices follow the panel order: 0 TSA, 3 TAM, 7 Tag, 8 Gesamt, 10 Status, 11 ErrorCode.
    QCOMPARE(lines[0], QString::fromUtf8("TSA: -3276.8 \xc2\xb0" "C"));
    QCOMPARE(lines[3], QString::fromUtf8("TAM: -0.5 \xc2\xb0" "C"));
    QCOMPARE(lines[7], QString("Tag: -1 kWh"));
    QCOMPARE(lines[8], QString("Gesamt: -2147483648 kWh"));
    QCOMPARE(lines[10], QString("Status: Fehler unbekannt (99)"));
    QCOMPARE(lines[11], QString("ErrorCode: 99"));
}

void TestFormatters::statistics()
{
    QCOMPARE(statisticsLine({1234, 5}), QString("\nPakete: 1234 Ok / 5 Fehler"));
    // The largest 64-bit count prints in full, and the text starts with a newline.
    QCOMPARE(statisticsLine({18446744073709551615ull, 0}), QString("\nPakete: 18446744073709551615 Ok / 0 Fehler"));
}

void TestFormatters::csvHeaderBytes()
{
    // The header is Latin-1 bytes, so the degree sign is the single byte 0xB0, unlike the UTF-8
    // panel text. It ends in "\n".
    QCOMPARE(csvHeader(), QByteArray("Zeit;TSA (\xb0" "C);TW (\xb0" "C);TSV (\xb0" "C);TAM (\xb0" "C);TSE (\xb0"
                                     "C);Fluss (l/min);PWM (%);Tagesleistung (kWh);Gesamtleistung (kWh);Status\n"));
    // The number is not padded: 12 gives "_12.CSV".
    QCOMPARE(csvSuffix(1), QString("_1.CSV"));
    QCOMPARE(csvSuffix(12), QString("_12.CSV"));
}

void TestFormatters::csvRows_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("energyTotal");
    QTest::addColumn<QByteArray>("tail");
    // Each tail is everything after the time column. An energyTotal of -1 prints as "-1", and
    // every row ends with ";" before the newline.
    QTest::newRow("example") << 0 << 3456 << QByteArray(";45;52.3;38.1;-3.5;30.2;4.5;60;12;3456;Ok;\n");
    QTest::newRow("all FF total") << 0 << -1 << QByteArray(";45;52.3;38.1;-3.5;30.2;4.5;60;12;-1;Ok;\n");
    // Status 34's text carries ü as the single Latin-1 byte 0xFC.
    QTest::newRow("umlaut in Latin-1") << 34 << 7
                                       << QByteArray(";45;52.3;38.1;-3.5;30.2;4.5;60;12;7;Speicher \xfc" "berhitzt;\n");
    QTest::newRow("unknown status") << 60 << 7
                                    << QByteArray(";45;52.3;38.1;-3.5;30.2;4.5;60;12;7;Fehler unbekannt (60);\n");
}

void TestFormatters::csvRows()
{
    QFETCH(int, status);
    QFETCH(int, energyTotal);
    QFETCH(QByteArray, tail);
    Measurement m = exampleMeasurement();
    m.status = std::uint8_t(status);
    m.energyTotal = energyTotal;
    const QDateTime time(QDate(2025, 7, 3), QTime(9, 5, 7));
    // The time column is QDateTime's Qt::TextDate text converted to Latin-1.
    QCOMPARE(csvRow(time, m), time.toString(Qt::TextDate).toLatin1() + tail);
}

namespace {

// Builds instants in UTC, so each data row names a fixed instant whatever TZ is. For example,
// utcMs(2025, 3, 30, 1, 0, 0) is 03:00 CEST, the first instant after the spring change.
qint64 utcMs(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC).toMSecsSinceEpoch();
}

// Value sets: the example, the extremes the frame can carry, and values no
// frame carries (not whole tenths, out of range, not numbers).
Measurement valueSet(int which)
{
    Measurement m = exampleMeasurement();
    // Any other value, including 0, keeps the example unchanged.
    switch (which) {
    case 1:
        m.tsa = -3276.8;
        m.tw = 3276.7;
        m.tsv = -0.5;
        m.tam = 0.0;
        m.tse = -0.1;
        m.flow = 0.1;
        m.pwm = 255;
        m.energyDay = -32768;
        m.energyTotal = INT_MIN;
        m.status = 4; // a text with an umlaut
        break;
    case 2:
        // Negative zero, a non-tenth, an out-of-range value, NaN and infinity must still give
        // exactly what csvRow gives.
        m.tsa = -0.0;
        m.tw = 1e-7;
        m.tsv = 123456.7;
        m.tam = std::nan("");
        m.tse = 2.25;
        m.flow = -INFINITY;
        m.energyTotal = INT_MAX;
        m.status = 255; // unknown
        break;
    default:
        break;
    }
    return m;
}

// Compares one row of a formatter with csvRow and the local date of QDateTime.
QString compareRow(CsvRowFormatter &formatter, qint64 wallMs, const Measurement &m)
{
    QDate day;
    // row also reports the row's local date through day; it is checked after the bytes.
    const QByteArray fast = formatter.row(wallMs, m, &day);
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(wallMs);
    const QByteArray expected = csvRow(time, m);
    // Returns a message that shows both rows on a mismatch; an empty string means the row passed.
    if (fast != expected)
        return QStringLiteral("at %1 ms:\n  %2\n  %3").arg(wallMs).arg(QString::fromLatin1(fast), QString::fromLatin1(expected));
    if (day != time.date())
        return QStringLiteral("at %1 ms: day %2, expected %3").arg(wallMs).arg(day.toString(), time.date().toString());
    return {};
}

} // namespace

void TestFormatters::fastRowsEqualCsvRow_data()
{
    QTest::addColumn<qint64>("wallMs");
    QTest::addColumn<int>("values");
    // In autumn, 00:30 and 01:30 UTC both read 02:30 local (CEST, then CET), so the formatter must
    // take the offset from the instant. The -1 ms row checks rounding below the epoch.
    const QList<QPair<const char *, qint64>> times = {
        {"summer morning", utcMs(2025, 7, 3, 7, 5, 7, 123)},
        {"last second before spring forward", utcMs(2025, 3, 30, 0, 59, 59, 999)},
        {"spring forward", utcMs(2025, 3, 30, 1, 0, 0)},
        {"first 02:30 in autumn", utcMs(2025, 10, 26, 0, 30, 0)},
        {"second 02:30 in autumn", utcMs(2025, 10, 26, 1, 30, 0)},
        {"fall back", utcMs(2025, 10, 26, 1, 0, 0)},
        {"local new year", utcMs(2024, 12, 31, 23, 0, 0)},
        {"leap day", utcMs(2024, 2, 29, 12, 0, 0)},
        {"one ms before the epoch", -1},
        {"1940", utcMs(1940, 5, 17, 3, 4, 5, 600)},
        {"2100, no leap year", utcMs(2100, 3, 1, 0, 0, 0)},
        {"year 12000", utcMs(12000, 1, 1, 12, 0, 0)},
    };
    // Each of the 12 times is crossed with value sets 0 to 2, which gives 36 rows.
    for (const auto &time : times)
        for (int values = 0; values < 3; ++values)
            QTest::newRow(qPrintable(QStringLiteral("%1, values %2").arg(QLatin1String(time.first)).arg(values)))
                << time.second << values;
}

void TestFormatters::fastRowsEqualCsvRow()
{
    QFETCH(qint64, wallMs);
    QFETCH(int, values);
    // The zone is really in force: winter and summer offsets differ.
    QCOMPARE(QDateTime::fromMSecsSinceEpoch(utcMs(2025, 1, 15, 12, 0, 0)).offsetFromUtc(), 3600);
    QCOMPARE(QDateTime::fromMSecsSinceEpoch(utcMs(2025, 7, 15, 12, 0, 0)).offsetFromUtc(), 7200);
    // A fresh formatter, and one whose cache holds the rows before.
    static CsvRowFormatter kept;
    CsvRowFormatter fresh;
    const Measurement m = valueSet(values);
    QString difference = compareRow(fresh, wallMs, m);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    difference = compareRow(kept, wallMs, m);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

// Rows every 7 s through two hours around each change, on one formatter.
void TestFormatters::fastRowsAcrossDaylightSavingChanges_data()
{
    QTest::addColumn<qint64>("fromMs");
    QTest::newRow("spring") << utcMs(2025, 3, 29, 23, 59, 58, 500);
    QTest::newRow("autumn") << utcMs(2025, 10, 25, 23, 59, 59, 250);
}

void TestFormatters::fastRowsAcrossDaylightSavingChanges()
{
    QFETCH(qint64, fromMs);
    CsvRowFormatter formatter;
    const Measurement m = exampleMeasurement();
    // Steps of 7000 ms from a start at 500 or 250 ms put rows off whole seconds. The two hours
    // cover the change at 01:00 UTC, about 1029 rows per change.
    for (qint64 at = fromMs; at < fromMs + 2 * 3600 * 1000; at += 7000) {
        const QString difference = compareRow(formatter, at, m);
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }
}

// The controller clock put together by hand reads like the template it
// stands for, for every byte value of each field.
void TestFormatters::controllerClock()
{
    // This is the reference: hour, day and month are unpadded, the minute is padded to two digits,
    // and the year is padded to two digits after "20".
    const auto templated = [](int hour, int minute, int day, int month, int year) {
        return QStringLiteral("%1:%2  %3.%4.20%5")
            .arg(hour)
            .arg(minute, 2, 10, QLatin1Char('0'))
            .arg(day)
            .arg(month)
            .arg(year, 2, 10, QLatin1Char('0'));
    };
    for (int v = 0; v < 256; ++v) {
        // 37 is odd, so other runs through all 256 values as v does, pairing each v with a
        // different value; for example, v = 7 gives 259 % 256 = 3.
        const int other = (v * 37) % 256;
        QCOMPARE(formatControllerClock(v, other, v, other, v), templated(v, other, v, other, v));
        QCOMPARE(formatControllerClock(other, v, other, v, other), templated(other, v, other, v, other));
    }
    QCOMPARE(formatControllerClock(9, 5, 3, 7, 25), QString("9:05  3.7.2025"));
    // Negative inputs must still match what the template gives.
    QCOMPARE(formatControllerClock(-1, -5, 1, 1, -3), templated(-1, -5, 1, 1, -3));
}

// Needed so DecimalMark can be a QTest data column.
Q_DECLARE_METATYPE(DecimalMark)

void TestFormatters::csvDecimalMark_data()
{
    QTest::addColumn<double>("tsa");
    QTest::addColumn<DecimalMark>("mark");
    QTest::addColumn<QByteArray>("tail");
    QTest::newRow("point") << 45.3 << DecimalMark::Point << QByteArray(";45.3;52.3;38.1;-3.5;30.2;4.5;60;12;3456;Ok;\n");
    QTest::newRow("comma") << 45.3 << DecimalMark::Comma << QByteArray(";45,3;52,3;38,1;-3,5;30,2;4,5;60;12;3456;Ok;\n");
    // With a comma, -0.5 prints "-0,5" and 45.0 prints "45" with no mark, while the integer
    // columns stay the same.
    QTest::newRow("comma, whole and negative") << -0.5 << DecimalMark::Comma
                                               << QByteArray(";-0,5;52,3;38,1;-3,5;30,2;4,5;60;12;3456;Ok;\n");
    QTest::newRow("comma, whole number") << 45.0 << DecimalMark::Comma
                                         << QByteArray(";45;52,3;38,1;-3,5;30,2;4,5;60;12;3456;Ok;\n");
}

// Only the numbers change with the mark: the time column and the status
// text are the same either way.
void TestFormatters::csvDecimalMark()
{
    QFETCH(double, tsa);
    QFETCH(DecimalMark, mark);
    QFETCH(QByteArray, tail);
    Measurement m = exampleMeasurement();
    m.tsa = tsa;
    const QDateTime time(QDate(2025, 7, 3), QTime(9, 5, 7));
    QCOMPARE(csvRow(time, m, mark), time.toString(Qt::TextDate).toLatin1() + tail);
    // The recorder's fast rows write the same mark.
    CsvRowFormatter formatter;
    QDate day;
    // The mark is passed as row's fourth argument and must give the same bytes as csvRow.
    QCOMPARE(formatter.row(time.toMSecsSinceEpoch(), m, &day, mark), csvRow(time, m, mark));
}

void TestFormatters::dump_data()
{
    QTest::addColumn<int>("label");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QByteArray>("record");
    // A record is "Sync<label> (<ms> msec):" followed by lowercase hex bytes, each followed by a
    // space, ten to a line, with CRLF line ends.
    QTest::newRow("2302") << 4 << QByteArray::fromHex("1020ab") << qint64(812)
                          << QByteArray("Sync4 (812 msec):\r\n10 20 ab \r\n");
    QTest::newRow("FD05") << 4 << QByteArray::fromHex("00010a0f10ff") << qint64(0)
                          << QByteArray("Sync4 (0 msec):\r\n00 01 0a 0f 10 ff \r\n");
    QByteArray fc1f;
    for (int i = 0; i < 32; ++i)
        fc1f.append(char(i));
    QTest::newRow("FC1F") << 2 << fc1f << qint64(1000)
                          << QByteArray("Sync2 (1000 msec):\r\n"
                                        "00 01 02 03 04 05 06 07 08 09 \r\n"
                                        "0a 0b 0c 0d 0e 0f 10 11 12 13 \r\n"
                                        "14 15 16 17 18 19 1a 1b 1c 1d \r\n"
                                        "1e 1f \r\n");
    // 63 bytes give six full lines of ten and a last line of three.
    QByteArray data(63, '\xab');
    QByteArray expected = "Sync1 (5 msec):\r\n";
    for (int line = 0; line < 6; ++line)
        expected += "ab ab ab ab ab ab ab ab ab ab \r\n";
    expected += "ab ab ab \r\n";
    QTest::newRow("FC3E") << 1 << data << qint64(5) << expected;
}

void TestFormatters::dump()
{
    QFETCH(int, label);
    QFETCH(QByteArray, payload);
    QFETCH(qint64, ms);
    QFETCH(QByteArray, record);
    // The length is passed separately from the payload; here it is always the whole payload.
    QCOMPARE(dumpRecord(label, payload, payload.size(), ms), record);
}

// Runs the tests without creating an application object; the .moc include is needed because the
// Q_OBJECT class is declared in this .cpp.
QTEST_APPLESS_MAIN(TestFormatters)
#include "test_formatters.moc"
