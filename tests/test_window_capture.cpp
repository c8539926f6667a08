// Capture and replay in the window: the window writes every read of its port
// to a capture, shows a replayed capture on the capture's own times without
// opening a port, and the program refuses what it must at start.

#include "link/capture_reader.h"
#include "link/capture_replay.h"
#include "test_support.h"

#include <QProcess>
#include <QSignalSpy>
#include <QStatusBar>
#include <qcustomplot.h>

namespace {

// Returns the eight bytes of v, least significant first. The cast to quint64 makes the shift
// logical even for negative values. For example, 500 gives F4 01 00 00 00 00 00 00.
QByteArray le64(qint64 v)
{
    QByteArray out;
    for (int i = 0; i < 8; ++i)
        out += char(quint8(quint64(v) >> (8 * i)));
    return out;
}

// exitCode stays -1 when the program failed to start, timed out or did not exit normally. err
// holds its standard error only when it finished.
struct Outcome {
    int exitCode = -1;
    QByteArray err;
};

// Runs the built program with the offscreen platform, so no display is needed. It allows 10 s to
// start and 30 s to finish, and otherwise kills it and returns the default Outcome, so a hang
// fails the test instead of blocking it.
Outcome runWindowProgram(const QStringList &args)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(TARALBUS_EXE), args);
    Outcome o;
    if (!p.waitForStarted(10000) || !p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(5000);
        return o;
    }
    // A crash reports -1 rather than whatever exit code Qt holds.
    o.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    o.err = p.readAllStandardError();
    return o;
}

} // namespace

class TestWindowCapture : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { Q_INIT_RESOURCE(resources); }
    void windowCapturesItsReads();
    void windowShowsAReplay();
    void programRefusesAtStart_data();
    void programRefusesAtStart();
};

void TestWindowCapture::windowCapturesItsReads()
{
    TempAppDir dir;
    Pty pty;
    TestClock clock;
    StartOptions options;
    options.port = pty.path;
    options.clock = &clock;
    MainWindow w(options);
    MainWindowProbe p{w};
    const QString path = dir.file("window.cap");
    QString error;
    // Capture starts before any byte is fed, so the first read is stamped 0 on the test clock.
    QVERIFY2(w.startCapture(path, &error), qPrintable(error));

    pty.write(dataFrame(sampleMeasurement(20.0)));
    QTRY_COMPARE(p.dataCounters().good, quint64(1));
    clock.advance(1500);
    pty.write(dataFrame(sampleMeasurement(21.0)));
    QTRY_COMPARE(p.dataCounters().good, quint64(2));

    CaptureReader reader;
    QVERIFY2(reader.open(path), qPrintable(reader.error()));
    CapturedRead r;
    QByteArray bytes;
    QList<qint64> times;
    // A frame may arrive in several reads that share one stamp. Bytes are joined in order, and a
    // stamp is added only when it changes, so two frames 1.5 s apart give {0, 1500}.
    while (reader.next(&r)) {
        bytes.append(r.data, r.size);
        if (times.isEmpty() || times.last() != r.monotonicMs)
            times << r.monotonicMs;
    }
    QVERIFY2(reader.error().isEmpty(), qPrintable(reader.error()));
    QCOMPARE(bytes, dataFrame(sampleMeasurement(20.0)) + dataFrame(sampleMeasurement(21.0)));
    QCOMPARE(times, (QList<qint64>{0, 1500}));
}

// The window made on a replay's clock shows the captured frames at their
// captured times, and opens no port even though its settings name one.
void TestWindowCapture::windowShowsAReplay()
{
    TempAppDir dir;
    Pty pty;
    {
        // The inner scope destroys the QSettings before the window is made, so the port entry is
        // written to the file by then.
        QSettings ini(dir.file(QCoreApplication::applicationName() + ".ini"), QSettings::IniFormat);
        ini.setValue("System/COMPort", pty.path);
    }
    // Two data frames 1.5 s apart, captured on 2024-01-15.
    const qint64 wall = QDateTime(QDate(2024, 1, 15), QTime(8, 0, 0)).toMSecsSinceEpoch();
    const QByteArray first = dataFrame(sampleMeasurement(30.0));
    const QByteArray second = dataFrame(sampleMeasurement(31.5));
    // The capture is built by hand: the header, then a clock record of monotonic 500 ms and the
    // wall time, both little-endian.
    QByteArray capture = CaptureFormat::header() + char(CaptureFormat::clockTag) + le64(500) + le64(wall);
    // Each read record is its tag, a one-byte size, two more bytes and the frame. The single size
    // byte holds only while a frame is under 256 bytes.
    capture += char(CaptureFormat::longReadTag) + QByteArray(1, char(first.size())) + QByteArray(1, '\0') + first;
    capture += char(CaptureFormat::longReadTag) + QByteArray(1, char(second.size())) + QByteArray("\xdc\x0b", 2) + second;
    const QString path = dir.file("day.cap");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write(capture) == capture.size());
    f.close();

    CaptureReplay replay;
    QString error;
    QVERIFY2(replay.open(path, &error), qPrintable(error));
    StartOptions options;
    // The window takes its time from the replay, and openPort false keeps the pty named in the
    // settings closed. This is checked both before and after the replay.
    options.clock = &replay.clock();
    options.openPort = false;
    MainWindow w(options);
    MainWindowProbe p{w};
    QVERIFY(!p.port().isOpen());
    QVERIFY(!p.retryTimer().isActive());
    // The time axis starts at the capture's time, not this machine's.
    QCOMPARE(p.keyRangeLower(), double(wall / 1000));

    QSignalSpy finished(&replay, &CaptureReplay::finished);
    w.replay(replay, 20.0);
    QVERIFY(finished.wait(10000));
    QCOMPARE(p.dataCounters().good, quint64(2));
    QCPGraph *collector = p.ui().customPlot->graph(0);
    QCOMPARE(collector->dataCount(), 2);
    // Plot keys are wall seconds: the first frame at wall / 1000.0, the second 1.5 s later.
    QCOMPARE(collector->data()->at(0)->key, double(wall) / 1000.0);
    QCOMPARE(collector->data()->at(0)->value, 30.0);
    QCOMPARE(collector->data()->at(1)->key, double(wall + 1500) / 1000.0);
    QCOMPARE(collector->data()->at(1)->value, 31.5);
    QCOMPARE(w.statusBar()->currentMessage(), QString("Replay finished"));
    QVERIFY(!p.port().isOpen());
}

void TestWindowCapture::programRefusesAtStart_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    // Each row expects the exit code and a substring of standard error.
    QTest::addColumn<QString>("message"); // DIR stands for the test's folder
    QTest::newRow("capture exists") << QStringList{"--port", "DIR/none", "--capture", "DIR/old.cap"} << 1
                                    << "DIR/old.cap exists; a capture is never overwritten";
    QTest::newRow("replay of no capture") << QStringList{"--replay", "DIR/old.cap"} << 1
                                          << "DIR/old.cap: not a capture file (no capture header) at byte 0";
    QTest::newRow("speed zero") << QStringList{"--replay", "DIR/old.cap", "--speed", "0"} << 2
                                << "--speed needs --replay and a number above 0 or \"max\"";
    QTest::newRow("speed without replay") << QStringList{"--speed", "2"} << 2
                                          << "--speed needs --replay and a number above 0 or \"max\"";
    QTest::newRow("headless capture exists")
        << QStringList{"--headless", "--config", "DIR/none.ini", "--port", "DIR/none", "--capture", "DIR/old.cap"} << 1
        << "DIR/old.cap exists; a capture is never overwritten";
}

void TestWindowCapture::programRefusesAtStart()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    // old.cap holds known bytes. The final read proves that no refused start changed it, whatever
    // the exit code.
    QTemporaryDir dir;
    const QString old = dir.filePath("old.cap");
    QFile f(old);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("last week's bytes");
    f.close();
    // The loop edits by reference, so args carries the real folder path.
    for (QString &arg : args)
        arg.replace("DIR", dir.path());
    const Outcome o = runWindowProgram(args);
    // On failure, the child's standard error is printed as the message.
    QVERIFY2(o.exitCode == exitCode, o.err.constData());
    // contains, not equality, lets standard error carry other lines. replace changes the fetched
    // copy in place.
    QVERIFY2(o.err.contains(message.replace("DIR", dir.path()).toUtf8()), o.err.constData());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("last week's bytes"));
}

QTEST_MAIN(TestWindowCapture)
#include "test_window_capture.moc"
