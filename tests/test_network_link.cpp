// The link to the bus over TCP, as a network serial server offers it: against
// a plain server of the test and against a real ser2net serving a
// pseudo-terminal. The link states and the retry are those of a serial port;
// nothing is ever sent to the server.

#include "app/headless.h"
#include "test_support.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

// A loopback port nobody listens on right now.
quint16 freeLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QString networkName(quint16 port)
{
    return QStringLiteral("tcp://127.0.0.1:%1").arg(port);
}

// The headless monitor in this process, on a clock the test steps, with the
// link states it went through.
struct Monitor {
    explicit Monitor(const QString &port, const QString &noIni)
        : monitor(HeadlessOptions{port, noIni, {}, QStringLiteral("taralbus"), {}, {}, {}}, clock)
    {
        QObject::connect(&monitor.core, &ReceptionCore::linkStateChanged,
                         [this](LinkState state) { states << state; });
    }
    LinkState state() const { return monitor.core.linkState(); }
    bool reaches(LinkState wanted, int timeoutMs = 10000)
    {
        return QTest::qWaitFor([&] { return state() == wanted; }, timeoutMs);
    }
    // The retry, fired now instead of in 3 s, for as long as connecting fails.
    bool retriesUntil(LinkState wanted, int timeoutMs = 15000)
    {
        QTimer &retry = monitor.core.link.retryTimer;
        return QTest::qWaitFor([&] {
            if (retry.isActive())
                QMetaObject::invokeMethod(&retry, "timeout");
            return state() == wanted;
        }, timeoutMs);
    }
    quint64 goodDataFrames() const { return monitor.core.synchronizer.counters(FrameKind::SyncFC3E).good; }

    TestClock clock;
    HeadlessMonitor monitor;
    QList<LinkState> states;
};

// ser2net lives in sbin, which not every PATH names.
QString ser2netProgram()
{
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("ser2net"));
    return onPath.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("ser2net"), {"/usr/sbin", "/usr/local/sbin"})
                            : onPath;
}

// ser2net serving a pseudo-terminal on a loopback port, with a configuration
// of its own; killed when the test ends, passed or not.
class Ser2net
{
public:
    Ser2net(const QString &device, quint16 port) : device(device), port(port) {}
    ~Ser2net() { stop(); }

    bool start()
    {
        const QString config = dir.filePath(QStringLiteral("ser2net.yaml"));
        QFile f(config);
        if (!f.open(QIODevice::WriteOnly))
            return false;
        f.write(QStringLiteral("connection: &bus\n"
                               "  accepter: tcp,127.0.0.1,%1\n"
                               "  connector: serialdev,%2,9600n81,local\n")
                    .arg(port)
                    .arg(device)
                    .toUtf8());
        f.close();
        proc.setProcessChannelMode(QProcess::MergedChannels);
        // -n: stay in the foreground; -u: no lock files outside the test's folder.
        proc.start(ser2netProgram(), {"-n", "-u", "-P", dir.filePath(QStringLiteral("ser2net.pid")), "-c", config});
        return proc.waitForStarted(10000);
    }
    void stop()
    {
        if (proc.state() == QProcess::NotRunning)
            return;
        proc.kill();
        proc.waitForFinished(5000);
    }
    QByteArray output() { return proc.readAll(); }

private:
    QTemporaryDir dir;
    QString device;
    quint16 port;
    QProcess proc;
};

QByteArray exampleDataFrame(double tsa)
{
    return dataFrame(sampleMeasurement(tsa));
}

// Writes a data frame to the pseudo-terminal every 250 ms until the monitor
// has counted `good` of them: ser2net opens the device only once a client is
// connected, and what was written before may be dropped then.
bool feedUntil(const Pty &pty, Monitor &m, quint64 good)
{
    QElapsedTimer sinceWrite;
    return QTest::qWaitFor([&] {
        if (m.goodDataFrames() >= good)
            return true;
        if (!sinceWrite.isValid() || sinceWrite.elapsed() >= 250) {
            pty.write(exampleDataFrame(30.0));
            sinceWrite.start();
        }
        return false;
    }, 15000);
}

} // namespace

class TestNetworkLink : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { Q_INIT_RESOURCE(resources); }
    void parsesNetworkNames_data();
    void parsesNetworkNames();
    void unusableNameIsNotRetried_data();
    void unusableNameIsNotRetried();
    void plainServer();
    void ser2netOnAPseudoTerminal();
    void windowListsTheStoredNetworkLink();
};

void TestNetworkLink::parsesNetworkNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::newRow("address") << "tcp://127.0.0.1:2000" << "127.0.0.1" << 2000;
    QTest::newRow("host name") << "tcp://bus-adapter.local:1" << "bus-adapter.local" << 1;
    QTest::newRow("IPv6") << "tcp://[::1]:65535" << "::1" << 65535;
    QTest::newRow("scheme in capitals") << "TCP://10.1.2.3:4001" << "10.1.2.3" << 4001;
}

void TestNetworkLink::parsesNetworkNames()
{
    QFETCH(QString, name);
    QFETCH(QString, host);
    QFETCH(int, port);
    QVERIFY(SerialLink::isNetworkName(name));
    QString parsedHost, error;
    quint16 parsedPort = 0;
    QVERIFY2(SerialLink::parseNetworkName(name, &parsedHost, &parsedPort, &error), qPrintable(error));
    QCOMPARE(parsedHost, host);
    QCOMPARE(int(parsedPort), port);
}

// A name that can never be connected is said once and not tried again.
void TestNetworkLink::unusableNameIsNotRetried_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("nothing after the scheme") << "tcp://";
    QTest::newRow("no port") << "tcp://127.0.0.1";
    QTest::newRow("port 0") << "tcp://127.0.0.1:0";
    QTest::newRow("port too large") << "tcp://127.0.0.1:65536";
    QTest::newRow("port not a number") << "tcp://127.0.0.1:ser2net";
    QTest::newRow("a path") << "tcp://127.0.0.1:2000/dev/ttyUSB0";
    QTest::newRow("a user") << "tcp://pi@127.0.0.1:2000";
    QTest::newRow("spaces") << "tcp://127.0.0.1 :2000";
}

void TestNetworkLink::unusableNameIsNotRetried()
{
    QFETCH(QString, name);
    TempAppDir dir;
    Monitor m(name, dir.file("none.ini"));
    QSignalSpy unusable(&m.monitor.core.link, &SerialLink::unusableName);
    QString error;
    QVERIFY(m.monitor.start(&error));
    QCOMPARE(unusable.count(), 1);
    const QString message = unusable.first().first().toString();
    QVERIFY2(message.contains(name) && message.contains("tcp://HOST:PORT"), qPrintable(message));
    QCOMPARE(m.state(), LinkState::NoPort);
    QVERIFY(!m.monitor.core.link.retryTimer.isActive());
    QTest::qWait(50);
    QCOMPARE(unusable.count(), 1);
    m.monitor.stop();
}

// no-port while refused (retried), silent once connected, receiving with
// frames, no-port when the server drops the connection, and back.
void TestNetworkLink::plainServer()
{
    TempAppDir dir;
    const quint16 port = freeLoopbackPort();
    Monitor m(networkName(port), dir.file("none.ini"));
    QSignalSpy failed(&m.monitor.core.link, &SerialLink::connectFailed);
    QString error;
    QVERIFY(m.monitor.start(&error));

    // Nobody listens: refused, which is no port, tried again in 3 s.
    QVERIFY(failed.wait(10000));
    QCOMPARE(m.state(), LinkState::NoPort);
    QVERIFY(m.monitor.core.link.retryTimer.isActive());
    QCOMPARE(m.monitor.core.link.retryTimer.interval(), 3000);

    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, port));
    QVERIFY(m.retriesUntil(LinkState::Silent));
    QVERIFY(server.waitForNewConnection(5000) || server.hasPendingConnections());
    std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());
    QVERIFY(peer);
    QVERIFY(!m.monitor.core.link.retryTimer.isActive());

    // A frame split over two writes still makes one good data frame.
    const QByteArray frame = exampleDataFrame(20.0);
    peer->write(frame.left(10));
    peer->flush();
    QTest::qWait(20);
    peer->write(frame.mid(10));
    QVERIFY(m.reaches(LinkState::Receiving));
    QCOMPARE(m.goodDataFrames(), quint64(1));

    // Ten seconds without a good frame: silent, as on a serial port.
    m.clock.advance(LinkMonitor::silenceMs);
    m.monitor.core.monitor.check();
    QCOMPARE(m.state(), LinkState::Silent);

    // The server drops the connection: no port, and the retry finds it again.
    peer->abort();
    peer.reset();
    QVERIFY(m.reaches(LinkState::NoPort));
    QVERIFY(m.monitor.core.link.retryTimer.isActive());
    QVERIFY(m.retriesUntil(LinkState::Silent));
    QVERIFY(server.waitForNewConnection(5000) || server.hasPendingConnections());
    peer.reset(server.nextPendingConnection());
    peer->write(exampleDataFrame(21.0));
    QVERIFY(m.reaches(LinkState::Receiving));
    QCOMPARE(m.goodDataFrames(), quint64(2));

    // Not a byte went the other way.
    QVERIFY(!peer->waitForReadyRead(200));
    QCOMPARE(peer->bytesAvailable(), qint64(0));
    const QList<LinkState> expected{LinkState::Silent, LinkState::Receiving, LinkState::Silent,
                                    LinkState::NoPort, LinkState::Silent, LinkState::Receiving};
    QCOMPARE(m.states, expected);
    m.monitor.stop();
}

void TestNetworkLink::ser2netOnAPseudoTerminal()
{
    QVERIFY2(!ser2netProgram().isEmpty(), "ser2net is not installed (scripts/setup.sh installs it)");
    TempAppDir dir;
    Pty pty;
    const quint16 port = freeLoopbackPort();
    Monitor m(networkName(port), dir.file("none.ini"));
    QString error;
    QVERIFY(m.monitor.start(&error));
    QVERIFY(QTest::qWaitFor([&] { return m.monitor.core.link.retryTimer.isActive(); }, 10000));
    QCOMPARE(m.state(), LinkState::NoPort);

    auto ser2net = std::make_unique<Ser2net>(pty.path, port);
    QVERIFY(ser2net->start());
    QVERIFY2(m.retriesUntil(LinkState::Silent), ser2net->output().constData());
    QVERIFY2(feedUntil(pty, m, 1), ser2net->output().constData());
    QCOMPARE(m.state(), LinkState::Receiving);

    // The network adapter goes away: no port, tried again.
    ser2net->stop();
    QVERIFY(m.reaches(LinkState::NoPort));
    QVERIFY(m.monitor.core.link.retryTimer.isActive());
    ser2net.reset();

    ser2net = std::make_unique<Ser2net>(pty.path, port);
    QVERIFY(ser2net->start());
    QVERIFY2(m.retriesUntil(LinkState::Silent), ser2net->output().constData());
    const quint64 before = m.goodDataFrames();
    QVERIFY2(feedUntil(pty, m, before + 2), ser2net->output().constData());
    QCOMPARE(m.state(), LinkState::Receiving);
    const QList<LinkState> expected{LinkState::Silent, LinkState::Receiving, LinkState::NoPort, LinkState::Silent,
                                    LinkState::Receiving};
    QCOMPARE(m.states, expected);
    m.monitor.stop();
}

// The INI's System/COMPort may name a network link: the window lists it in
// the port box, connects, and shows the light only while connected.
void TestNetworkLink::windowListsTheStoredNetworkLink()
{
    TempAppDir dir;
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    const QString name = networkName(server.serverPort());
    {
        QSettings ini(dir.file(QCoreApplication::applicationName() + ".ini"), QSettings::IniFormat);
        ini.setValue("System/COMPort", name);
    }
    TestClock clock;
    StartOptions options;
    options.clock = &clock;
    MainWindow w(options);
    MainWindowProbe p{w};
    QVERIFY(p.settingsUi().cb_Comport->findText(name) >= 0);
    QCOMPARE(p.settingsUi().cb_Comport->currentText(), name);
    QVERIFY(server.waitForNewConnection(5000) || server.hasPendingConnections());
    std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());
    QTRY_VERIFY(p.ui().cb_ComportOk->isChecked());
    QCOMPARE(p.ui().te_Data->toPlainText(), QString("Port opened"));

    peer->write(dataFrame(sampleMeasurement(44.0)));
    QTRY_COMPARE(p.dataCounters().good, quint64(1));
    QVERIFY(p.ui().te_Data->toPlainText().startsWith("TSA: 44"));

    peer->abort();
    QTRY_VERIFY(!p.ui().cb_ComportOk->isChecked());
    QVERIFY(p.retryTimer().isActive());
}

QTEST_MAIN(TestNetworkLink)
#include "test_network_link.moc"
