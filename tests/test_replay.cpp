// Replay of captures: a replayed capture gives byte for byte the CSV rows,
// forwarded lines and dump records of the live run that made it, in the core
// and with the real programs (the simulator's faults and an unplugged adapter
// included); damaged files and bad options end the run as they should.

#include "bus/frame_encoder.h"
#include "bus/reception_core.h"
#include "example_values.h"
#include "link/capture_reader.h"
#include "link/capture_replay.h"
#include "tools/sim_model.h"
#include "tools/sim_stream.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <limits>
#include <memory>

namespace {

const QString kMonitorExe = QStringLiteral(TARALBUS_EXE);
const QString kSimExe = QStringLiteral(TARALBUS_SIM);

class TestClock : public Clock
{
public:
    qint64 wall = 1751533507000; // 2025-07-03, a summer day
    qint64 mono = 0;
    qint64 wallMs() const override { return wall; }
    qint64 monotonicMs() const override { return mono; }
};

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every file of a folder by name, with its bytes.
QMap<QString, QByteArray> folderContents(const QString &dir)
{
    QMap<QString, QByteArray> files;
    for (const QString &name : QDir(dir).entryList(QDir::Files))
        files[name] = readFile(QDir(dir).filePath(name));
    return files;
}

// Rows of the CSV files among them (the dump is not one).
int csvRows(const QMap<QString, QByteArray> &files)
{
    int rows = 0;
    for (auto it = files.begin(); it != files.end(); ++it)
        if (it.key().endsWith(QLatin1String(".CSV")))
            rows += it.value().count('\n') - 1;
    return rows;
}

// Where the first difference between two byte strings lies, for the failure message.
QString firstDifference(const QByteArray &a, const QByteArray &b)
{
    int i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        ++i;
    return QStringLiteral("sizes %1 and %2, first difference at byte %3:\n  %4\n  %5")
        .arg(a.size())
        .arg(b.size())
        .arg(i)
        .arg(QString::fromLatin1(a.mid(qMax(0, i - 40), 80).toPercentEncoding()))
        .arg(QString::fromLatin1(b.mid(qMax(0, i - 40), 80).toPercentEncoding()));
}

// A core with all its outputs on: daily CSV files and a dump in a folder of
// its own, and a forwarding client that is attached before any byte flows.
struct CoreRun {
    explicit CoreRun(const Clock &clock) : core(clock)
    {
        core.recorder.startDaily(dir.path(), QStringLiteral("bus"));
        core.dump.open(dir.filePath(QStringLiteral("dump.txt")));
        core.setForwardInterval(1);
        core.server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&client, &QTcpSocket::readyRead, [this] { forwarded += client.readAll(); });
        client.connectToHost(QHostAddress::LocalHost, core.server.serverPort());
    }
    bool attached()
    {
        return QTest::qWaitFor([&] { return core.server.isConnected(); }, 10000);
    }
    // Closes the files and waits until the forwarded line `last` is in.
    bool finish(const QByteArray &last)
    {
        core.dump.close();
        core.recorder.stop();
        return QTest::qWaitFor([&] { return forwarded.contains(last); }, 10000);
    }
    QMap<QString, QByteArray> csv() const
    {
        auto files = folderContents(dir.path());
        files.remove(QStringLiteral("dump.txt"));
        return files;
    }
    QByteArray dump() const { return readFile(dir.filePath(QStringLiteral("dump.txt"))); }

    QTemporaryDir dir;
    ReceptionCore core;
    QTcpSocket client;
    QByteArray forwarded;
};

// A child process that is killed when the test ends, passed or not.
struct Child {
    ~Child()
    {
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished(5000);
        }
    }
    QProcess proc;
};

// The simulator on a pseudo-terminal linked at `link`; true once it is there.
bool startSimulator(Child &sim, const QString &link, const QString &seed)
{
    sim.proc.start(kSimExe, {"--link", link, "--speed", "20", "--faults", "--seed", seed, "--start-time",
                             "2025-07-03T11:00:00"});
    return sim.proc.waitForStarted(10000)
           && QTest::qWaitFor([&] { return QFileInfo::exists(link) || sim.proc.state() == QProcess::NotRunning; }, 10000)
           && sim.proc.state() == QProcess::Running;
}

struct Outcome {
    int exitCode = -1;
    QByteArray err;
};

Outcome runMonitor(const QStringList &args)
{
    QProcess p;
    p.start(kMonitorExe, args);
    Outcome o;
    if (!p.waitForStarted(10000) || !p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished(5000);
        return o;
    }
    o.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    o.err = p.readAllStandardError();
    return o;
}

// Building blocks of hand-made captures.
QByteArray le64(qint64 v)
{
    QByteArray out;
    for (int i = 0; i < 8; ++i)
        out += char(quint8(quint64(v) >> (8 * i)));
    return out;
}
QByteArray clockRecord(qint64 mono, qint64 wall)
{
    return QByteArray(1, char(CaptureFormat::clockTag)) + le64(mono) + le64(wall);
}
// A read of `bytes` after `delayMs`, in the long form.
QByteArray readRecord(const QByteArray &bytes, int delayMs)
{
    QByteArray out(1, char(CaptureFormat::longReadTag));
    out += char(bytes.size() & 0x7F) | char(bytes.size() >= 0x80 ? 0x80 : 0);
    if (bytes.size() >= 0x80)
        out += char(bytes.size() >> 7);
    out += char(delayMs & 0x7F) | char(delayMs >= 0x80 ? 0x80 : 0);
    if (delayMs >= 0x80)
        out += char(delayMs >> 7);
    return out + bytes;
}
QByteArray exampleFrame()
{
    return encodeFrame(FrameKind::SyncFC3E, encodeDataBody(exampleMeasurement()));
}
// Header, a clock, and three data frames a second apart: three CSV rows.
QByteArray threeGoodSeconds()
{
    return CaptureFormat::header() + clockRecord(1000, 1751533507000) + readRecord(exampleFrame(), 0)
           + readRecord(exampleFrame(), 1000) + readRecord(exampleFrame(), 1000);
}

} // namespace

class TestReplay : public QObject
{
    Q_OBJECT
private slots:
    void coreReplayEqualsLiveRun();
    void replayKeepsThePace();
    void monitorReplayEqualsLiveMonitor();
    void badInput_data();
    void badInput();
};

// The core fed a faulty stream in reads of random size at random moments,
// with a pause where the adapter was unplugged, a frame cut by it, clock
// wobbles and the wall clock set back, compared with the replay of its
// capture: CSV files, dump and forwarded lines byte for byte.
void TestReplay::coreReplayEqualsLiveRun()
{
    QTemporaryDir work;
    const QString capturePath = work.filePath("live.cap");
    TestClock clock;
    CoreRun live(clock);
    QString error;
    QVERIFY2(live.core.capture.create(capturePath, &error), qPrintable(error));
    QVERIFY(live.attached());

    SimModel model(QDate(2025, 7, 3), 11 * 3600.0, 5);
    SimStream stream(17, FaultRates::defaults());
    QRandomGenerator random(23);
    for (int second = 0; second < 240; ++second) {
        model.advance(1.0);
        stream.addSecond(model.reading());
        QByteArray bytes = stream.takeBytes();
        if (second == 120) {
            // Unplugged in the middle of a frame; back 5 s later.
            bytes.truncate(bytes.size() / 2);
            clock.mono += 5000;
            clock.wall += 5000;
        }
        if (second == 180)
            clock.wall -= 3600 * 1000; // the wall clock set back an hour
        const qint64 secondStart = clock.mono;
        for (int at = 0; at < bytes.size();) {
            const int size = qMin(bytes.size() - at, 1 + int(random.bounded(40)));
            clock.mono += random.bounded(25);
            clock.wall = clock.mono + (clock.wall - clock.mono) + int(random.bounded(3)) - 1; // a wobble of a millisecond
            live.core.pushBytes(bytes.constData() + at, size);
            at += size;
        }
        const qint64 rest = secondStart + 1000 - clock.mono;
        clock.mono += rest;
        clock.wall += rest;
    }
    // A last frame well after the others is forwarded for sure: once its line
    // is in, so are all before it.
    Measurement last = exampleMeasurement();
    last.tsa = 99.9;
    clock.mono += 2000;
    clock.wall += 2000;
    const QByteArray lastFrame = encodeFrame(FrameKind::SyncFC3E, encodeDataBody(last));
    live.core.pushBytes(lastFrame.constData(), lastFrame.size());
    live.core.capture.close();
    QVERIFY(live.finish("TSA:99.9;"));
    const PacketCounters liveData = live.core.synchronizer.counters(FrameKind::SyncFC3E);
    QVERIFY(liveData.bad > 0);

    CaptureReplay replay;
    QVERIFY2(replay.open(capturePath, &error), qPrintable(error));
    CoreRun again(replay.clock());
    QVERIFY(again.attached());
    QSignalSpy finished(&replay, &CaptureReplay::finished);
    replay.start(again.core, CaptureReplay::asFastAsPossible);
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.first().first().toString(), QString());
    QVERIFY(again.finish("TSA:99.9;"));

    QCOMPARE(again.core.synchronizer.counters(FrameKind::SyncFC3E).good, liveData.good);
    QCOMPARE(again.core.synchronizer.counters(FrameKind::SyncFC3E).bad, liveData.bad);
    const auto liveCsv = live.csv();
    QVERIFY2(csvRows(liveCsv) >= 100, qPrintable(QString::number(csvRows(liveCsv))));
    QCOMPARE(again.csv().keys(), liveCsv.keys());
    for (const QString &name : liveCsv.keys())
        QVERIFY2(again.csv()[name] == liveCsv[name], qPrintable(name + ": " + firstDifference(again.csv()[name], liveCsv[name])));
    QVERIFY(live.dump().count("Sync1 (") > 200);
    QVERIFY2(again.dump() == live.dump(), qPrintable(firstDifference(again.dump(), live.dump())));
    QVERIFY(live.forwarded.count("TSA:") >= 100);
    QVERIFY2(again.forwarded == live.forwarded, qPrintable(firstDifference(again.forwarded, live.forwarded)));
}

// At a chosen speed the reads come at the captured pace: never sooner.
void TestReplay::replayKeepsThePace()
{
    QTemporaryDir work;
    const QString path = work.filePath("pace.cap");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // Three data frames 1 s apart, then one 2 s later: 4 s of capture.
    f.write(threeGoodSeconds() + readRecord(exampleFrame(), 2000));
    f.close();

    CaptureReplay replay;
    QString error;
    QVERIFY2(replay.open(path, &error), qPrintable(error));
    // The clock shows the first read's time before anything is played.
    QCOMPARE(replay.clock().monotonicMs(), qint64(1000));
    QCOMPARE(replay.clock().wallMs(), qint64(1751533507000));
    ReceptionCore core(replay.clock());
    QVector<qint64> playedAt;
    QElapsedTimer elapsed;
    connect(&core, &ReceptionCore::dataFrameHandled, this, [&] { playedAt << elapsed.elapsed(); });
    QSignalSpy finished(&replay, &CaptureReplay::finished);
    elapsed.start();
    replay.start(core, 10.0);
    QVERIFY(finished.wait(10000));
    QCOMPARE(playedAt.size(), 4);
    // 0, 100, 200 and 400 ms at ten times the pace; timers may be late, never early.
    const qint64 due[] = {0, 100, 200, 400};
    for (int i = 0; i < 4; ++i)
        QVERIFY2(playedAt[i] >= due[i] - 1, qPrintable(QStringLiteral("read %1 at %2 ms").arg(i).arg(playedAt[i])));
}

// The real monitor on the simulator with faults, the adapter unplugged and
// back in the middle, capturing; then the capture replayed by the real
// monitor at full speed. CSV files and dump are the same bytes.
void TestReplay::monitorReplayEqualsLiveMonitor()
{
    QTemporaryDir work;
    const QString link = work.filePath("tty");
    const QString capturePath = work.filePath("live.cap");
    const QString liveDir = work.filePath("live");
    const QString replayDir = work.filePath("replay");
    QVERIFY(QDir(work.path()).mkdir("live") && QDir(work.path()).mkdir("replay"));
    const QString noIni = work.filePath("none.ini");

    auto sim = std::make_unique<Child>();
    QVERIFY(startSimulator(*sim, link, "41"));
    Child monitor;
    monitor.proc.start(kMonitorExe, {"--headless", "--config", noIni, "--port", link, "--capture", capturePath,
                                     "--record", liveDir, "--dump", liveDir + "/dump.txt"});
    QVERIFY(monitor.proc.waitForStarted(10000));
    QByteArray said;
    const auto hears = [&](const QByteArray &text, int timeoutMs) {
        return QTest::qWaitFor([&] {
            said += monitor.proc.readAllStandardError();
            return said.contains(text);
        }, timeoutMs);
    };
    QVERIFY2(hears("link: receiving", 15000), said.constData());
    const auto rowsSoFar = [&] { return csvRows(folderContents(liveDir)) ; };
    QVERIFY(QTest::qWaitFor([&] { return rowsSoFar() >= 5; }, 20000));

    // Unplugged: the simulator goes, its link with it.
    sim->proc.terminate();
    QVERIFY(sim->proc.waitForFinished(20000));
    sim.reset();
    QVERIFY2(hears("link: no-port", 10000), said.constData());
    said.clear();

    auto back = std::make_unique<Child>();
    QVERIFY(startSimulator(*back, link, "42"));
    QVERIFY2(hears("link: receiving", 15000), said.constData());
    const int rowsBefore = rowsSoFar();
    QVERIFY(QTest::qWaitFor([&] { return rowsSoFar() >= rowsBefore + 5; }, 20000));
    back->proc.terminate(); // it waits until the monitor has read everything
    QVERIFY(back->proc.waitForFinished(20000));
    monitor.proc.terminate();
    QVERIFY(monitor.proc.waitForFinished(10000));
    QCOMPARE(monitor.proc.exitCode(), 0);

    // The capture holds the faults and the gap.
    CaptureReader reader;
    QVERIFY2(reader.open(capturePath), qPrintable(reader.error()));
    CapturedRead r;
    FrameSynchronizer check;
    qint64 previous = -1, longestGap = 0;
    while (reader.next(&r)) {
        for (int i = 0; i < r.size; ++i)
            check.pushByte(std::uint8_t(r.data[i]));
        if (previous >= 0)
            longestGap = qMax(longestGap, r.monotonicMs - previous);
        previous = r.monotonicMs;
    }
    QVERIFY2(reader.error().isEmpty(), qPrintable(reader.error()));
    QVERIFY(check.counters(FrameKind::SyncFC3E).bad + check.counters(FrameKind::SyncFC1F).bad > 0);
    QVERIFY2(longestGap >= 1000, qPrintable(QString::number(longestGap)));

    const Outcome replayed = runMonitor({"--headless", "--config", noIni, "--replay", capturePath, "--speed", "max",
                                         "--record", replayDir, "--dump", replayDir + "/dump.txt"});
    QVERIFY2(replayed.exitCode == 0, replayed.err.constData());
    const auto liveFiles = folderContents(liveDir);
    const auto replayFiles = folderContents(replayDir);
    QVERIFY(csvRows(liveFiles) >= 10);
    QCOMPARE(replayFiles.keys(), liveFiles.keys());
    for (const QString &name : liveFiles.keys())
        QVERIFY2(replayFiles[name] == liveFiles[name],
                 qPrintable(name + ": " + firstDifference(replayFiles[name], liveFiles[name])));
    qInfo("%d CSV rows and %d dumped frames, the same from the capture as live (longest gap %lld ms)",
          csvRows(liveFiles), int(liveFiles["dump.txt"].count("Sync")), longestGap);
}

void TestReplay::badInput_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message"); // a part of standard error; FILE stands for the file's path
    QTest::addColumn<int>("rows");        // CSV rows made before the run ended

    const QByteArray good = threeGoodSeconds();
    const QStringList max = {"--speed", "max"};
    QTest::newRow("whole capture") << good << max << 0 << QString() << 3;
    QTest::newRow("no records") << CaptureFormat::header() << max << 0 << QString() << 0;
    QTest::newRow("not a capture") << QByteArray("Zeit;TSA (C);TW (C)\nThu Jul 3 11:00:00 2025;45;52.3;\n") << max << 1
                                   << "FILE: not a capture file (no capture header) at byte 0" << 0;
    QByteArray newer = good;
    newer[8] = 2;
    QTest::newRow("newer version") << newer << max << 1
                                   << "FILE: capture version 2 is newer than this program reads (1) at byte 8" << 0;
    QTest::newRow("cut in a record") << good + readRecord(exampleFrame(), 1000).left(20) << max << 1
                                     << QStringLiteral("FILE: the file ends in the middle of a record at byte %1").arg(good.size())
                                     << 3;
    QTest::newRow("cut in a clock record") << good + clockRecord(9000, 1751533515000).left(9) << max << 1
                                           << QStringLiteral("FILE: the file ends in the middle of a record at byte %1").arg(good.size())
                                           << 3;
    QTest::newRow("time runs backwards") << good + clockRecord(2500, 1751533510000) + readRecord(exampleFrame(), 1000)
                                         << max << 1
                                         << QStringLiteral("FILE: the time runs backwards (500 ms before the read before) at byte %1")
                                                .arg(good.size())
                                         << 3;
    QTest::newRow("unknown record") << good + QByteArray("\xf7\x00\x00", 3) << QStringList{"--speed", "50"} << 1
                                    << QStringLiteral("FILE: an unknown record type 0xf7 at byte %1").arg(good.size()) << 3;
    QTest::newRow("time out of range") << good + clockRecord(std::numeric_limits<qint64>::min(), 0) << max << 1
                                       << QStringLiteral("FILE: a time out of range at byte %1").arg(good.size()) << 3;
    QTest::newRow("read before any time") << CaptureFormat::header() + readRecord(exampleFrame(), 0) << max << 1
                                          << "FILE: a read before any time at byte 16" << 0;
    for (const char *speed : {"0", "-2", "fast", "", "nan", "inf"})
        QTest::newRow(qPrintable(QStringLiteral("speed \"%1\"").arg(speed))) << good << QStringList{"--speed", speed} << 2
                                                                          << "--speed needs --replay and a number above 0 or \"max\"" << 0;
}

void TestReplay::badInput()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QFETCH(int, rows);
    QTemporaryDir work;
    const QString path = work.filePath("day.cap");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write(file) == file.size());
    f.close();
    QVERIFY(QDir(work.path()).mkdir("csv"));

    const Outcome o = runMonitor(QStringList{"--headless", "--config", work.filePath("none.ini"), "--replay", path,
                                             "--record", work.filePath("csv")}
                                 + options);
    QVERIFY2(o.exitCode == exitCode, o.err.constData());
    if (!message.isEmpty())
        QVERIFY2(o.err.contains(QString(message).replace("FILE", path).toUtf8()), o.err.constData());
    else
        QVERIFY2(o.err.isEmpty(), o.err.constData());
    QCOMPARE(csvRows(folderContents(work.filePath("csv"))), rows);
}

QTEST_GUILESS_MAIN(TestReplay)
#include "test_replay.moc"
