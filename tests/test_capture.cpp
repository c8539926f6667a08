// The capture file on its own: the reader gives back exactly what the writer
// was given, the core makes one record per read with the read's time, a
// capture never overwrites anything, and a day of the controller's traffic
// costs little beyond its bytes.

#include "bus/reception_core.h"
#include "link/capture_reader.h"
#include "link/capture_writer.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

struct Read {
    qint64 wall = 0;
    qint64 mono = 0;
    QByteArray bytes;
};
using Reads = QVector<Read>;

QByteArray bytesOf(int size, int seed)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 31 + seed * 7) & 0xFF);
    return b;
}

Reads readBack(const QString &path, QString *error)
{
    CaptureReader reader;
    Reads reads;
    if (!reader.open(path)) {
        *error = reader.error();
        return reads;
    }
    CapturedRead r;
    while (reader.next(&r))
        reads << Read{r.wallMs, r.monotonicMs, QByteArray(r.data, r.size)};
    *error = reader.error();
    return reads;
}

class TestClock : public Clock
{
public:
    qint64 wall = 1751533507000;
    qint64 mono = 0;
    qint64 wallMs() const override { return wall; }
    qint64 monotonicMs() const override { return mono; }
};

} // namespace

Q_DECLARE_METATYPE(Read)

class TestCapture : public QObject
{
    Q_OBJECT
private slots:
    void roundTrip_data();
    void roundTrip();
    void refusesAnythingAtTheName_data();
    void refusesAnythingAtTheName();
    void coreRecordsEachReadWithItsTime();
    void dayOfSimulatorTraffic();
    void simulatorCaptureOnStandardOutput();
};

void TestCapture::roundTrip_data()
{
    QTest::addColumn<Reads>("reads");
    QTest::addColumn<qint64>("overhead"); // bytes beyond header and bus bytes; -1: not checked

    Reads shortReads;
    qint64 mono = 5000;
    for (int size = 1; size <= 16; ++size) {
        mono += size % 15; // delays 0 to 14 ms
        shortReads << Read{1751533507000 + mono, mono, bytesOf(size, size)};
    }
    // One clock record, then a single byte a read.
    QTest::newRow("short reads") << shortReads << qint64(17 + 16);

    Reads longReads;
    longReads << Read{1000, 0, bytesOf(17, 1)}              // one byte too long for the short form
              << Read{1015, 15, bytesOf(16, 2)}             // one millisecond too late for it
              << Read{1015 + 86400000, 86400015, bytesOf(4096, 3)} // a day's pause, a full buffer
              << Read{1015 + 86400000, 86400015, bytesOf(1, 4)};
    QTest::newRow("long reads and pauses") << longReads << qint64(-1);

    Reads clockSet;
    clockSet << Read{1751533507000, 100, bytesOf(10, 1)} << Read{1751533507010, 110, bytesOf(10, 2)}
             << Read{1751533507020 - 3600000, 120, bytesOf(10, 3)} // the wall clock set back an hour
             << Read{1751533507030 - 3600000, 130, bytesOf(10, 4)}
             << Read{1751533507041, 140, bytesOf(10, 5)};          // and forward again, a millisecond off
    QTest::newRow("wall clock set") << clockSet << qint64(3 * 17 + 5);

    Reads beforeEpoch;
    beforeEpoch << Read{-86400000, -5, bytesOf(3, 1)} << Read{-86399990, 5, bytesOf(3, 2)};
    QTest::newRow("times before zero") << beforeEpoch << qint64(17 + 2);
}

void TestCapture::roundTrip()
{
    QFETCH(Reads, reads);
    QFETCH(qint64, overhead);
    QTemporaryDir dir;
    const QString path = dir.filePath("bus.cap");
    CaptureWriter writer;
    QString error;
    QVERIFY2(writer.create(path, &error), qPrintable(error));
    qint64 busBytes = 0;
    for (const Read &r : reads) {
        writer.write(r.wall, r.mono, r.bytes.constData(), r.bytes.size());
        busBytes += r.bytes.size();
    }
    writer.close();

    const Reads back = readBack(path, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(back.size(), reads.size());
    for (int i = 0; i < reads.size(); ++i) {
        QCOMPARE(back[i].wall, reads[i].wall);
        QCOMPARE(back[i].mono, reads[i].mono);
        QCOMPARE(back[i].bytes, reads[i].bytes);
    }
    if (overhead >= 0)
        QCOMPARE(QFileInfo(path).size() - CaptureFormat::headerSize - busBytes, overhead);
}

void TestCapture::refusesAnythingAtTheName_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("a file") << "file";
    QTest::newRow("a dangling link") << "link";
    QTest::newRow("a folder") << "folder";
}

void TestCapture::refusesAnythingAtTheName()
{
    QFETCH(QString, what);
    QTemporaryDir dir;
    const QString path = dir.filePath("day.cap");
    if (what == "file") {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("yesterday's capture");
    } else if (what == "link") {
        QVERIFY(QFile::link(dir.filePath("nowhere"), path));
    } else {
        QVERIFY(QDir(dir.path()).mkdir("day.cap"));
    }
    CaptureWriter writer;
    QString error;
    QVERIFY(!writer.create(path, &error));
    QVERIFY(!writer.isOpen());
    QVERIFY2(error.contains(path), qPrintable(error));
    if (what == "file") {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("yesterday's capture"));
    }
    QVERIFY(!QFileInfo::exists(dir.filePath("nowhere")));
}

// The core takes the clock once per read and the capture stores exactly that
// time; a wall clock that differs from the monotonic one by a wobble of one
// millisecond keeps the offset it had, a real move is taken over.
void TestCapture::coreRecordsEachReadWithItsTime()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("core.cap");
    TestClock clock;
    ReceptionCore core(clock);
    QString error;
    QVERIFY2(core.capture.create(path, &error), qPrintable(error));

    const qint64 offset = clock.wall - clock.mono;
    core.pushBytes("\xfc\x3e\x01", 3);
    clock.mono += 7;
    clock.wall += 8; // a wobble: the offset stays
    core.pushBytes("\x02\x03", 2);
    clock.mono += 1000;
    clock.wall += 1000 + 250; // the clock is set: taken over
    core.pushBytes("\x04", 1);
    core.pushBytes("", 0); // nothing read, nothing recorded
    core.capture.close();

    const Reads back = readBack(path, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(back.size(), 3);
    QCOMPARE(back[0].mono, qint64(0));
    QCOMPARE(back[0].wall, offset);
    QCOMPARE(back[0].bytes, QByteArray("\xfc\x3e\x01"));
    QCOMPARE(back[1].mono, qint64(7));
    QCOMPARE(back[1].wall, offset + 7);
    QCOMPARE(back[1].bytes, QByteArray("\x02\x03"));
    QCOMPARE(back[2].mono, qint64(1007));
    QCOMPARE(back[2].wall, clock.wall);
}

// A day of the simulator's traffic, captured on its own clock: the reads put
// together are the stream it wrote, and what the capture adds to the bytes
// stays under 2 MB a day.
void TestCapture::dayOfSimulatorTraffic()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("day.cap");
    QProcess sim;
    sim.start(QStringLiteral(TARALBUS_SIM), {"--stdout", "--capture", path, "--speed", "1000000", "--count", "86400",
                                             "--faults", "--seed", "11", "--start-time", "2025-07-03T00:00:00"});
    QByteArray stream;
    QVERIFY(sim.waitForStarted(10000));
    while (sim.state() != QProcess::NotRunning || sim.bytesAvailable() > 0) {
        sim.waitForReadyRead(1000);
        stream += sim.readAllStandardOutput();
        if (sim.state() == QProcess::NotRunning)
            stream += sim.readAllStandardOutput();
    }
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QVERIFY2(sim.exitCode() == 0, sim.readAllStandardError().constData());
    QVERIFY(stream.size() > 8000000);

    CaptureReader reader;
    QVERIFY2(reader.open(path), qPrintable(reader.error()));
    CapturedRead r;
    QByteArray joined;
    joined.reserve(stream.size());
    qint64 reads = 0, first = -1, last = 0, previous = 0;
    while (reader.next(&r)) {
        if (first < 0)
            first = r.monotonicMs;
        QVERIFY(r.monotonicMs >= previous);
        previous = last = r.monotonicMs;
        joined.append(r.data, r.size);
        ++reads;
    }
    QVERIFY2(reader.error().isEmpty(), qPrintable(reader.error()));
    QVERIFY(joined == stream);

    const double days = double(last - first) / 86400000.0;
    QVERIFY(days > 1.0);
    const double overheadPerDay = double(QFileInfo(path).size() - stream.size()) / days;
    qInfo("%.2f simulated days, %lld reads, %.1f bus bytes a read; capture adds %.0f bytes a day (%.2f a read)", days,
          reads, double(stream.size()) / double(reads), overheadPerDay,
          double(QFileInfo(path).size() - stream.size()) / double(reads));
    QVERIFY2(overheadPerDay < 2000000.0, qPrintable(QString::number(overheadPerDay)));
}

// "--capture -" puts the capture where the byte stream would go; its reads
// are the stream the same seed gives, stamped on the simulated clock from
// --start-time on.
void TestCapture::simulatorCaptureOnStandardOutput()
{
    const QStringList common{"--stdout", "--speed", "1000", "--count", "30", "--faults", "--seed", "4", "--start-time",
                             "2025-07-03T11:00:00"};
    QProcess raw, captured;
    raw.start(QStringLiteral(TARALBUS_SIM), common);
    captured.start(QStringLiteral(TARALBUS_SIM), common + QStringList{"--capture", "-"});
    QVERIFY(raw.waitForFinished(30000) && captured.waitForFinished(30000));
    QCOMPARE(raw.exitCode(), 0);
    QCOMPARE(captured.exitCode(), 0);
    const QByteArray stream = raw.readAllStandardOutput();
    QVERIFY(stream.size() > 30 * 66);

    QTemporaryDir dir;
    const QString path = dir.filePath("stdout.cap");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(captured.readAllStandardOutput());
    f.close();
    CaptureReader reader;
    QVERIFY2(reader.open(path), qPrintable(reader.error()));
    CapturedRead r;
    QByteArray joined;
    qint64 firstWall = -1, lastMono = 0;
    while (reader.next(&r)) {
        if (firstWall < 0)
            firstWall = r.wallMs - r.monotonicMs;
        QCOMPARE(r.wallMs - r.monotonicMs, firstWall); // one clock, never set
        QVERIFY(r.size <= 10);                          // 10 ms at 960 bytes a second
        lastMono = r.monotonicMs;
        joined.append(r.data, r.size);
    }
    QVERIFY2(reader.error().isEmpty(), qPrintable(reader.error()));
    QCOMPARE(joined, stream);
    QCOMPARE(firstWall, QDateTime(QDate(2025, 7, 3), QTime(11, 0)).toMSecsSinceEpoch());
    QVERIFY(lastMono >= 29000 && lastMono < 40000);
}

QTEST_GUILESS_MAIN(TestCapture)
#include "test_capture.moc"
