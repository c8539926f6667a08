/*
 * Builds every topic name and payload the publisher sends, all derived from the settings. Topics:
 * state, availability and link under TopicPrefix/DeviceId, plus the status topic Home Assistant
 * announces on. Payloads: the compact JSON state of one display step and one retained discovery
 * config per row of the entity table. Each config joins a shared part (name, ids, device block,
 * availability topic and payloads, state topic, template) with the row's optional fields, inserted
 * only when set. A new state entity needs one table row and the matching key in
 * mqttStatePayload().
 */
#include "mqtt_topics.h"

#include "bus/status_text.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

QString basePath(const MqttSettings &mqtt)
{
    // Example with the defaults: "taralbus/taralbus", so the state topic is
    // "taralbus/taralbus/state".
    return mqtt.topicPrefix + QLatin1Char('/') + mqtt.deviceId;
}

// What differs between the entities; the rest of a config is shared.
struct Entity {
    const char *component;
    const char *key;
    const char *name;          // German, as on the panel
    const char *valueTemplate;
    const char *deviceClass;   // nullptr: none
    const char *unit;          // nullptr: none
    const char *stateClass;    // nullptr: none
    bool diagnostic;
    bool fromLink;             // fed by P/link instead of P/state
};

// The value templates read keys of the state JSON, so each key used here must match one written in
// mqttStatePayload(); the "bus" row reads the plain link name instead.
const Entity kEntities[] = {
    {"sensor", "tsa", "Kollektor", "{{ value_json.tsa }}", "temperature", "°C", "measurement", false, false},
    {"sensor", "tw", "Speicher", "{{ value_json.tw }}", "temperature", "°C", "measurement", false, false},
    {"sensor", "tsv", "Vorlauf", "{{ value_json.tsv }}", "temperature", "°C", "measurement", false, false},
    {"sensor", "tam", "Außen", "{{ value_json.tam }}", "temperature", "°C", "measurement", false, false},
    {"sensor", "tse", "Rücklauf", "{{ value_json.tse }}", "temperature", "°C", "measurement", false, false},
    {"sensor", "flow", "Durchfluss", "{{ value_json.flow }}", "volume_flow_rate", "L/min", "measurement", false,
     false},
    {"sensor", "pwm", "Pumpe", "{{ value_json.pwm }}", nullptr, "%", "measurement", false, false},
    // The day counter starts again at midnight: a new cycle to total_increasing.
    {"sensor", "energy_day", "Ertrag heute", "{{ value_json.energyDay }}", "energy", "kWh", "total_increasing",
     false, false},
    {"sensor", "energy_total", "Ertrag gesamt", "{{ value_json.energyTotal }}", "energy", "kWh",
     "total_increasing", false, false},
    {"sensor", "status", "Status", "{{ value_json.statusText }}", nullptr, nullptr, nullptr, false, false},
    {"sensor", "error_code", "Fehlercode", "{{ value_json.status }}", nullptr, nullptr, nullptr, true, false},
    {"binary_sensor", "problem", "Störung", "{{ 'ON' if value_json.status != 0 else 'OFF' }}", "problem", nullptr,
     nullptr, false, false},
    {"binary_sensor", "bus", "Bus", "{{ 'ON' if value == 'receiving' else 'OFF' }}", "connectivity", nullptr,
     nullptr, true, true},
};

// The identifiers hold the DeviceId, so all entities of one DeviceId share one device.
QJsonObject deviceBlock(const MqttSettings &mqtt, const QString &swVersion)
{
    return QJsonObject{
        {QStringLiteral("identifiers"), QJsonArray{mqtt.deviceId}},
        {QStringLiteral("name"), QStringLiteral("Solarregler")},
        {QStringLiteral("model"), QStringLiteral("Taral-Bus")},
        {QStringLiteral("sw_version"), swVersion},
    };
}

} // namespace

MqttTopics mqttTopics(const MqttSettings &mqtt)
{
    const QString base = basePath(mqtt);
    MqttTopics topics;
    topics.state = base + QStringLiteral("/state");
    topics.availability = base + QStringLiteral("/availability");
    topics.link = base + QStringLiteral("/link");
    // This lives under the discovery prefix, not the topic prefix: "homeassistant/status" with the
    // defaults.
    topics.discoveryStatus = mqtt.discoveryPrefix + QStringLiteral("/status");
    return topics;
}

QString mqttTimeText(qint64 wallMs)
{
    // A local QDateTime writes no offset in ISO form; one with a fixed offset does.
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(wallMs);
    // Example: with the local zone at UTC+2 the text ends in "+02:00"; the unconverted local time
    // would carry no offset.
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODate);
}

QByteArray mqttStatePayload(const DisplayStep &step)
{
    const Measurement &m = step.values;
    // The decoded temperatures are tenths divided by 10.0, so each is the
    // double nearest to its one-decimal value, and QJsonDocument writes the
    // shortest text that reads back as the same double: 52.3, not 52.299999.
    const QJsonObject state{
        {QStringLiteral("tsa"), m.tsa},
        {QStringLiteral("tw"), m.tw},
        {QStringLiteral("tsv"), m.tsv},
        {QStringLiteral("tam"), m.tam},
        {QStringLiteral("tse"), m.tse},
        {QStringLiteral("flow"), m.flow},
        {QStringLiteral("pwm"), int(m.pwm)},
        {QStringLiteral("energyDay"), int(m.energyDay)},
        {QStringLiteral("energyTotal"), qint64(m.energyTotal)},
        {QStringLiteral("status"), int(m.status)},
        {QStringLiteral("statusText"), statusText(m.status)},
        {QStringLiteral("controllerClock"), m.clockText},
        {QStringLiteral("time"), mqttTimeText(step.wallMs)},
        {QStringLiteral("good"), qint64(step.dataCounters.good)},
        {QStringLiteral("bad"), qint64(step.dataCounters.bad)},
    };
    // Compact output puts the whole object on one line without spaces, one object per message.
    return QJsonDocument(state).toJson(QJsonDocument::Compact);
}

QVector<MqttMessage> mqttDiscoveryConfigs(const MqttSettings &mqtt, const QString &swVersion)
{
    const MqttTopics topics = mqttTopics(mqtt);
    const QJsonObject device = deviceBlock(mqtt, swVersion);
    QVector<MqttMessage> configs;
    for (const Entity &e : kEntities) {
        // Example: DeviceId "taralbus" and key "tsa" give "taralbus_tsa", used as unique_id,
        // object_id and in the config topic.
        const QString id = mqtt.deviceId + QLatin1Char('_') + QLatin1String(e.key);
        QJsonObject config{
            {QStringLiteral("name"), QString::fromUtf8(e.name)},
            {QStringLiteral("unique_id"), id},
            {QStringLiteral("object_id"), id},
            {QStringLiteral("device"), device},
            {QStringLiteral("availability_topic"), topics.availability},
            {QStringLiteral("payload_available"), QStringLiteral("online")},
            {QStringLiteral("payload_not_available"), QStringLiteral("offline")},
            {QStringLiteral("state_topic"), e.fromLink ? topics.link : topics.state},
            {QStringLiteral("value_template"), QString::fromUtf8(e.valueTemplate)},
        };
        // The link is retained and says itself when the bus is quiet; the
        // state stops coming, so its entities must expire.
        if (!e.fromLink)
            config.insert(QStringLiteral("expire_after"), kMqttExpireAfterSeconds);
        if (e.deviceClass)
            config.insert(QStringLiteral("device_class"), QString::fromUtf8(e.deviceClass));
        if (e.unit)
            config.insert(QStringLiteral("unit_of_measurement"), QString::fromUtf8(e.unit));
        if (e.stateClass)
            config.insert(QStringLiteral("state_class"), QString::fromUtf8(e.stateClass));
        if (e.diagnostic)
            config.insert(QStringLiteral("entity_category"), QStringLiteral("diagnostic"));
        // Only binary sensors get payload_on and payload_off, matching the "ON" and "OFF" their
        // templates produce.
        if (QByteArray(e.component) == "binary_sensor") {
            config.insert(QStringLiteral("payload_on"), QStringLiteral("ON"));
            config.insert(QStringLiteral("payload_off"), QStringLiteral("OFF"));
        }
        // Example with the defaults: "homeassistant/sensor/taralbus_tsa/config".
        configs.append({mqtt.discoveryPrefix + QLatin1Char('/') + QLatin1String(e.component) + QLatin1Char('/') + id
                            + QStringLiteral("/config"),
                        QJsonDocument(config).toJson(QJsonDocument::Compact)});
    }
    return configs;
}
