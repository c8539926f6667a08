// The MQTT publisher's own logic, without a network: payloads, discovery
// configs, what goes out when, the retry pauses, and the settings.
#include "example_values.h"
#include "net/mqtt_publisher.h"
#include "net/mqtt_settings.h"
#include "net/mqtt_topics.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <time.h>

namespace {

// A client the test drives by hand: it records what the publisher hands it
// and connects or fails when told to.
class FakeClient : public MqttClient
{
    Q_OBJECT
public:
    // One recorded publish call, keeping topic, payload, QoS and retain flag exactly as the
    // publisher passed them, so tests can tell retained connect messages from plain states.
    struct Sent {
        QString topic;
        QByteArray payload;
        int qos;
        bool retain;
    };
    // Every publish accepted while up, in call order; a publish while down returns false and
    // leaves no entry here.
    QVector<Sent> sent;
    QStringList subscriptions;
    // One entry per connectToBroker call, so its size counts connection attempts, including the
    // retries the publisher schedules on its own.
    QVector<MqttConnectOptions> attempts;
    int disconnects = 0;
    // Only accept() sets this; connectToBroker, disconnectFromBroker and fail() all clear it.
    bool up = false;
    // What pendingBytes() reports; tests raise it to make the client look as if it has unwritten
    // bytes, which drives the publisher's hold-back against maxPendingBytes.
    qint64 backlog = 0;

    // Only records the options and stays down: the test decides the outcome later with accept() or
    // fail(), so no network or timing is involved.
    void connectToBroker(const MqttConnectOptions &options) override
    {
        up = false;
        attempts.append(options);
    }
    // Emits disconnected with an empty reason, unlike fail(), which carries one.
    void disconnectFromBroker() override
    {
        ++disconnects;
        up = false;
        emit disconnected(QString());
    }
    // Refuses while down and reports false to the publisher, like a client without a session.
    bool publish(const QString &topic, const QByteArray &payload, int qos, bool retain) override
    {
        if (!up)
            return false;
        sent.append({topic, payload, qos, retain});
        return true;
    }
    bool subscribe(const QString &topic, int) override
    {
        if (!up)
            return false;
        subscriptions.append(topic);
        return true;
    }
    bool isConnected() const override { return up; }
    qint64 pendingBytes() const override { return backlog; }

    // Sets up before emitting, so a publisher slot reacting to connected() can publish and
    // subscribe at once and have it recorded, all inside this call.
    void accept()
    {
        up = true;
        emit connected();
    }
    // Emits disconnected with a reason, which the publisher treats as a refused or lost
    // connection; tests use it to drive retries and problem reports.
    void fail(const QString &reason)
    {
        up = false;
        emit disconnected(reason);
    }
    // Exact topic match, keeping the order of sending.
    QVector<Sent> sentTo(const QString &topic) const
    {
        QVector<Sent> matching;
        for (const Sent &s : sent)
            if (s.topic == topic)
                matching.append(s);
        return matching;
    }
    // Counts discovery configs by the "/config" suffix; one full set is 13, so 26 means two sets
    // went out.
    int configCount() const
    {
        int n = 0;
        for (const Sent &s : sent)
            n += s.topic.endsWith(QStringLiteral("/config"));
        return n;
    }
};

// Fixed wall-clock instant in milliseconds, used both as a step's time and as the rig's clock, so
// a step built with the default is zero milliseconds old until a test moves rig.now.
constexpr qint64 kJuly3 = 1751533507000; // 2025-07-03 09:05:07 UTC

// Builds a step from the shared example measurement, overriding only the collector temperature and
// the wall time; the counters 1234 and 5 reappear in the payload as "good" and "bad".
DisplayStep exampleStep(double tsa = 45.0, qint64 wallMs = kJuly3)
{
    DisplayStep step;
    step.values = exampleMeasurement();
    step.values.tsa = tsa;
    step.wallMs = wallMs;
    step.dataCounters.good = 1234;
    step.dataCounters.bad = 5;
    return step;
}

// Any parse error or a non-object top level yields an empty object, so tests detect bad JSON with
// isEmpty().
QJsonObject parseObject(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return {};
    return doc.object();
}

// The field as written, a number being followed by "," or "}".
bool hasField(const QByteArray &json, const char *key, const QByteArray &text)
{
    // Builds "key":text; demanding a comma or brace after it stops "52.3" from matching inside
    // "52.34" and checks the raw digits, which parsing would hide, for example 45 against 45.0.
    const QByteArray field = '"' + QByteArray(key) + "\":" + text;
    // This only matches compact JSON, with no space after the colon.
    return json.contains(field + ',') || json.contains(field + '}');
}

// One publisher wired to a fresh FakeClient, with a clock the test steers through now.
struct Rig {
    FakeClient *client = new FakeClient;
    MqttPublisher publisher;
    qint64 now = kJuly3;
    // Default settings give device id and topic prefix "taralbus"; the version string becomes
    // sw_version in each discovery device block.
    explicit Rig(const MqttSettings &settings = MqttSettings())
        : publisher(settings, QStringLiteral("1.3.3"), client)
    {
        // The lambda reads now at each call, so changing rig.now later moves the publisher's clock
        // for its next freshness check.
        publisher.setClock([this] { return now; });
    }
};

} // namespace

// QtTest runs each private slot as a test; a slot ending in _data supplies rows to the test of the
// same name, which runs once per row.
class TestMqtt : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    void statePayloadOfExample();
    void stateNumbers_data();
    void stateNumbers();
    void stateTimeCarriesOffset_data();
    void stateTimeCarriesOffset();

    void discoveryTopics();
    void discoveryConfig_data();
    void discoveryConfig();

    void connectSendsRetainedThenStates();
    void configsAgainOnHomeAssistantOnline_data();
    void configsAgainOnHomeAssistantOnline();
    void linkStateIsRetained();

    void backoffSequence();
    void publisherRetriesWithBackoffAndResets();
    void newestStateOnlyWhileDisconnected_data();
    void newestStateOnlyWhileDisconnected();
    void backlogHoldsStatesBack();
    void problemOnlyWhenItChanges();
    void stopPublishesOfflineThenDisconnects();
    void stopWhileDisconnected();

    void deviceIdValidation_data();
    void deviceIdValidation();
    void unfitSettingsRefuseToStart();
    void mqttOption_data();
    void mqttOption();
    void settingsDefaultsAndRoundTrip();
};

// Runs once before all tests, so the expected +02:00 summer and +01:00 winter offsets hold on any
// machine.
void TestMqtt::initTestCase()
{
    // Central European time without relying on the zone database.
    qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    // The C library rereads TZ only here; without tzset local-time conversions may keep the zone
    // read before qputenv.
    tzset();
}

// ---------------------------------------------------------------- state

void TestMqtt::statePayloadOfExample()
{
    const QByteArray json = mqttStatePayload(exampleStep());
    const QJsonObject state = parseObject(json);
    QVERIFY2(!state.isEmpty(), json.constData());

    // Exactly 15 keys, so a new payload field fails here until this count and the checks below
    // grow with it.
    QCOMPARE(state.keys().size(), 15);
    QCOMPARE(state.value("tsa"), QJsonValue(45.0));
    QCOMPARE(state.value("tw"), QJsonValue(52.3));
    QCOMPARE(state.value("tsv"), QJsonValue(38.1));
    QCOMPARE(state.value("tam"), QJsonValue(-3.5));
    QCOMPARE(state.value("tse"), QJsonValue(30.2));
    QCOMPARE(state.value("flow"), QJsonValue(4.5));
    QCOMPARE(state.value("pwm"), QJsonValue(60));
    QCOMPARE(state.value("energyDay"), QJsonValue(12));
    QCOMPARE(state.value("energyTotal"), QJsonValue(3456));
    QCOMPARE(state.value("status"), QJsonValue(0));
    QCOMPARE(state.value("statusText"), QJsonValue(QStringLiteral("Ok")));
    QCOMPARE(state.value("controllerClock"), QJsonValue(QStringLiteral("9:05  3.7.2025")));
    // The instant is 09:05:07 UTC; under the summer rule set in initTestCase it shows as 11:05:07
    // with +02:00, while controllerClock above is a separate text not built from wallMs.
    QCOMPARE(state.value("time"), QJsonValue(QStringLiteral("2025-07-03T11:05:07+02:00")));
    QCOMPARE(state.value("good"), QJsonValue(1234));
    QCOMPARE(state.value("bad"), QJsonValue(5));
    // Numbers, not strings, and with the panel's digits.
    QVERIFY2(hasField(json, "tw", "52.3"), json.constData());
    // The minus sign and the single decimal are kept as written.
    QVERIFY2(hasField(json, "tam", "-3.5"), json.constData());

    // A status with an umlaut goes out as UTF-8.
    DisplayStep hot = exampleStep();
    // A status code whose text has a non-ASCII letter.
    hot.values.status = 34;
    const QByteArray hotJson = mqttStatePayload(hot);
    // The expected bytes are split into two literals because a hex escape swallows following hex
    // digits; "b" and "e" would otherwise join the escape.
    QVERIFY2(hotJson.contains("\"statusText\":\"Speicher \xc3\xbc" "berhitzt\""), hotJson.constData());
    // The numeric code goes out beside the text.
    QCOMPARE(parseObject(hotJson).value("status"), QJsonValue(34));
}

void TestMqtt::stateNumbers_data()
{
    QTest::addColumn<int>("tenths"); // as the data frame carries it
    QTest::addColumn<QByteArray>("text");
    // Rows cover signs, values below one, a whole number that must lose its ".0", and the signed
    // 16-bit extremes.
    QTest::newRow("23.5") << 235 << QByteArray("23.5");
    QTest::newRow("-3.5") << -35 << QByteArray("-3.5");
    QTest::newRow("0.1") << 1 << QByteArray("0.1");
    QTest::newRow("-0.1") << -1 << QByteArray("-0.1");
    // 3 / 10.0 is not exactly 0.3 in binary, yet the text must be the short "0.3", not a long
    // expansion.
    QTest::newRow("0.3") << 3 << QByteArray("0.3");
    QTest::newRow("52.3") << 523 << QByteArray("52.3");
    // 450 gives 45.0, which must appear as "45"; hasField rejects "45.0" because a "." follows
    // instead of "," or "}".
    QTest::newRow("whole") << 450 << QByteArray("45");
    QTest::newRow("zero") << 0 << QByteArray("0");
    // 32767 and -32768 give the widest values the frame can carry, 3276.7 and -3276.8.
    QTest::newRow("largest") << 32767 << QByteArray("3276.7");
    QTest::newRow("smallest") << -32768 << QByteArray("-3276.8");
}

void TestMqtt::stateNumbers()
{
    QFETCH(int, tenths);
    QFETCH(QByteArray, text);
    // The decoder's arithmetic (measurement.cpp), applied to every temperature and the flow.
    const double value = double(tenths) / 10.0;
    DisplayStep step = exampleStep();
    // All five temperatures and the flow get the same value, so one row checks every such field.
    step.values.tsa = step.values.tw = step.values.tsv = step.values.tam = step.values.tse = step.values.flow = value;
    const QByteArray json = mqttStatePayload(step);
    for (const char *key : {"tsa", "tw", "tsv", "tam", "tse", "flow"}) {
        // The raw text and the parsed double must both match, so the formatting must round-trip
        // exactly.
        QVERIFY2(hasField(json, key, text), (QByteArray(key) + ":" + text + " in " + json).constData());
        QCOMPARE(parseObject(json).value(QLatin1String(key)).toDouble(), value);
    }
}

void TestMqtt::stateTimeCarriesOffset_data()
{
    QTest::addColumn<qint64>("wallMs");
    QTest::addColumn<QString>("text");
    QTest::newRow("summer") << kJuly3 << QStringLiteral("2025-07-03T11:05:07+02:00");
    // A winter instant, outside summer time, so the offset is +01:00.
    QTest::newRow("winter") << qint64(1736935200000) << QStringLiteral("2025-01-15T11:00:00+01:00");
    // 999 ms past the second is cut off, not rounded up: the text stays at 11:00:00.
    QTest::newRow("milliseconds dropped") << qint64(1736935200999) << QStringLiteral("2025-01-15T11:00:00+01:00");
}

void TestMqtt::stateTimeCarriesOffset()
{
    QFETCH(qint64, wallMs);
    QFETCH(QString, text);
    // The helper alone and the payload's "time" must agree, so the payload uses this same
    // formatting.
    QCOMPARE(mqttTimeText(wallMs), text);
    QCOMPARE(parseObject(mqttStatePayload(exampleStep(45, wallMs))).value("time").toString(), text);
}

// ------------------------------------------------------------ discovery

void TestMqtt::discoveryTopics()
{
    // A non-default device id and discovery prefix, so topics must be built as
    // prefix/component/deviceId_key/config.
    MqttSettings settings;
    settings.deviceId = QStringLiteral("dach");
    settings.discoveryPrefix = QStringLiteral("ha");
    const QVector<MqttMessage> configs = mqttDiscoveryConfigs(settings, QStringLiteral("1.3.3"));
    QStringList topics;
    for (const MqttMessage &c : configs)
        topics << c.topic;
    // Order is compared too: eleven sensors then two binary sensors, 13 in all, the count
    // configCount checks in other tests.
    const QStringList expected{
        "ha/sensor/dach_tsa/config",          "ha/sensor/dach_tw/config",
        "ha/sensor/dach_tsv/config",          "ha/sensor/dach_tam/config",
        "ha/sensor/dach_tse/config",          "ha/sensor/dach_flow/config",
        "ha/sensor/dach_pwm/config",          "ha/sensor/dach_energy_day/config",
        "ha/sensor/dach_energy_total/config", "ha/sensor/dach_status/config",
        "ha/sensor/dach_error_code/config",   "ha/binary_sensor/dach_problem/config",
        "ha/binary_sensor/dach_bus/config",
    };
    QCOMPARE(topics, expected);

    // One device for all of them.
    const QJsonObject device = parseObject(configs.first().payload).value("device").toObject();
    // The identifier is the device id itself.
    QCOMPARE(device.value("identifiers").toArray(), QJsonArray{"dach"});
    QCOMPARE(device.value("name").toString(), QStringLiteral("Solarregler"));
    QCOMPARE(device.value("model").toString(), QStringLiteral("Taral-Bus"));
    QCOMPARE(device.value("sw_version").toString(), QStringLiteral("1.3.3"));
    for (const MqttMessage &c : configs)
        QCOMPARE(parseObject(c.payload).value("device").toObject(), device);
}

void TestMqtt::discoveryConfig_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("stateTopic");
    QTest::addColumn<QString>("valueTemplate");
    QTest::addColumn<QString>("deviceClass");
    QTest::addColumn<QString>("unit");
    QTest::addColumn<QString>("stateClass");
    QTest::addColumn<bool>("expires");
    QTest::addColumn<bool>("diagnostic");

    // With default settings both prefix and device id are "taralbus", giving taralbus/taralbus/...
    // for state and link.
    const QString state = QStringLiteral("taralbus/taralbus/state");
    const QString link = QStringLiteral("taralbus/taralbus/link");
    const QString temp = QStringLiteral("temperature"), celsius = QStringLiteral("°C");
    const QString measurement = QStringLiteral("measurement");
    // The five temperatures share device class, unit and state class; only key, name and template
    // differ.
    QTest::newRow("tsa") << "tsa" << "Kollektor" << state << "{{ value_json.tsa }}" << temp << celsius << measurement
                         << true << false;
    QTest::newRow("tw") << "tw" << "Speicher" << state << "{{ value_json.tw }}" << temp << celsius << measurement
                        << true << false;
    QTest::newRow("tsv") << "tsv" << "Vorlauf" << state << "{{ value_json.tsv }}" << temp << celsius << measurement
                         << true << false;
    QTest::newRow("tam") << "tam" << "Außen" << state << "{{ value_json.tam }}" << temp << celsius << measurement
                         << true << false;
    QTest::newRow("tse") << "tse" << "Rücklauf" << state << "{{ value_json.tse }}" << temp << celsius << measurement
                         << true << false;
    QTest::newRow("flow") << "flow" << "Durchfluss" << state << "{{ value_json.flow }}" << "volume_flow_rate"
                          << "L/min" << measurement << true << false;
    // An empty expected string means the field is absent: toString() on a missing key yields an
    // empty QString, so this test cannot tell absent from empty.
    QTest::newRow("pwm") << "pwm" << "Pumpe" << state << "{{ value_json.pwm }}" << "" << "%" << measurement << true
                         << false;
    // Energy counters are total_increasing; the template uses the payload's camelCase key while
    // unique_id uses the snake_case key.
    QTest::newRow("energy_day") << "energy_day" << "Ertrag heute" << state << "{{ value_json.energyDay }}"
                                << "energy" << "kWh" << "total_increasing" << true << false;
    QTest::newRow("energy_total") << "energy_total" << "Ertrag gesamt" << state << "{{ value_json.energyTotal }}"
                                  << "energy" << "kWh" << "total_increasing" << true << false;
    QTest::newRow("status") << "status" << "Status" << state << "{{ value_json.statusText }}" << "" << "" << ""
                            << true << false;
    // The raw numeric status, marked diagnostic.
    QTest::newRow("error_code") << "error_code" << "Fehlercode" << state << "{{ value_json.status }}" << "" << ""
                                << "" << true << true;
    // ON or OFF is derived from the status inside the template, so the payload needs no extra
    // field.
    QTest::newRow("problem") << "problem" << "Störung" << state
                             << "{{ 'ON' if value_json.status != 0 else 'OFF' }}" << "problem" << "" << "" << true
                             << false;
    // The bus reads the link topic's plain value rather than JSON and has no expiry, since the
    // link state is retained and sent on change, not with every state.
    QTest::newRow("bus") << "bus" << "Bus" << link << "{{ 'ON' if value == 'receiving' else 'OFF' }}"
                         << "connectivity" << "" << "" << false << true;
}

void TestMqtt::discoveryConfig()
{
    QFETCH(QString, key);
    QFETCH(QString, name);
    QFETCH(QString, stateTopic);
    QFETCH(QString, valueTemplate);
    QFETCH(QString, deviceClass);
    QFETCH(QString, unit);
    QFETCH(QString, stateClass);
    QFETCH(bool, expires);
    QFETCH(bool, diagnostic);

    const QVector<MqttMessage> configs = mqttDiscoveryConfigs(MqttSettings(), QStringLiteral("1.3.3"));
    QJsonObject config;
    QString topic;
    for (const MqttMessage &c : configs) {
        // Matching on "/taralbus_" plus key plus "/config" keeps a row from picking up a different
        // entity whose key only shares a prefix; the last match wins.
        if (c.topic.endsWith(QStringLiteral("/taralbus_") + key + QStringLiteral("/config"))) {
            config = parseObject(c.payload);
            topic = c.topic;
        }
    }
    // A missing config fails with the key as the message.
    QVERIFY2(!config.isEmpty(), qPrintable(key));

    QCOMPARE(config.value("name").toString(), name);
    QCOMPARE(config.value("unique_id").toString(), QStringLiteral("taralbus_") + key);
    QCOMPARE(config.value("state_topic").toString(), stateTopic);
    QCOMPARE(config.value("value_template").toString(), valueTemplate);
    QCOMPARE(config.value("availability_topic").toString(), QStringLiteral("taralbus/taralbus/availability"));
    QCOMPARE(config.value("device_class").toString(), deviceClass);
    QCOMPARE(config.value("unit_of_measurement").toString(), unit);
    QCOMPARE(config.value("state_class").toString(), stateClass);
    // Presence is checked on its own, since value() on a missing key would also compare as
    // undefined.
    QCOMPARE(config.contains("expire_after"), expires);
    if (expires)
        QCOMPARE(config.value("expire_after"), QJsonValue(60));
    QCOMPARE(config.value("entity_category").toString(), diagnostic ? QStringLiteral("diagnostic") : QString());
    // The component comes from the topic path; only binary sensors carry payload_on and
    // payload_off.
    const bool binary = topic.startsWith(QStringLiteral("homeassistant/binary_sensor/"));
    QVERIFY(binary || topic.startsWith(QStringLiteral("homeassistant/sensor/")));
    QCOMPARE(config.value("payload_on").toString(), binary ? QStringLiteral("ON") : QString());
    QCOMPARE(config.value("payload_off").toString(), binary ? QStringLiteral("OFF") : QString());
}

// ---------------------------------------------------- publisher behaviour

void TestMqtt::connectSendsRetainedThenStates()
{
    Rig rig;
    // start() makes exactly one connect attempt synchronously.
    QVERIFY(rig.publisher.start());
    QCOMPARE(rig.client->attempts.size(), 1);
    const MqttConnectOptions &o = rig.client->attempts.first();
    QCOMPARE(o.host, QStringLiteral("127.0.0.1"));
    QCOMPARE(o.port, 1883);
    // Client id is "taralbus-" followed by the device id, as mqttClientId shows in the settings
    // test.
    QCOMPARE(o.clientId, QStringLiteral("taralbus-taralbus"));
    QCOMPARE(o.keepaliveSeconds, 30);
    // Last will: on an unclean drop the broker publishes a retained "offline" on the availability
    // topic that every discovery config names.
    QCOMPARE(o.willTopic, QStringLiteral("taralbus/taralbus/availability"));
    QCOMPARE(o.willPayload, QByteArray("offline"));
    QVERIFY(o.willRetain);

    // All connect handling runs inside accept(), so its results are checkable right away.
    rig.client->accept();
    // The only subscription is the discovery status topic.
    QCOMPARE(rig.client->subscriptions, QStringList{"homeassistant/status"});
    QCOMPARE(rig.client->configCount(), 13);
    const auto availability = rig.client->sentTo(QStringLiteral("taralbus/taralbus/availability"));
    QCOMPARE(availability.size(), 1);
    QCOMPARE(availability.first().payload, QByteArray("online"));
    QVERIFY(availability.first().retain);
    // Every message sent at connect must be retained with QoS 1.
    for (const FakeClient::Sent &s : rig.client->sent)
        QVERIFY2(s.retain && s.qos == 1, qPrintable(s.topic));

    const int before = rig.client->sent.size();
    // One message per step, no batching.
    rig.publisher.publishDisplayStep(exampleStep(45.0));
    rig.publisher.publishDisplayStep(exampleStep(46.5));
    QCOMPARE(rig.client->sent.size(), before + 2);
    const auto states = rig.client->sentTo(QStringLiteral("taralbus/taralbus/state"));
    QCOMPARE(states.size(), 2);
    QCOMPARE(states[0].payload, mqttStatePayload(exampleStep(45.0)));
    QCOMPARE(states[1].payload, mqttStatePayload(exampleStep(46.5)));
    // States go out unretained at QoS 0, unlike the connect messages.
    QVERIFY(!states[0].retain);
    QCOMPARE(states[0].qos, 0);
    // Counts each state actually sent.
    QCOMPARE(rig.publisher.statesPublished(), quint64(2));
}

void TestMqtt::configsAgainOnHomeAssistantOnline_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("configs");
    // Only "online" on the status topic brings a new set of 13 configs; "offline" or another topic
    // sends nothing.
    QTest::newRow("online") << "homeassistant/status" << QByteArray("online") << 13;
    QTest::newRow("offline") << "homeassistant/status" << QByteArray("offline") << 0;
    QTest::newRow("other topic") << "homeassistant/other" << QByteArray("online") << 0;
}

void TestMqtt::configsAgainOnHomeAssistantOnline()
{
    QFETCH(QString, topic);
    QFETCH(QByteArray, payload);
    QFETCH(int, configs);
    Rig rig;
    rig.publisher.start();
    rig.client->accept();
    // Cleared after the connect burst, so the counts below measure only the reaction to the
    // message.
    rig.client->sent.clear();
    emit rig.client->messageReceived(topic, payload);
    QCOMPARE(rig.client->configCount(), configs);
    QCOMPARE(rig.client->sent.size(), configs); // nothing else
}

void TestMqtt::linkStateIsRetained()
{
    Rig rig;
    // Set before the connection exists; the publisher keeps it and sends it once connected.
    rig.publisher.setLinkState(LinkState::Silent); // before the connection: sent on connect
    rig.publisher.start();
    rig.client->accept();
    auto link = rig.client->sentTo(QStringLiteral("taralbus/taralbus/link"));
    QCOMPARE(link.size(), 1);
    QCOMPARE(link[0].payload, QByteArray("silent"));
    QVERIFY(link[0].retain);
    // While connected, a change goes out at once.
    rig.publisher.setLinkState(LinkState::Receiving);
    link = rig.client->sentTo(QStringLiteral("taralbus/taralbus/link"));
    QCOMPARE(link.size(), 2);
    QCOMPARE(link[1].payload, QByteArray("receiving"));

    // Every connect repeats it, for a broker that lost its retained messages.
    rig.client->fail(QStringLiteral("connection lost"));
    rig.client->accept();
    link = rig.client->sentTo(QStringLiteral("taralbus/taralbus/link"));
    QCOMPARE(link.size(), 3);
    QCOMPARE(link[2].payload, QByteArray("receiving"));
    QCOMPARE(rig.client->configCount(), 26);
}

void TestMqtt::backoffSequence()
{
    // Doubles from 1000 ms and caps at 30000: the step after 16000 would be 32000 and is held at
    // 30000.
    MqttBackoff standard;
    QList<int> pauses;
    for (int i = 0; i < 7; ++i)
        pauses << standard.next();
    QCOMPARE(pauses, (QList<int>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
    // reset() returns to the first pause.
    standard.reset();
    QCOMPARE(standard.next(), 1000);
    QCOMPARE(standard.next(), 2000);
}

void TestMqtt::publisherRetriesWithBackoffAndResets()
{
    Rig rig;
    // Same doubling in milliseconds so the test runs fast: 1, 2, 4, 8, 16, then 32 capped to 30.
    rig.publisher.setRetryDelays(1, 30); // the standard sequence in milliseconds
    QList<int> pauses;
    // Records each pause the publisher announces.
    connect(&rig.publisher, &MqttPublisher::reconnectScheduled, this, [&](int ms) { pauses << ms; });
    rig.publisher.start();
    for (int attempt = 1; attempt <= 7; ++attempt) {
        QCOMPARE(rig.client->attempts.size(), attempt);
        // Each failure schedules one retry; qWaitFor runs the event loop until the timer fires the
        // next connectToBroker.
        rig.client->fail(QStringLiteral("Connection refused"));
        // The next attempt follows after the pause.
        QVERIFY(QTest::qWaitFor([&] { return rig.client->attempts.size() == attempt + 1; }, 5000));
    }
    QCOMPARE(pauses, (QList<int>{1, 2, 4, 8, 16, 30, 30}));

    // A connection resets the pause; losing it starts again at the beginning.
    rig.client->accept();
    rig.client->fail(QStringLiteral("connection lost"));
    // Read straight after fail(), so the pause is announced synchronously and already reset to 1
    // by the successful connect.
    QCOMPARE(pauses.last(), 1);
    // Eight attempts from the loop plus this retry make nine.
    QVERIFY(QTest::qWaitFor([&] { return rig.client->attempts.size() == 9; }, 5000));
    rig.client->fail(QStringLiteral("Connection refused"));
    // A second failure with no connection in between continues the doubling.
    QCOMPARE(pauses.last(), 2);
}

void TestMqtt::newestStateOnlyWhileDisconnected_data()
{
    QTest::addColumn<qint64>("ageMs"); // of the newest state when the connection comes
    QTest::addColumn<bool>("sent");
    // The rows sit around the 60000 ms limit: exactly 60000 is still sent, one millisecond more is
    // expired, so the limit is inclusive.
    QTest::newRow("fresh") << qint64(3000) << true;
    QTest::newRow("at expire_after") << qint64(60000) << true;
    QTest::newRow("older than expire_after") << qint64(60001) << false;
}

void TestMqtt::newestStateOnlyWhileDisconnected()
{
    QFETCH(qint64, ageMs);
    QFETCH(bool, sent);
    Rig rig;
    rig.publisher.start();
    // Steps a second apart while the client is down: none goes out, and each newer one replaces
    // the kept one, 99 replacements for 100 steps.
    for (int i = 0; i < 100; ++i)
        rig.publisher.publishDisplayStep(exampleStep(20.0 + i, kJuly3 + i * 1000));
    QVERIFY(rig.client->sent.isEmpty());
    QVERIFY(rig.publisher.hasKeptState());
    QCOMPARE(rig.publisher.statesReplaced(), quint64(99));

    // Age is measured from the newest step's wallMs, 99000 ms after kJuly3, against the rig's
    // clock at connect time.
    rig.now = kJuly3 + 99 * 1000 + ageMs;
    rig.client->accept();
    const auto states = rig.client->sentTo(QStringLiteral("taralbus/taralbus/state"));
    QCOMPARE(states.size(), sent ? 1 : 0);
    if (sent)
        QCOMPARE(states.first().payload, mqttStatePayload(exampleStep(119.0, kJuly3 + 99 * 1000)));
    // Counts a kept state dropped for age.
    QCOMPARE(rig.publisher.statesExpired(), quint64(sent ? 0 : 1));
    // Sent or expired, the kept state is consumed at connect.
    QVERIFY(!rig.publisher.hasKeptState());
}

void TestMqtt::backlogHoldsStatesBack()
{
    Rig rig;
    rig.publisher.start();
    rig.client->accept();
    rig.client->sent.clear();

    // A backlog of exactly maxPendingBytes already holds everything back; the rows below show one
    // byte more still holds and one byte less releases.
    rig.client->backlog = MqttPublisher::maxPendingBytes; // a broker that stopped reading
    for (int i = 0; i < 50; ++i)
        rig.publisher.publishDisplayStep(exampleStep(20.0 + i));
    // A configs request and a link change arrive while held back and must wait too.
    emit rig.client->messageReceived(QStringLiteral("homeassistant/status"), "online");
    rig.publisher.setLinkState(LinkState::Receiving);
    QVERIFY(rig.client->sent.isEmpty());

    // Some bytes leave, but not enough.
    rig.client->backlog = MqttPublisher::maxPendingBytes + 1;
    // published() makes the publisher check the backlog again.
    emit rig.client->published();
    QVERIFY(rig.client->sent.isEmpty());

    // Once below the limit, the deferred work flushes at once: one config set, one link state, and
    // only the newest of the 50 states, 20 + 49 = 69.
    rig.client->backlog = MqttPublisher::maxPendingBytes - 1;
    emit rig.client->published();
    QCOMPARE(rig.client->configCount(), 13);
    QCOMPARE(rig.client->sentTo(QStringLiteral("taralbus/taralbus/link")).size(), 1);
    const auto states = rig.client->sentTo(QStringLiteral("taralbus/taralbus/state"));
    QCOMPARE(states.size(), 1);
    QCOMPARE(states.first().payload, mqttStatePayload(exampleStep(69.0)));
}

void TestMqtt::problemOnlyWhenItChanges()
{
    Rig rig;
    // First and longest pause both 1 ms.
    rig.publisher.setRetryDelays(1, 1);
    QStringList problems;
    connect(&rig.publisher, &MqttPublisher::problem, this, [&](const QString &p) { problems << p; });
    rig.publisher.start();
    // Fails the current attempt and waits for the publisher's retry, so the next failure hits a
    // fresh attempt.
    const auto failAndWait = [&](const QString &reason) {
        const int attempts = rig.client->attempts.size();
        rig.client->fail(reason);
        return QTest::qWaitFor([&] { return rig.client->attempts.size() == attempts + 1; }, 5000);
    };
    QVERIFY(failAndWait(QStringLiteral("cannot connect: Connection refused")));
    QVERIFY(failAndWait(QStringLiteral("cannot connect: Connection refused")));
    QVERIFY(failAndWait(QStringLiteral("refused: not authorised")));
    QVERIFY(failAndWait(QStringLiteral("refused: not authorised")));
    rig.client->accept();
    rig.client->accept(); // a second connected() changes nothing
    // problem fires only on change: each repeated reason is reported once, and success reports an
    // empty string once despite two connected() signals.
    QCOMPARE(problems,
             (QStringList{"cannot connect: Connection refused", "refused: not authorised", QString()}));
    QCOMPARE(rig.publisher.currentProblem(), QString());
}

void TestMqtt::stopPublishesOfflineThenDisconnects()
{
    Rig rig;
    // Records every emission of stopped.
    QSignalSpy stopped(&rig.publisher, &MqttPublisher::stopped);
    rig.publisher.start();
    rig.client->accept();
    rig.client->sent.clear();
    // Connected stop: retained "offline" first, then disconnect, and stopped is emitted before
    // stop() returns.
    rig.publisher.stop();
    QCOMPARE(rig.client->sent.size(), 1);
    QCOMPARE(rig.client->sent[0].topic, QStringLiteral("taralbus/taralbus/availability"));
    QCOMPARE(rig.client->sent[0].payload, QByteArray("offline"));
    QVERIFY(rig.client->sent[0].retain);
    // One disconnect call; the disconnected() it emits brings no reconnect, as the attempt count
    // below shows.
    QCOMPARE(rig.client->disconnects, 1);
    QCOMPARE(stopped.count(), 1);
    QVERIFY(!rig.publisher.isRunning());

    // Stopped means quiet: no state, no reconnect.
    rig.publisher.publishDisplayStep(exampleStep());
    // Gives any pending timer 20 ms to fire; none may.
    QTest::qWait(20);
    QCOMPARE(rig.client->sent.size(), 1);
    QCOMPARE(rig.client->attempts.size(), 1);
}

void TestMqtt::stopWhileDisconnected()
{
    Rig rig;
    // A 10 s pause cannot pass during the test, so stop() must end the wait without another
    // attempt.
    rig.publisher.setRetryDelays(10000, 10000);
    QSignalSpy stopped(&rig.publisher, &MqttPublisher::stopped);
    rig.publisher.start();
    rig.client->fail(QStringLiteral("Connection refused")); // now waiting for the retry
    rig.publisher.stop();
    // wait() counts only emissions during the wait, so this requires stopped to come after stop()
    // returns, unlike the connected case.
    QVERIFY(stopped.wait(5000));
    QVERIFY(rig.client->sent.isEmpty());
    // Never connected, so no disconnect call and no "offline".
    QCOMPARE(rig.client->disconnects, 0);
    QVERIFY(!rig.publisher.isRunning());
}

// ------------------------------------------------------------- settings

void TestMqtt::deviceIdValidation_data()
{
    QTest::addColumn<QString>("deviceId");
    QTest::addColumn<QString>("offending"); // empty: valid
    // Accepted rows show letters, digits, underscore and hyphen.
    QTest::newRow("default") << "taralbus" << "";
    QTest::newRow("all kinds") << "Solar_Dach-2" << "";
    QTest::newRow("digits only") << "42" << "";
    QTest::newRow("space") << "taral bus" << " ";
    // A slash adds a topic level; "+" and "#" are MQTT wildcards.
    QTest::newRow("slash makes a topic level") << "taral/bus" << "/";
    QTest::newRow("plus wildcard") << "taral+" << "+";
    QTest::newRow("hash wildcard") << "#" << "#";
    QTest::newRow("dot") << "taral.bus" << ".";
    // A letter outside ASCII is still refused.
    QTest::newRow("umlaut") << "Dachfläche" << "ä";
    QTest::newRow("empty") << "" << "empty";
}

void TestMqtt::deviceIdValidation()
{
    QFETCH(QString, deviceId);
    QFETCH(QString, offending);
    // An empty message means valid.
    const QString message = validateMqttDeviceId(deviceId);
    if (offending.isEmpty()) {
        QCOMPARE(message, QString());
        return;
    }
    // The message names the INI key and the allowed set, and either says the id is empty or quotes
    // the offending character.
    QVERIFY2(message.contains(QStringLiteral("DeviceId")), qPrintable(message));
    QVERIFY2(message.contains(QStringLiteral("a-z, A-Z, 0-9")), qPrintable(message));
    if (offending == QLatin1String("empty"))
        QVERIFY2(message.contains(QStringLiteral("empty")), qPrintable(message));
    else
        QVERIFY2(message.contains(QLatin1Char('"') + offending + QLatin1Char('"')), qPrintable(message));
}

void TestMqtt::unfitSettingsRefuseToStart()
{
    MqttSettings settings;
    // A space is refused by validateMqttDeviceId.
    settings.deviceId = QStringLiteral("taral bus");
    Rig rig(settings);
    QSignalSpy problems(&rig.publisher, &MqttPublisher::problem);
    // Refused before any connect attempt, with exactly the validator's message reported once.
    QVERIFY(!rig.publisher.start());
    QVERIFY(!rig.publisher.isRunning());
    QVERIFY(rig.client->attempts.isEmpty());
    QCOMPARE(problems.count(), 1);
    QCOMPARE(problems.first().first().toString(), validateMqttDeviceId(settings.deviceId));
}

void TestMqtt::mqttOption_data()
{
    QTest::addColumn<QString>("argument");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port"); // the stored 1999 stays when none is given

    // Without a port the stored one stays.
    QTest::newRow("name") << "broker.local" << true << "broker.local" << 1999;
    QTest::newRow("name and port") << "broker.local:1884" << true << "broker.local" << 1884;
    QTest::newRow("IPv4 and port") << "192.0.2.7:8883" << true << "192.0.2.7" << 8883;
    // Brackets let an IPv6 address take a port.
    QTest::newRow("IPv6 in brackets with port") << "[::1]:1883" << true << "::1" << 1883;
    QTest::newRow("IPv6 in brackets") << "[fd00::17]" << true << "fd00::17" << 1999;
    // A bare address with several colons is taken whole as the host, with no port split off.
    QTest::newRow("bare IPv6") << "::1" << true << "::1" << 1999;
    QTest::newRow("highest port") << "h:65535" << true << "h" << 65535;
    QTest::newRow("empty") << "" << false << "" << 0;
    QTest::newRow("port only") << ":1883" << false << "" << 0;
    QTest::newRow("empty port") << "broker:" << false << "" << 0;
    QTest::newRow("port 0") << "broker:0" << false << "" << 0;
    QTest::newRow("port too high") << "broker:65536" << false << "" << 0;
    QTest::newRow("port not a number") << "broker:mqtt" << false << "" << 0;
    // The port must be plain digits; a sign is refused.
    QTest::newRow("signed port") << "broker:+1883" << false << "" << 0;
    QTest::newRow("unclosed bracket") << "[::1:1883" << false << "" << 0;
    QTest::newRow("junk after bracket") << "[::1]1883" << false << "" << 0;
    QTest::newRow("empty brackets") << "[]:1883" << false << "" << 0;
    // Brackets are accepted only around an IPv6 address.
    QTest::newRow("name in brackets") << "[broker]:1883" << false << "" << 0;
    QTest::newRow("IPv6 without brackets and port") << "fd00::17:zz" << false << "" << 0;
    QTest::newRow("space in name") << "my broker" << false << "" << 0;
}

void TestMqtt::mqttOption()
{
    QFETCH(QString, argument);
    QFETCH(bool, valid);
    QFETCH(QString, host);
    QFETCH(int, port);

    MqttSettings settings;
    // 1999 differs from the default 1883, so a kept port is distinguishable.
    settings.port = 1999;
    // Snapshot to prove a failed option leaves host and port untouched.
    const MqttSettings before = settings;
    QString error;
    QCOMPARE(applyMqttHostOption(settings, argument, &error), valid);
    if (valid) {
        // Success also enables MQTT; failure leaves it off.
        QVERIFY(settings.enabled);
        QCOMPARE(settings.host, host);
        QCOMPARE(settings.port, port);
        QCOMPARE(error, QString());
    } else {
        QVERIFY(!settings.enabled);
        QCOMPARE(settings.host, before.host);
        QCOMPARE(settings.port, before.port);
        // Each error starts with the option name.
        QVERIFY2(error.startsWith(QStringLiteral("--mqtt ")), qPrintable(error));
    }
}

void TestMqtt::settingsDefaultsAndRoundTrip()
{
    // The directory and the INI file inside are removed when it goes out of scope.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("taralbus.ini"));
    {
        QSettings empty(path, QSettings::IniFormat);
        // A file that does not exist yet reads as all defaults.
        const MqttSettings d = readMqttSettings(empty);
        QCOMPARE(d.enabled, false);
        QCOMPARE(d.host, QStringLiteral("127.0.0.1"));
        QCOMPARE(d.port, 1883);
        QCOMPARE(d.user, QString());
        QCOMPARE(d.password, QString());
        QCOMPARE(d.deviceId, QStringLiteral("taralbus"));
        QCOMPARE(mqttClientId(d), QStringLiteral("taralbus-taralbus"));
        QCOMPARE(d.topicPrefix, QStringLiteral("taralbus"));
        QCOMPARE(d.discoveryPrefix, QStringLiteral("homeassistant"));
        QCOMPARE(d.tls, false);
        QCOMPARE(d.caFile, QString());
        QCOMPARE(d.keepalive, 30);
        // The defaults pass the settings check.
        QCOMPARE(mqttSettingsProblem(d), QString());
    }
    MqttSettings s;
    s.enabled = true;
    s.host = QStringLiteral("broker.local");
    s.port = 8883;
    s.user = QStringLiteral("solar");
    // Semicolon, equals, space and hash are special in INI syntax, so writing must protect them
    // for the read-back to match.
    s.password = QStringLiteral("p;a=s s#");
    s.deviceId = QStringLiteral("dach");
    s.topicPrefix = QStringLiteral("haus/solar");
    s.discoveryPrefix = QStringLiteral("ha");
    s.tls = true;
    s.caFile = QStringLiteral("/etc/ssl/ca.pem");
    s.keepalive = 10;
    {
        QSettings out(path, QSettings::IniFormat);
        // Leaving this scope destroys the QSettings, which writes pending changes to disk before
        // the raw read below.
        writeMqttSettings(out, s);
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray ini = file.readAll();
    // Keys live in an [MQTT] section with CamelCase names.
    QVERIFY2(ini.contains("[MQTT]"), ini.constData());
    QVERIFY2(ini.contains("DeviceId=dach"), ini.constData());
    QVERIFY2(ini.contains("Keepalive=10"), ini.constData());

    QSettings in(path, QSettings::IniFormat);
    const MqttSettings r = readMqttSettings(in);
    QCOMPARE(r.enabled, s.enabled);
    QCOMPARE(r.host, s.host);
    QCOMPARE(r.port, s.port);
    QCOMPARE(r.user, s.user);
    QCOMPARE(r.password, s.password);
    // The client id follows the device id.
    QCOMPARE(mqttClientId(r), QStringLiteral("taralbus-dach"));
    QCOMPARE(r.deviceId, s.deviceId);
    QCOMPARE(r.topicPrefix, s.topicPrefix);
    QCOMPARE(r.discoveryPrefix, s.discoveryPrefix);
    QCOMPARE(r.tls, s.tls);
    QCOMPARE(r.caFile, s.caFile);
    QCOMPARE(r.keepalive, s.keepalive);
    // The state topic is topicPrefix/deviceId/state, with a multi-level prefix kept whole.
    QCOMPARE(mqttTopics(r).state, QStringLiteral("haus/solar/dach/state"));
}

// A QCoreApplication without GUI still runs the event loop that timers, qWaitFor and
// QSignalSpy::wait rely on.
QTEST_GUILESS_MAIN(TestMqtt)
#include "test_mqtt.moc"
