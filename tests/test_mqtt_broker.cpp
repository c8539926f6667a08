// The MQTT publisher and its libmosquitto client against a real mosquitto
// broker that each test starts on a free loopback port and stops again.
#include "example_values.h"
#include "mosquitto_broker.h"
#include "mqtt_subscriber.h"
#include "net/mosquitto_client.h"
#include "net/mqtt_publisher.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QtTest>

#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Only enabled and port are set; host and every other field keep their defaults. Tests that need a
// different host, credentials or TLS change the returned copy before building a Monitor.
MqttSettings brokerSettings(quint16 port)
{
    MqttSettings s;
    s.enabled = true;
    s.port = port;
    return s;
}

// A publisher with short pauses and a connect timeout a test can wait for.
struct Monitor {
    // Kept as a raw pointer so tests can set the connect timeout and read socketActivations and
    // pendingBytes. It is declared before publisher, so it is already built when the publisher's
    // constructor receives it.
    MosquittoClient *client = new MosquittoClient;
    MqttPublisher publisher;
    // Every reason the publisher reports, in order. Tests count entries to check that a repeated
    // failure is reported once, and brokerDownAtStartThenUp expects an empty string as the last
    // entry once the connection is up again.
    QStringList problems;
    explicit Monitor(const MqttSettings &settings)
        : publisher(settings, QStringLiteral("1.3.3"), client)
    {
        // brokerDownAtStartThenUp expects the first three scheduled pauses to be 20, 40 and 80 ms,
        // so each retry doubles the previous one starting from the first argument.
        publisher.setRetryDelays(20, 200);
        // Long enough for a real local broker or a TLS handshake; silentBrokerTimesOutAndIsRetried
        // lowers it to 200 ms so that the timeouts come quickly.
        client->setConnectTimeout(3000);
        QObject::connect(&publisher, &MqttPublisher::problem, &publisher,
                         [this](const QString &reason) { problems << reason; });
    }
    // qWaitFor keeps processing events while it polls, so the publisher's socket work goes on.
    // After 20 s it returns false, and the calling QVERIFY fails instead of hanging.
    bool waitConnected() { return QTest::qWaitFor([&] { return publisher.isConnected(); }, 20000); }
};

// Derives every changing value from i so that payloads differ and can be checked exactly. Dividing
// by 10.0 gives one decimal: for i = 2, tsa = (200 + 14) / 10 = 21.4, tam = -37 / 10 = -3.7, flow
// = 0.2, and 2 % 3 == 2 selects status 34. bad uses integer division, so i = 3 also gives 1.
DisplayStep stepWith(int i)
{
    DisplayStep step;
    step.values = exampleMeasurement();
    step.values.tsa = (200 + 7 * i) / 10.0;
    step.values.tam = (-35 - i) / 10.0;
    step.values.flow = i / 10.0;
    step.values.pwm = std::uint8_t(30 + i);
    step.values.energyDay = std::int16_t(i);
    step.values.energyTotal = 3456 + i;
    step.values.status = i % 3 == 2 ? 34 : 0;
    // The wall time differs per call, but tests build the expected payload from the same step
    // object, so the comparison still holds.
    step.wallMs = QDateTime::currentMSecsSinceEpoch();
    step.dataCounters.good = 100 + quint64(i);
    step.dataCounters.bad = quint64(i / 2);
    return step;
}

// The topics that brokerSettings' default prefix and device id lead to, as these tests expect
// them.
const QString kState = QStringLiteral("taralbus/taralbus/state");
const QString kAvailability = QStringLiteral("taralbus/taralbus/availability");
const QString kLink = QStringLiteral("taralbus/taralbus/link");
// Wildcards covering the program's own tree and the discovery tree that the config messages are
// published under.
const QStringList kAllTopics{QStringLiteral("taralbus/#"), QStringLiteral("homeassistant/#")};

// Accepts TCP connections and never reads from them: a broker that hangs.
// With connack it answers CONNECT first (without reading it), so the client
// believes itself connected and starts publishing into the void.
class SilentServer : public QTcpServer
{
public:
    bool connack = false;

    // Listens on a loopback port with a small receive buffer, which the
    // accepted sockets inherit, so that the kernel soon stops taking bytes.
    bool listenSmall()
    {
        // Built by hand because SO_RCVBUF has to be set before listen() for accepted sockets to
        // inherit it. The zeroed address leaves port 0, so the kernel picks a free port, which
        // serverPort() reports after setSocketDescriptor.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int size = 4096;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The checks run in order and stop at the first failure; the descriptor is closed only if
        // socket() gave one, so nothing leaks on a failed bind or listen.
        if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0
            || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        // QTcpServer takes over the listening descriptor and from then on calls incomingConnection
        // for each accepted client.
        return setSocketDescriptor(fd);
    }
    // Accepted descriptors are never wrapped in a QTcpSocket, so nothing reads them and the
    // destructor closes them by hand. silentBrokerTimesOutAndIsRetried counts them to prove that
    // every retry opened a new connection.
    QVector<qintptr> sockets;
    ~SilentServer() override
    {
        for (qintptr fd : sockets)
            ::close(int(fd));
    }

protected:
    void incomingConnection(qintptr fd) override
    {
        sockets.append(fd);
        if (connack) {
            const char accepted[] = {0x20, 0x02, 0x00, 0x00};
            // Written straight to the descriptor without waiting for the client's data; a short
            // write only warns, and the test then fails because it never connects.
            if (::write(int(fd), accepted, sizeof accepted) != sizeof accepted)
                qWarning("CONNACK not written");
        }
    }
};

} // namespace

class TestMqttBroker : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void configsAndStatesReachASubscriber();
    void homeAssistantOnlineBringsConfigsAgain();
    void brokerDownAtStartThenUp();
    void brokerRestartBringsOnlineAndConfigsAgain();
    void cleanStopPublishesOffline();
    void willSaysOfflineWhenTheProgramIsKilled();
    void password_data();
    void password();
    void tls_data();
    void tls();
    void unknownHostIsReportedAndRetried();
    void silentBrokerTimesOutAndIsRetried_data();
    void silentBrokerTimesOutAndIsRetried();
    void brokerThatNeverReadsDoesNotStallTheCaller();
};

void TestMqttBroker::initTestCase()
{
    // Fails the whole run at once, because every test below starts a real mosquitto process.
    if (MosquittoBroker::program(QStringLiteral("mosquitto")).isEmpty())
        QFAIL("mosquitto is not installed (scripts/setup.sh installs it)");
}

void TestMqttBroker::configsAndStatesReachASubscriber()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    Monitor monitor(brokerSettings(broker.port()));
    // Set before start so that the first link message the broker retains is already "receiving".
    monitor.publisher.setLinkState(LinkState::Receiving);
    QVERIFY(monitor.publisher.start());
    QVERIFY(monitor.waitConnected());

    // Subscribing afterwards: what arrives now was retained by the broker.
    Subscriber sub;
    QVERIFY(sub.connectTo(broker.port(), kAllTopics));
    // Waits for at least 13 and then compares for exactly 13, so an extra or repeated config makes
    // the test fail rather than pass early.
    QVERIFY(QTest::qWaitFor([&] { return sub.configCount() >= 13; }, 20000));
    QCOMPARE(sub.configCount(), 13);
    // Exactly one message, because a late subscriber receives only the retained value.
    QCOMPARE(sub.on(kAvailability).size(), 1);
    QCOMPARE(sub.last(kAvailability), QByteArray("online"));
    QCOMPARE(sub.last(kLink), QByteArray("receiving"));
    for (const Received &m : sub.messages) {
        if (!m.topic.endsWith(QStringLiteral("/config")))
            continue;
        QJsonParseError error;
        const QJsonObject config = QJsonDocument::fromJson(m.payload, &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(m.topic));
        for (const char *field : {"name", "unique_id", "state_topic", "value_template", "availability_topic", "device"})
            QVERIFY2(config.contains(QLatin1String(field)), qPrintable(m.topic + QLatin1Char(' ') + field));
        QCOMPARE(config.value("availability_topic").toString(), kAvailability);
        QCOMPARE(config.value("device").toObject().value("sw_version").toString(), QStringLiteral("1.3.3"));
        // The component segment is taken from the topic itself, so this checks the prefix, the
        // suffix and that the last-but-one segment equals the config's unique_id.
        QCOMPARE(m.topic, QStringLiteral("homeassistant/%1/%2/config")
                              .arg(m.topic.section(QLatin1Char('/'), 1, 1), config.value("unique_id").toString()));
    }

    // A known sequence of states arrives in order with exactly these payloads.
    QVector<QByteArray> expected;
    // Published back to back with no waiting between steps, so this also checks that the publisher
    // keeps the order and drops nothing while the broker is fast enough.
    for (int i = 0; i < 20; ++i) {
        const DisplayStep step = stepWith(i);
        expected.append(mqttStatePayload(step));
        monitor.publisher.publishDisplayStep(step);
    }
    QVERIFY(QTest::qWaitFor([&] { return sub.count(kState) >= 20; }, 20000));
    QVector<QByteArray> received;
    for (const Received &m : sub.on(kState))
        received.append(m.payload);
    QCOMPARE(received, expected);
    // Index 2 is stepWith(2), whose traced values 21.4, -3.7 and 0.2 must survive JSON formatting
    // unchanged.
    const QJsonObject third = QJsonDocument::fromJson(received[2]).object();
    QCOMPARE(third.value("tsa").toDouble(), 21.4);
    QCOMPARE(third.value("tam").toDouble(), -3.7);
    QCOMPARE(third.value("flow").toDouble(), 0.2);
    QCOMPARE(third.value("statusText").toString(), QStringLiteral("Speicher überhitzt"));

    monitor.publisher.setLinkState(LinkState::Silent);
    // A link-state change after start is published on its own, without a new display step.
    QVERIFY(QTest::qWaitFor([&] { return sub.last(kLink) == "silent"; }, 20000));

    // The sockets were waited on, not spun on: a busy write notifier would
    // have fired many thousands of times by now.
    QVERIFY2(monitor.client->socketActivations() < 500,
             qPrintable(QString::number(monitor.client->socketActivations())));
}

void TestMqttBroker::homeAssistantOnlineBringsConfigsAgain()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    Monitor monitor(brokerSettings(broker.port()));
    QVERIFY(monitor.publisher.start());
    QVERIFY(monitor.waitConnected());
    Subscriber sub;
    QVERIFY(sub.connectTo(broker.port(), kAllTopics));
    // 13 configs are the first full set, delivered as retained messages.
    QVERIFY(QTest::qWaitFor([&] { return sub.configCount() == 13; }, 20000));

    // Home Assistant's start.
    QVERIFY(sub.client.publish(QStringLiteral("homeassistant/status"), "online", 1, false));
    // Each "online" on the status topic makes the publisher send the full set of 13 configs again,
    // so the total grows to 26.
    QVERIFY(QTest::qWaitFor([&] { return sub.configCount() == 26; }, 20000));
    // Its stop brings nothing.
    QVERIFY(sub.client.publish(QStringLiteral("homeassistant/status"), "offline", 1, false));
    QVERIFY(sub.client.publish(QStringLiteral("homeassistant/status"), "online", 1, false));
    QVERIFY(QTest::qWaitFor([&] { return sub.configCount() == 39; }, 20000));
    // The subscriber's wildcard also delivers its own three status messages back to it.
    QCOMPARE(sub.count(QStringLiteral("homeassistant/status")), 3);
    // Still 39 after the offline message was handled: "offline" triggered no configs.
    QCOMPARE(sub.configCount(), 39);
}

void TestMqttBroker::brokerDownAtStartThenUp()
{
    // A free port with nothing listening, so every connect attempt is refused at once.
    const quint16 port = MosquittoBroker::freePort();
    Monitor monitor(brokerSettings(port));
    QList<int> pauses;
    connect(&monitor.publisher, &MqttPublisher::reconnectScheduled, this, [&](int ms) { pauses << ms; });
    QVERIFY(monitor.publisher.start());
    QVERIFY(QTest::qWaitFor([&] { return pauses.size() >= 3; }, 20000));
    QCOMPARE(pauses.mid(0, 3), (QList<int>{20, 40, 80}));
    // The refusal repeats on each retry but is reported only when the reason changes.
    QCOMPARE(monitor.problems.size(), 1); // the same reason each time
    QVERIFY2(monitor.problems.first().contains(QStringLiteral("127.0.0.1:%1").arg(port)),
             qPrintable(monitor.problems.first()));
    QVERIFY2(monitor.problems.first().contains(QStringLiteral("Connection refused")),
             qPrintable(monitor.problems.first()));
    // Kept while down, sent when up.
    monitor.publisher.publishDisplayStep(stepWith(1));
    monitor.publisher.publishDisplayStep(stepWith(2));

    MosquittoBroker broker;
    // Started on the same port the publisher keeps retrying, so its next attempt succeeds.
    QVERIFY(broker.start(port));
    QVERIFY(monitor.waitConnected());
    QCOMPARE(monitor.problems.last(), QString());
    Subscriber sub;
    QVERIFY(sub.connectTo(broker.port(), kAllTopics));
    QVERIFY(QTest::qWaitFor([&] { return sub.configCount() == 13 && sub.count(kAvailability) == 1; }, 20000));
    QCOMPARE(sub.last(kAvailability), QByteArray("online"));
    QCOMPARE(monitor.publisher.statesPublished(), quint64(1));
    QCOMPARE(monitor.publisher.statesReplaced(), quint64(1));
}

void TestMqttBroker::brokerRestartBringsOnlineAndConfigsAgain()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    const quint16 port = broker.port();
    Monitor monitor(brokerSettings(port));
    monitor.publisher.setLinkState(LinkState::Receiving);
    QVERIFY(monitor.publisher.start());
    QVERIFY(monitor.waitConnected());

    // After a restart nothing retained survives, so the subscriber below can only see
    // availability, link and configs if the publisher sends them again after reconnecting.
    broker.stop(); // without persistence it forgets every retained message
    QVERIFY(QTest::qWaitFor([&] { return !monitor.publisher.isConnected(); }, 20000));
    // Waits for the lost connection to be reported before feeding steps, so that they are
    // published while disconnected.
    QVERIFY(QTest::qWaitFor([&] { return !monitor.problems.isEmpty(); }, 20000));
    for (int i = 0; i < 5; ++i)
        monitor.publisher.publishDisplayStep(stepWith(i)); // the bus goes on meanwhile: returns at once

    QVERIFY(broker.start(port));
    QVERIFY(monitor.waitConnected());
    Subscriber sub;
    QVERIFY(sub.connectTo(port, kAllTopics));
    // Waiting for both the configs and the link topic ensures that the whole set sent after
    // reconnecting has arrived before it is compared.
    QVERIFY(QTest::qWaitFor([&] { return sub.configCount() == 13 && !sub.last(kLink).isEmpty(); }, 20000));
    QCOMPARE(sub.last(kAvailability), QByteArray("online"));
    QCOMPARE(sub.last(kLink), QByteArray("receiving"));
    QCOMPARE(monitor.problems.last(), QString());

    // And states flow again.
    const DisplayStep seventh = stepWith(7);
    monitor.publisher.publishDisplayStep(seventh);
    QVERIFY(QTest::qWaitFor([&] { return sub.count(kState) == 1; }, 20000));
    QCOMPARE(sub.last(kState), mqttStatePayload(seventh));
}

void TestMqttBroker::cleanStopPublishesOffline()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    Monitor monitor(brokerSettings(broker.port()));
    QVERIFY(monitor.publisher.start());
    QVERIFY(monitor.waitConnected());
    Subscriber sub;
    QVERIFY(sub.connectTo(broker.port(), {kAvailability}));
    QVERIFY(QTest::qWaitFor([&] { return sub.last(kAvailability) == "online"; }, 20000));

    QSignalSpy stopped(&monitor.publisher, &MqttPublisher::stopped);
    monitor.publisher.stop();
    // stop() may emit stopped before returning, so the count is checked first and the spy waits
    // only if it has not fired yet.
    QVERIFY(stopped.count() == 1 || stopped.wait(20000));
    QVERIFY(QTest::qWaitFor([&] { return sub.last(kAvailability) == "offline"; }, 20000));
    // Two messages on this subscription: the "online" from the start, then the "offline" from
    // stop().
    QCOMPARE(sub.on(kAvailability).size(), 2);
    // Retained: a newcomer learns it too.
    Subscriber late;
    QVERIFY(late.connectTo(broker.port(), {kAvailability}));
    QCOMPARE(late.last(kAvailability), QByteArray("offline"));
}

void TestMqttBroker::willSaysOfflineWhenTheProgramIsKilled()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    Subscriber sub;
    QVERIFY(sub.connectTo(broker.port(), {kAvailability}));

    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The child is a separate program that connects with the given port and arguments and reports
    // "connected" on stdout.
    child.start(QStringLiteral(MQTT_CHILD), {QString::number(broker.port()), QStringLiteral("taralbus"), "5"});
    // Kills and reaps the child on every exit from this function, including an early return from a
    // failed QVERIFY.
    const auto killChild = qScopeGuard([&] {
        child.kill();
        child.waitForFinished(10000);
    });
    QVERIFY(child.waitForStarted(10000));
    QVERIFY(QTest::qWaitFor([&] { return child.readAllStandardOutput().contains("connected"); }, 20000));
    QVERIFY(QTest::qWaitFor([&] { return sub.last(kAvailability) == "online"; }, 20000));

    // The child cannot send "offline" itself, so the message that arrives must come from the
    // broker, which delivers the will registered when the child connected.
    child.kill(); // SIGKILL: no chance to say goodbye
    QVERIFY(child.waitForFinished(10000));
    QVERIFY(QTest::qWaitFor([&] { return sub.last(kAvailability) == "offline"; }, 20000));
}

void TestMqttBroker::password_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("accepted");
    // The broker knows a single user; the anonymous row shows that a connection without
    // credentials is refused as well.
    QTest::newRow("right password") << "solar" << "Sonne-2025!" << true;
    QTest::newRow("wrong password") << "solar" << "Mond-1999?" << false;
    QTest::newRow("unknown user") << "lunar" << "Sonne-2025!" << false;
    QTest::newRow("anonymous") << "" << "" << false;
}

void TestMqttBroker::password()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, accepted);
    MosquittoBroker broker;
    QVERIFY(broker.addUser(QStringLiteral("solar"), QStringLiteral("Sonne-2025!")));
    QVERIFY(broker.start());
    MqttSettings settings = brokerSettings(broker.port());
    settings.user = user;
    settings.password = password;
    Monitor monitor(settings);
    QSignalSpy retries(&monitor.publisher, &MqttPublisher::reconnectScheduled);
    QVERIFY(monitor.publisher.start());
    if (accepted) {
        QVERIFY(monitor.waitConnected());
        QVERIFY(monitor.problems.isEmpty());
        return;
    }
    // Refused, said why, and tried again.
    QVERIFY(QTest::qWaitFor([&] { return retries.count() >= 2; }, 20000));
    QVERIFY(!monitor.publisher.isConnected());
    QCOMPARE(monitor.problems.size(), 1);
    const QString reason = monitor.problems.first();
    QVERIFY2(reason.contains(QStringLiteral("refused")), qPrintable(reason));
    QVERIFY2(reason.contains(QStringLiteral("not authori")), qPrintable(reason));
    // Skipped for an empty password, because every string contains the empty string.
    if (!password.isEmpty())
        QVERIFY2(!reason.contains(password), qPrintable(reason));
}

void TestMqttBroker::tls_data()
{
    QTest::addColumn<QString>("subjectAltName");
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("trustedCa");
    // The expected verifier text is checked after "certificate not accepted: " in the reported
    // problem.
    QTest::addColumn<QString>("refusal"); // empty: accepted
    QTest::newRow("address in certificate") << "IP:127.0.0.1,DNS:localhost" << "127.0.0.1" << true << "";
    QTest::newRow("name in certificate") << "IP:127.0.0.1,DNS:localhost" << "localhost" << true << "";
    QTest::newRow("address not in certificate") << "DNS:localhost" << "127.0.0.1" << true << "IP address mismatch";
    QTest::newRow("name not in certificate") << "IP:127.0.0.1" << "localhost" << true << "hostname mismatch";
    QTest::newRow("other name in certificate") << "DNS:broker.example" << "localhost" << true
                                               << "hostname mismatch";
    QTest::newRow("untrusted CA") << "IP:127.0.0.1,DNS:localhost" << "127.0.0.1" << false
                                  << "self-signed certificate in certificate chain";
}

void TestMqttBroker::tls()
{
    QFETCH(QString, subjectAltName);
    QFETCH(QString, host);
    QFETCH(bool, trustedCa);
    QFETCH(QString, refusal);
    const bool accepted = refusal.isEmpty();
    MosquittoBroker broker;
    QVERIFY(broker.makeCertificates(subjectAltName));
    QVERIFY(broker.start());
    MqttSettings settings = brokerSettings(broker.port());
    settings.host = host;
    settings.tls = true;
    // The untrusted row verifies against a different CA, so the broker's certificate chain cannot
    // be checked.
    settings.caFile = trustedCa ? broker.caFile() : broker.otherCaFile();
    Monitor monitor(settings);
    QSignalSpy retries(&monitor.publisher, &MqttPublisher::reconnectScheduled);
    QVERIFY(monitor.publisher.start());
    if (accepted) {
        QVERIFY2(monitor.waitConnected(), qPrintable(monitor.problems.join(QLatin1Char('\n'))));
        // Something actually travels over it: the configs and a state leave
        // the client.
        monitor.publisher.publishDisplayStep(stepWith(3));
        // pendingBytes reaching 0 means the configs and the state were fully handed to the
        // encrypted socket.
        QVERIFY(QTest::qWaitFor([&] { return monitor.client->pendingBytes() == 0; }, 20000));
        QVERIFY(monitor.publisher.isConnected());
        QVERIFY(monitor.problems.isEmpty());
        // The handshake was waited for, not spun on.
        QVERIFY2(monitor.client->socketActivations() < 500,
                 qPrintable(QString::number(monitor.client->socketActivations())));
        return;
    }
    QVERIFY(QTest::qWaitFor([&] { return retries.count() >= 2; }, 20000));
    QVERIFY(!monitor.publisher.isConnected());
    QVERIFY2(monitor.problems.size() == 1, qPrintable(monitor.problems.join(QLatin1Char('\n'))));
    QVERIFY2(monitor.problems.first().contains(QStringLiteral("TLS")), qPrintable(monitor.problems.first()));
    QVERIFY2(monitor.problems.first().contains(QStringLiteral("certificate not accepted: ") + refusal),
             qPrintable(monitor.problems.first()));
}

void TestMqttBroker::unknownHostIsReportedAndRetried()
{
    // Port 1883 is never reached, because resolving the host fails first.
    MqttSettings settings = brokerSettings(1883);
    settings.host = QStringLiteral("no..such.host"); // refused by the resolver without asking the network
    Monitor monitor(settings);
    QSignalSpy retries(&monitor.publisher, &MqttPublisher::reconnectScheduled);
    QVERIFY(monitor.publisher.start());
    QVERIFY(QTest::qWaitFor([&] { return retries.count() >= 3; }, 20000));
    QCOMPARE(monitor.problems.size(), 1);
    // The reason names both the failure and the host, so a mistyped setting can be recognised.
    QVERIFY2(monitor.problems.first().contains(QStringLiteral("cannot resolve")), qPrintable(monitor.problems.first()));
    QVERIFY2(monitor.problems.first().contains(settings.host), qPrintable(monitor.problems.first()));
}

void TestMqttBroker::silentBrokerTimesOutAndIsRetried_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("plain") << false;
    QTest::newRow("TLS handshake unanswered") << true;
}

void TestMqttBroker::silentBrokerTimesOutAndIsRetried()
{
    QFETCH(bool, tls);
    SilentServer silent;
    // Port 0 lets the system choose a free port, read back through serverPort().
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    MqttSettings settings = brokerSettings(silent.serverPort());
    settings.tls = tls; // a blocking handshake would hang here for good
    Monitor monitor(settings);
    // With 200 ms per attempt, two retries arrive well within the wait below.
    monitor.client->setConnectTimeout(200);
    QSignalSpy retries(&monitor.publisher, &MqttPublisher::reconnectScheduled);
    QVERIFY(monitor.publisher.start());
    QVERIFY(QTest::qWaitFor([&] { return retries.count() >= 2; }, 20000));
    // At least two accepted sockets show that each retry opened a new connection rather than
    // waiting on the old one.
    QVERIFY(silent.sockets.size() >= 2);
    QCOMPARE(monitor.problems.size(), 1);
    QVERIFY2(monitor.problems.first().contains(QStringLiteral("no answer")), qPrintable(monitor.problems.first()));
}

void TestMqttBroker::brokerThatNeverReadsDoesNotStallTheCaller()
{
    SilentServer silent;
    // The client sees a complete connect and considers itself connected, so the publishes below go
    // into a connection nobody reads.
    silent.connack = true;
    QVERIFY(silent.listenSmall());
    Monitor monitor(brokerSettings(silent.serverPort()));
    QVERIFY(monitor.publisher.start());
    QVERIFY(monitor.waitConnected());

    // States until well past the point where the kernel takes no more and
    // the bound holds them back: without the bound the library's queue would
    // grow by every one.
    const DisplayStep step = stepWith(5);
    // Payload plus topic length, used as the size of one state when checking how far the pending
    // bytes may exceed the bound.
    const qint64 stateSize = mqttStatePayload(step).size() + kState.size();
    qint64 slowest = 0;
    qint64 mostPending = 0;
    int calls = 0;
    QElapsedTimer total;
    total.start();
    // Stops after 1000 replaced states, which can only happen once the bound holds states back, or
    // after 50000 calls as a limit when it never does.
    for (; calls < 50000 && monitor.publisher.statesReplaced() < 1000; ++calls) {
        QElapsedTimer call;
        call.start();
        monitor.publisher.publishDisplayStep(step);
        slowest = qMax(slowest, call.nsecsElapsed());
        mostPending = qMax(mostPending, monitor.client->pendingBytes());
        // Runs at calls 0, 100, 200 and so on, letting the client flush what the kernel still
        // accepts between bursts of steps.
        if (calls % 100 == 0)
            QCoreApplication::processEvents(); // the event loop runs between display steps
    }
    qInfo("%d states in %lld ms, slowest call %.3f ms, at most %lld bytes pending, %llu held back", calls,
          total.elapsed(), slowest / 1e6, mostPending, monitor.publisher.statesReplaced());
    QVERIFY(monitor.publisher.isConnected());
    QVERIFY2(monitor.publisher.statesReplaced() >= 1000, "the bound was never reached");
    // What waits in the client stays below the bound plus one state.
    QVERIFY2(mostPending <= MqttPublisher::maxPendingBytes + stateSize, qPrintable(QString::number(mostPending)));
    // The pending bytes must actually have reached the bound, otherwise the upper limit above
    // proves nothing.
    QVERIFY(mostPending >= MqttPublisher::maxPendingBytes);
    // No call waited for the broker: one that did would never have returned,
    // since this broker never reads. The limit is generous for a loaded
    // machine and a sanitizer build.
    QVERIFY2(slowest < qint64(1000) * 1000 * 1000, qPrintable(QStringLiteral("slowest call %1 ms").arg(slowest / 1e6)));
}

QTEST_GUILESS_MAIN(TestMqttBroker)
#include "test_mqtt_broker.moc"
