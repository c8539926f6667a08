// The reception core without a window: link states, continuous recording
// into one file per local day, and its behaviour on a full disk.
#include "bus/reception_core.h"
#include "output/csv_format.h"
#include "core_support.h"
#include "tiny_filesystem.h"

#include <QSignalSpy>


namespace {

// Returns the marker text "<missing>" when the file cannot be opened, so a comparison against an
// expected file content fails and shows that text rather than matching an empty expectation.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// 2025-03-29 23:59:58 in Berlin (CET, UTC+1): two seconds before a new day.
constexpr qint64 kBeforeMidnightMs = 1743289198000;

// Builds a display step that carries the sample measurement for `tsa` and the given wall time,
// with the third member left empty; the tests use it to feed one CSV row at a chosen instant.
DisplayStep stepAt(qint64 wallMs, double tsa = 45.0)
{
    return DisplayStep{sampleMeasurement(tsa), wallMs, {}};
}

} // namespace

class TestCore : public QObject
{
    Q_OBJECT
private slots:
    void linkStates();
    void dailyFilesFollowLocalDays();
    void dailyFileIsContinuedNeverEmptied();
    void dailyRecordingLosesRowsOnlyWhileFull();
    void stepsOfADataFrameInOrder();
};

// Expected trace: opening the port reports Silent, a good frame reports Receiving, and at 9999 ms
// Receiving still holds. Silent follows at the 10000th millisecond, and a repeated check adds
// nothing. A good frame then reports Receiving and closing reports NoPort, while the starting
// NoPort is never reported.
void TestCore::linkStates()
{
    TestClock clock;
    LinkMonitor monitor(clock);
    QSignalSpy changes(&monitor, &LinkMonitor::changed);
    QCOMPARE(monitor.state(), LinkState::NoPort);

    monitor.portOpened();
    monitor.goodDataFrame();
    clock.advance(9999);
    monitor.check();
    QCOMPARE(monitor.state(), LinkState::Receiving);
    clock.advance(1);
    monitor.check();
    QCOMPARE(monitor.state(), LinkState::Silent);
    monitor.check(); // no second report of the same state
    monitor.goodDataFrame();
    monitor.portClosed();

    QList<LinkState> seen;
    for (const auto &args : changes)
        seen << args.first().value<LinkState>();
    const QList<LinkState> expected{LinkState::Silent, LinkState::Receiving, LinkState::Silent,
                                    LinkState::Receiving, LinkState::NoPort};
    QCOMPARE(seen, expected);
}

// The file name comes from the local date of each row, so the third row, at exactly 00:00:00
// Berlin time, opens a second file that starts with its own header.
void TestCore::dailyFilesFollowLocalDays()
{
    QTemporaryDir dir;
    CsvRecorder recorder;
    recorder.startDaily(dir.path(), "heizung");
    recorder.writeRow(stepAt(kBeforeMidnightMs, 40));
    recorder.writeRow(stepAt(kBeforeMidnightMs + 1000, 41));
    recorder.writeRow(stepAt(kBeforeMidnightMs + 2000, 42)); // 00:00:00, the next day
    recorder.stop();

    QCOMPARE(readFile(dir.filePath("heizung_2025-03-29.CSV")),
             csvHeader() + csvRow(QDateTime::fromMSecsSinceEpoch(kBeforeMidnightMs), sampleMeasurement(40))
                 + csvRow(QDateTime::fromMSecsSinceEpoch(kBeforeMidnightMs + 1000), sampleMeasurement(41)));
    const QByteArray nextDay = readFile(dir.filePath("heizung_2025-03-30.CSV"));
    QCOMPARE(nextDay, csvHeader() + csvRow(QDateTime::fromMSecsSinceEpoch(kBeforeMidnightMs + 2000), sampleMeasurement(42)));
    // Under the C.UTF-8 locale set in main, the time column is Qt's text date with English names
    // and an unpadded day.
    QVERIFY(nextDay.contains("\nSun Mar 30 00:00:00 2025;42;"));
}

// The first recorder lives in its own block so it is destroyed before the second opens the same
// day's file; the second must append to it.
void TestCore::dailyFileIsContinuedNeverEmptied()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("taralbus_2025-03-29.CSV");
    {
        CsvRecorder first;
        first.startDaily(dir.path(), "taralbus");
        first.writeRow(stepAt(kBeforeMidnightMs - 60000, 30));
    }
    const QByteArray before = readFile(path);
    CsvRecorder second; // a restart on the same day
    second.startDaily(dir.path(), "taralbus");
    second.writeRow(stepAt(kBeforeMidnightMs, 31));
    // Each row is on disk as soon as it is written.
    QCOMPARE(readFile(path), before + csvRow(QDateTime::fromMSecsSinceEpoch(kBeforeMidnightMs), sampleMeasurement(31)));
    // A continued file gets no second header line.
    QCOMPARE(readFile(path).count("Zeit;"), 1);
}

// The size given to TinyFilesystem is kept small so the fill leaves room for only a few rows
// before writes fail.
void TestCore::dailyRecordingLosesRowsOnlyWhileFull()
{
    TinyFilesystem disk(64);
    if (!disk.isMounted())
        QSKIP("mounting a small filesystem needs root");
    CsvRecorder recorder;
    QSignalSpy lost(&recorder, &CsvRecorder::rowsLost);
    QSignalSpy again(&recorder, &CsvRecorder::rowsWrittenAgain);
    recorder.startDaily(disk.path(), "taralbus");
    qint64 t = kBeforeMidnightMs - 3600 * 1000;
    recorder.writeRow(stepAt(t));
    disk.fill();

    int written = 1;
    QByteArray content;
    // `content` is read before each write, so when the write that reports the loss runs, it holds
    // the file as it stood just before that failed attempt. `written` counts the first row plus
    // each row that was written without a loss.
    for (int i = 0; i < 300 && lost.isEmpty(); ++i) {
        content = readFile(disk.file("taralbus_2025-03-29.CSV"));
        recorder.writeRow(stepAt(t += 1000));
        written += lost.isEmpty() ? 1 : 0;
    }
    QCOMPARE(lost.size(), 1);
    QCOMPARE(lost.first().first().toString(), QString("Error writing file: disk full"));
    for (int i = 0; i < 5; ++i)
        recorder.writeRow(stepAt(t += 1000)); // the same episode: no more messages
    QCOMPARE(lost.size(), 1);
    QCOMPARE(readFile(disk.file("taralbus_2025-03-29.CSV")), content); // whole rows, none lost that was written
    // One line for the header plus one per written row, e.g. 3 rows written gives 4 newlines.
    QCOMPARE(content.count('\n'), written + 1);

    // After space returns, only the new row is appended: rows offered while full stay lost, and
    // recovery is signalled once.
    disk.giveBack();
    recorder.writeRow(stepAt(t += 1000, 50));
    QCOMPARE(again.size(), 1);
    QCOMPARE(readFile(disk.file("taralbus_2025-03-29.CSV")),
             content + csvRow(QDateTime::fromMSecsSinceEpoch(t), sampleMeasurement(50)));
}

// One data frame in the middle of a second: display step, then the forwarding
// step, then the per-frame signal, then its dump record; a second frame within
// the second runs no display step.
void TestCore::stepsOfADataFrameInOrder()
{
    // The second frame arrives 400 ms after the first within the same monotonic second, so it
    // yields a frame signal and a dump record but no display step. Its dump header carries that
    // 400 ms gap.
    QTemporaryDir dir;
    TestClock clock;
    ReceptionCore core(clock);
    QStringList order;
    connect(&core, &ReceptionCore::displayStep, [&](const DisplayStep &s) {
        order << QString("display %1 good=%2").arg(s.values.tsa).arg(s.dataCounters.good);
        QCOMPARE(s.wallMs, clock.wall);
    });
    connect(&core, &ReceptionCore::dataFrameHandled, [&](const Measurement &m, double now) {
        order << QString("frame %1").arg(m.tsa);
        QCOMPARE(now, clock.wall / 1000.0);
    });
    QVERIFY(core.dump.open(dir.filePath("dump.txt")));

    const QByteArray first = dataFrame(sampleMeasurement(45));
    core.pushBytes(first.constData(), first.size());
    clock.advance(400);
    const QByteArray second = dataFrame(sampleMeasurement(46));
    core.pushBytes(second.constData(), second.size());
    core.dump.close();

    QCOMPARE(order, QStringList({"display 45 good=1", "frame 45", "frame 46"}));
    QCOMPARE(core.linkState(), LinkState::Receiving);
    QCOMPARE(readFile(dir.filePath("dump.txt")).count("Sync1 ("), 2);
    QVERIFY(readFile(dir.filePath("dump.txt")).contains("Sync1 (400 msec):"));
}

int main(int argc, char **argv)
{
    // The time zone and locale are set before tzset() and before the application exists, so
    // local-day file names and text dates follow Berlin time and English names. This is why main
    // is written out by hand.
    qputenv("TZ", "Europe/Berlin");
    qputenv("LC_ALL", "C.UTF-8");
    tzset();
    QCoreApplication app(argc, argv);
    TestCore test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_core.moc"
