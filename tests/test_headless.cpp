// `taralbus --headless` driven as a user's service manager would: a real
// process without a display, a pseudo-terminal as the adapter, a real TCP
// client and real files.
#include "core_support.h"
#include "mosquitto_broker.h"
#include "mqtt_subscriber.h"
#include "net/forward_line.h"
#include "output/csv_format.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>

#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

// Built in through the TARALBUS_EXE macro; every run starts this executable with "--headless"
// ahead of the test's own arguments.
const QString kExe = QStringLiteral(TARALBUS_EXE);

// A file that cannot be opened yields the marker "<missing>" rather than an empty array, so a
// comparison with expected contents fails visibly instead of matching nothing.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// The program under test, with DISPLAY and QT_QPA_PLATFORM taken away: a
// headless run must not need them.
class HeadlessRun
{
public:
    explicit HeadlessRun(const QByteArray &ini = {})
    {
        // Each run has its own temporary directory, so settings, records and dumps of one test
        // never meet another's.
        iniPath = dir.filePath("taralbus.ini");
        QFile file(iniPath);
        // The default null `ini` creates no settings file at all; a non-null one, even the empty
        // "" several tests pass, is written so the program finds a file at iniPath.
        if (!ini.isNull() && file.open(QIODevice::WriteOnly))
            file.write(ini);
        // Starts from the test's own environment and removes only the display variables, so
        // everything else still reaches the program.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.remove("QT_QPA_PLATFORM");
        proc.setProcessEnvironment(env);
    }
    ~HeadlessRun()
    {
        // A run still going when the test ends, for instance after a failed check, is killed and
        // reaped here; the temporary directory is removed only afterwards, once the process is
        // gone.
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished(5000);
        }
    }
    void start(const QStringList &args)
    {
        // "--config" always points at this run's settings file. The result of the start wait is
        // not returned, so a start that fails shows up later as a missing line or a wrong exit
        // code.
        proc.start(kExe, QStringList{"--headless", "--config", iniPath} + args);
        proc.waitForStarted(10000);
    }
    // Runs to its end; returns the exit code.
    int run(const QStringList &args)
    {
        start(args);
        proc.waitForFinished(10000);
        // After the 10 s wait, whatever exit code the process has is returned; callers compare it
        // with 1 or 2.
        return proc.exitCode();
    }
    // readAllStandardError hands out each byte only once, so it is appended to `err` and the whole
    // stream so far is returned; repeated calls still see earlier lines.
    QString errors() { return QString::fromUtf8(err += proc.readAllStandardError()); }
    bool saysEventually(const QString &line, int timeoutMs = 5000)
    {
        // Compares whole lines, so a line that only contains `line` with more text around it does
        // not count.
        return QTest::qWaitFor([&] { return errors().split('\n').contains(line); }, timeoutMs);
    }

    QTemporaryDir dir;
    QString iniPath;
    QProcess proc;

private:
    // Everything the program has written to standard error so far; only errors() adds to it.
    QByteArray err;
};

// The service manager's side of NOTIFY_SOCKET: a datagram socket of the test.
class NotifySocket
{
public:
    NotifySocket()
    {
        // A fresh temporary directory means no earlier socket file at this path can make bind
        // fail.
        path = dir.filePath("notify");
        // Non-blocking, so receives() can drain the queue without stalling the event loop that
        // qWaitFor runs; close-on-exec keeps the descriptor out of the started program, which
        // reaches the socket only by its path.
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // qstrncpy stops at the size of sun_path and always ends with a NUL.
        qstrncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof address.sun_path);
        // Callers check `bound` before relying on any message.
        bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~NotifySocket() { ::close(fd); }
    // Waits until a message equal to `expected` arrived; keeps all that came.
    bool receives(const QByteArray &expected, int timeoutMs = 5000)
    {
        return QTest::qWaitFor([&] {
            char buffer[512];
            ssize_t n;
            // Each recv takes one datagram; on an empty queue the non-blocking recv returns -1,
            // which ends the loop. A datagram longer than 512 bytes would be cut.
            while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                messages << QByteArray(buffer, int(n));
            // `messages` keeps every datagram in arrival order, so a caller can later look at what
            // came before `expected`.
            return messages.contains(expected);
        }, timeoutMs);
    }
    QTemporaryDir dir;
    QString path;
    bool bound = false;
    QList<QByteArray> messages;

private:
    int fd = -1;
};

} // namespace

class TestHeadless : public QObject
{
    Q_OBJECT
private slots:
    void usageErrors_data();
    void usageErrors();
    void junkSettingsGiveDefaultsAndOneWarning();
    void servesRecordsAndDumpsThenStopsCleanly();
    void linkStatesInOrder();
    void coreNeedsNoGuiLibraries();
    void tellsTheServiceManager();
    void publishesOverMqtt();
    void refusesAnUnfitDeviceId();
};

void TestHeadless::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says");

    // Rows with exit code 2 are command-line mistakes and must also print the usage; rows with 1
    // are well-formed arguments that cannot be used. "@" stands for the run's temporary directory.
    QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << "Unknown option 'bogus'";
    QTest::newRow("stray argument") << QStringList{"stray"} << 2 << "unexpected argument stray";
    QTest::newRow("record folder missing") << QStringList{"--record", "@/no-such-folder"} << 1 << "cannot record into";
    QTest::newRow("record into a file") << QStringList{"--record", "@/taralbus.ini"} << 1 << "cannot record into";
    QTest::newRow("stem leads out") << QStringList{"--record", "@", "--record-stem", "../x"} << 1 << "leads out of";
    QTest::newRow("dump into a folder") << QStringList{"--dump", "@"} << 1 << "Error opening file";
    QTest::newRow("mqtt address") << QStringList{"--mqtt", "broker:"} << 2 << "--mqtt";
}

void TestHeadless::usageErrors()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, says);
    // The settings name a port path that does not exist, so no row reaches a real adapter.
    HeadlessRun run("[System]\nCOMPort=/nonexistent\n");
    args.replaceInStrings("@", run.dir.path());
    QCOMPARE(run.run(args), exitCode);
    QVERIFY2(run.errors().contains(says), qPrintable(run.errors()));
    // "--record <DIR>" is taken as a piece of the usage text.
    if (exitCode == 2)
        QVERIFY2(run.errors().contains("--record <DIR>"), qPrintable(run.errors())); // the usage
}

void TestHeadless::junkSettingsGiveDefaultsAndOneWarning()
{
    // A control byte, unbalanced brackets, a lone 0xff byte and a non-boolean Activ value.
    HeadlessRun run("\x01[[[\n=\xff\n[Server\nActiv=maybe\n");
    const QByteArray before = readFile(run.iniPath);
    Pty pty;
    run.start({"--port", pty.path});
    // Once the link state is reported, startup has read the settings, so the warning count below
    // is final for it.
    QVERIFY2(run.saysEventually("link: silent " + pty.path), qPrintable(run.errors()));
    QCOMPARE(run.errors().count("cannot be read, using the defaults"), 1);
    run.proc.terminate();
    QVERIFY(run.proc.waitForFinished(2000));
    QCOMPARE(run.proc.exitCode(), 0);
    QCOMPARE(readFile(run.iniPath), before); // only read, never written
}

// The forwarded lines and the recorded rows are exactly those of the frames
// fed; SIGTERM ends the run within 2 s with everything on disk and the
// client let go.
void TestHeadless::servesRecordsAndDumpsThenStopsCleanly()
{
    // Port=0 lets the system choose the port, and Interval=0 forwards every frame; "localhost"
    // must turn into the loopback address seen in the server line.
    HeadlessRun run("[Server]\nActiv=true\nIP=localhost\nPort=0\nInterval=0\n");
    Pty pty;
    const QString records = run.dir.filePath("records");
    QVERIFY(QDir().mkdir(records));
    const QString dump = run.dir.filePath("dump.txt");
    run.start({"--port", pty.path, "--record", records, "--record-stem", "anlage", "--dump", dump});

    QRegularExpression serverLine("Server: 127\\.0\\.0\\.1:(\\d+)");
    // With Port=0 the only way to learn the port is the program's own "Server:" line on standard
    // error.
    QVERIFY2(QTest::qWaitFor([&] { return serverLine.match(run.errors()).hasMatch(); }, 5000), qPrintable(run.errors()));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(serverLine.match(run.errors()).captured(1).toUInt()));
    QVERIFY(client.waitForConnected(5000));
    QVERIFY2(run.saysEventually("link: silent " + pty.path), qPrintable(run.errors()));
    QTest::qWait(200); // the server takes the client in its own time

    QByteArray expectedLines;
    QByteArray frames;
    // Frames carry tsa 20 to 39, so each forwarded line differs and a lost, repeated or reordered
    // frame breaks the equality below.
    for (int i = 0; i < 20; ++i) {
        frames += dataFrame(sampleMeasurement(20.0 + i));
        expectedLines += forwardLineBytes(sampleMeasurement(20.0 + i));
    }
    pty.write(frames);
    QByteArray received;
    QVERIFY(QTest::qWaitFor([&] {
        received += client.readAll();
        return received.size() >= expectedLines.size();
    }, 5000));
    QCOMPARE(received, expectedLines);
    QVERIFY(run.saysEventually("link: receiving " + pty.path));

    // The first frame gave a display step and so a row; the rest came within the second.
    const QStringList files = QDir(records).entryList({"anlage_*.CSV"});
    QCOMPARE(files.size(), 1);
    const QByteArray csv = readFile(records + '/' + files.first());
    QVERIFY2(csv.startsWith(csvHeader()), csv.constData());
    const QByteArray row = csv.mid(csvHeader().size());
    QCOMPARE(row.count('\n'), 1);
    // Only the first frame, tsa 20, gives the single row.
    QVERIFY2(row.endsWith(";20;52.3;38.1;-3.5;30.2;4.5;60;12;3456;Ok;\n"), row.constData());
    // The file name carries the date of the row's leading timestamp, read in Qt::TextDate form up
    // to the first ';'.
    QCOMPARE(files.first(), QStringLiteral("anlage_%1.CSV").arg(QDateTime::fromString(
                                QString::fromLatin1(row.left(row.indexOf(';'))), Qt::TextDate).date().toString("yyyy-MM-dd")));

    QElapsedTimer stopping;
    stopping.start();
    run.proc.terminate();
    QVERIFY(run.proc.waitForFinished(2000));
    // Stopping must take under 2 s, measured from the signal, not just finish within the wait.
    QVERIFY(stopping.elapsed() < 2000);
    QCOMPARE(run.proc.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.proc.exitCode(), 0);
    // The client is either already disconnected or sees the disconnect within 2 s.
    QVERIFY(client.state() == QAbstractSocket::UnconnectedState || client.waitForDisconnected(2000));

    // The dump is complete: a record for each of the 20 frames, each whole.
    const QByteArray dumped = readFile(dump);
    QCOMPARE(dumped.count("Sync1 ("), 20);
    // Each dumped record holds 8 CRLF line ends, so 160 in all.
    QCOMPARE(dumped.count("\r\n"), 20 * 8);
    QVERIFY(dumped.endsWith(" \r\n"));
    // Stopping leaves the CSV exactly as it was read while running.
    QCOMPARE(readFile(records + '/' + files.first()), csv);
}

void TestHeadless::linkStatesInOrder()
{
    // Created before the inner block so it outlives `absent`, which is killed when the block ends.
    HeadlessRun run("");
    const QString missing = run.dir.filePath("no-adapter");
    {
        // A port that is not there: no-port once, then quiet retries.
        HeadlessRun absent("");
        absent.start({"--port", missing});
        QVERIFY2(absent.saysEventually("link: no-port " + missing), qPrintable(absent.errors()));
    }
    auto pty = std::make_unique<Pty>();
    run.start({"--port", pty->path});
    QVERIFY(run.saysEventually("link: silent " + pty->path));
    pty->write(dataFrame(sampleMeasurement(30.0)));
    QVERIFY(run.saysEventually("link: receiving " + pty->path));
    const QString path = pty->path;
    // Destroying the Pty removes the device the program has open.
    pty.reset(); // the adapter goes away
    QVERIFY2(run.saysEventually("link: no-port " + path), qPrintable(run.errors()));
    // Exactly three lines in this order: no state repeated and nothing else written to standard
    // error.
    QCOMPARE(run.errors().split('\n', Qt::SkipEmptyParts),
             QStringList({"link: silent " + path, "link: receiving " + path, "link: no-port " + path}));
}

// The core and the headless runner link no GUI library: the headless program
// is built from them alone, and "taralbus --headless" runs it in its place.
void TestHeadless::coreNeedsNoGuiLibraries()
{
    HeadlessRun run("");
    run.start({"--port", run.dir.filePath("no-adapter")});
    QVERIFY(run.saysEventually("link: no-port " + run.dir.filePath("no-adapter")));
    // The maps file of the running process lists every shared library it has loaded.
    QFile maps(QStringLiteral("/proc/%1/maps").arg(run.proc.processId()));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    QVERIFY(mapped.contains("libQt5Core"));
    QVERIFY2(!mapped.contains("libQt5Gui") && !mapped.contains("libQt5Widgets"), mapped.constData());

    QProcess ldd;
    ldd.start("ldd", {QStringLiteral(HEADLESS_EXE)});
    // Without ldd only the loaded-library check above stands.
    if (!ldd.waitForStarted(5000))
        QSKIP("ldd is not available");
    QVERIFY(ldd.waitForFinished(10000));
    const QString libraries = QString::fromLocal8Bit(ldd.readAllStandardOutput());
    QVERIFY2(libraries.contains("libQt5Core"), qPrintable(libraries));
    QVERIFY2(libraries.contains("libQt5SerialPort"), qPrintable(libraries));
    for (const char *gui : {"libQt5Gui", "libQt5Widgets", "libqcustomplot", "libQt5PrintSupport"})
        QVERIFY2(!libraries.contains(gui), qPrintable(libraries));
}

// Under systemd (Type=notify): the link state as the status, then ready,
// and stopping on SIGTERM.
void TestHeadless::tellsTheServiceManager()
{
    NotifySocket manager;
    QVERIFY(manager.bound);
    HeadlessRun run("");
    // NOTIFY_SOCKET is added to the environment the constructor prepared, before start, since the
    // program reads its environment at launch.
    QProcessEnvironment env = run.proc.processEnvironment();
    env.insert("NOTIFY_SOCKET", manager.path);
    run.proc.setProcessEnvironment(env);
    Pty pty;
    run.start({"--port", pty.path});
    QVERIFY2(manager.receives("READY=1"), qPrintable(run.errors()));
    // The status comes before READY=1 and is the first datagram of all.
    QCOMPARE(manager.messages.first(), "STATUS=link: silent " + pty.path.toUtf8());
    pty.write(dataFrame(sampleMeasurement(30.0)));
    QVERIFY(manager.receives("STATUS=link: receiving " + pty.path.toUtf8()));
    run.proc.terminate();
    QVERIFY(manager.receives("STOPPING=1"));
    QVERIFY(run.proc.waitForFinished(2000));
    QCOMPARE(run.proc.exitCode(), 0);
}

// The values reach a real broker as Home Assistant wants them; killed, the
// program leaves "offline" behind as its will; stopped, it says so itself.
void TestHeadless::publishesOverMqtt()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    Subscriber ha;
    // Subscribed before any run, so every availability message of both rounds is counted.
    QVERIFY(ha.connectTo(broker.port(), {"taralbus/taralbus/#", "homeassistant/#"}));
    const QString availability = "taralbus/taralbus/availability";

    for (const int stopSignal : {SIGKILL, SIGTERM}) {
        HeadlessRun run("");
        Pty pty;
        // Counts from earlier rounds are kept, so only messages of this round are looked at.
        const int before = ha.count(availability);
        run.start({"--port", pty.path, "--mqtt", QString("127.0.0.1:%1").arg(broker.port())});
        QVERIFY2(run.saysEventually(QString("mqtt: connected to 127.0.0.1:%1").arg(broker.port())),
                 qPrintable(run.errors()));
        QVERIFY(QTest::qWaitFor([&] { return ha.count(availability) > before && ha.last(availability) == "online"; }, 5000));
        // Waits until the subscriber's configCount reaches 13 before any values are sent.
        QVERIFY(QTest::qWaitFor([&] { return ha.configCount() >= 13; }, 5000));
        pty.write(dataFrame(sampleMeasurement(45.0)));
        QVERIFY(QTest::qWaitFor([&] { return ha.last("taralbus/taralbus/link") == "receiving"; }, 5000));
        QVERIFY(QTest::qWaitFor([&] { return ha.count("taralbus/taralbus/state") > 0; }, 5000));
        const QJsonObject state = QJsonDocument::fromJson(ha.last("taralbus/taralbus/state")).object();
        QCOMPARE(state.value("tsa").toDouble(), 45.0);
        QCOMPARE(state.value("tw").toDouble(), 52.3);
        QCOMPARE(state.value("tam").toDouble(), -3.5);
        QCOMPARE(state.value("energyTotal").toInt(), 3456);
        QCOMPARE(state.value("statusText").toString(), QString("Ok"));
        QCOMPARE(state.value("good").toInt(), 1);

        // A new availability message must arrive after the stop, whichever signal ended the run.
        const int online = ha.count(availability);
        if (stopSignal == SIGKILL)
            run.proc.kill();
        else
            run.proc.terminate();
        QVERIFY(run.proc.waitForFinished(2000));
        QVERIFY(QTest::qWaitFor([&] { return ha.count(availability) > online; }, 5000));
        QCOMPARE(ha.last(availability), QByteArray("offline"));
        // The exit code is checked only after SIGTERM; a run ended by SIGKILL has no exit code of
        // its own.
        if (stopSignal == SIGTERM)
            QCOMPARE(run.proc.exitCode(), 0);
    }
}

void TestHeadless::refusesAnUnfitDeviceId()
{
    // The space in DeviceId must end the run with exit code 1 before any port is used, and the
    // message quotes the offending character.
    HeadlessRun run("[MQTT]\nEnabled=true\nDeviceId=taral bus\n");
    QCOMPARE(run.run({"--port", run.dir.filePath("no-adapter")}), 1);
    QVERIFY2(run.errors().contains("DeviceId \"taral bus\" contains \" \""), qPrintable(run.errors()));
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, with no display needed by the test
// itself.
QTEST_GUILESS_MAIN(TestHeadless)
#include "test_headless.moc"
