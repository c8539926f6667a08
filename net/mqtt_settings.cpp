/*
 * Reads and writes the MQTT group of a QSettings store, derives the client id, and checks settings
 * before MQTT is started. mqttSettingsProblem() runs its checks in a fixed order and returns only
 * the first failure, so fixing one reason can reveal the next. parseMqttHostOption() splits the
 * --mqtt argument into a host and an optional port. It tells bracketed IPv6, bare IPv6 and
 * HOST[:PORT] apart by the brackets and the number of colons. applyMqttHostOption() writes the
 * result into the settings only when parsing succeeds.
 */
#include "mqtt_settings.h"

#include <QHostAddress>
#include <QSettings>

namespace {

// Comparing UTF-16 code units against ASCII ranges rejects letters outside ASCII such as "ä".
bool isDeviceIdChar(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
}

// A prefix becomes the first levels of a topic name: wildcards would make
// every publish fail, and an empty level or a leading "/" would be a typo.
QString topicPrefixProblem(const QString &key, const QString &prefix)
{
    if (prefix.isEmpty())
        return QStringLiteral("MQTT %1 is empty").arg(key);
    if (prefix.contains(QLatin1Char('+')) || prefix.contains(QLatin1Char('#')))
        return QStringLiteral("MQTT %1 \"%2\" must not contain \"+\" or \"#\"").arg(key, prefix);
    if (prefix.startsWith(QLatin1Char('/')) || prefix.endsWith(QLatin1Char('/')) || prefix.contains(QStringLiteral("//")))
        return QStringLiteral("MQTT %1 \"%2\" has an empty topic level").arg(key, prefix);
    return {};
}

// toInt() would accept a leading "+", so it is refused separately: "+1883" fails, "1883" gives
// 1883, and "0" or "65536" fail the range check.
bool parsePort(const QString &text, int *port)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < 1 || value > 65535 || text.startsWith(QLatin1Char('+')))
        return false;
    *port = value;
    return true;
}

} // namespace

MqttSettings readMqttSettings(QSettings &settings)
{
    // A default-built struct supplies each missing key's value, so absent keys read as the
    // declared defaults.
    const MqttSettings defaults;
    MqttSettings mqtt;
    settings.beginGroup(QStringLiteral("MQTT"));
    mqtt.enabled = settings.value(QStringLiteral("Enabled"), defaults.enabled).toBool();
    mqtt.host = settings.value(QStringLiteral("Host"), defaults.host).toString().trimmed();
    // A non-numeric Port reads as 0, which mqttSettingsProblem() then rejects.
    mqtt.port = settings.value(QStringLiteral("Port"), defaults.port).toInt();
    // User and Password are kept as stored, without the trimming the other text fields get.
    mqtt.user = settings.value(QStringLiteral("User")).toString();
    mqtt.password = settings.value(QStringLiteral("Password")).toString();
    mqtt.clientId = settings.value(QStringLiteral("ClientId")).toString().trimmed();
    mqtt.deviceId = settings.value(QStringLiteral("DeviceId"), defaults.deviceId).toString().trimmed();
    mqtt.topicPrefix = settings.value(QStringLiteral("TopicPrefix"), defaults.topicPrefix).toString().trimmed();
    mqtt.discoveryPrefix =
        settings.value(QStringLiteral("DiscoveryPrefix"), defaults.discoveryPrefix).toString().trimmed();
    mqtt.tls = settings.value(QStringLiteral("TLS"), defaults.tls).toBool();
    mqtt.caFile = settings.value(QStringLiteral("CAFile")).toString().trimmed();
    mqtt.keepalive = settings.value(QStringLiteral("Keepalive"), defaults.keepalive).toInt();
    settings.endGroup();
    return mqtt;
}

void writeMqttSettings(QSettings &settings, const MqttSettings &mqtt)
{
    settings.beginGroup(QStringLiteral("MQTT"));
    settings.setValue(QStringLiteral("Enabled"), mqtt.enabled);
    settings.setValue(QStringLiteral("Host"), mqtt.host);
    settings.setValue(QStringLiteral("Port"), mqtt.port);
    settings.setValue(QStringLiteral("User"), mqtt.user);
    settings.setValue(QStringLiteral("Password"), mqtt.password);
    settings.setValue(QStringLiteral("ClientId"), mqtt.clientId);
    settings.setValue(QStringLiteral("DeviceId"), mqtt.deviceId);
    settings.setValue(QStringLiteral("TopicPrefix"), mqtt.topicPrefix);
    settings.setValue(QStringLiteral("DiscoveryPrefix"), mqtt.discoveryPrefix);
    settings.setValue(QStringLiteral("TLS"), mqtt.tls);
    settings.setValue(QStringLiteral("CAFile"), mqtt.caFile);
    settings.setValue(QStringLiteral("Keepalive"), mqtt.keepalive);
    settings.endGroup();
}

QString mqttClientId(const MqttSettings &mqtt)
{
    // Example: DeviceId "boiler" with no ClientId gives "taralbus-boiler".
    return mqtt.clientId.isEmpty() ? QStringLiteral("taralbus-") + mqtt.deviceId : mqtt.clientId;
}

QString validateMqttDeviceId(const QString &deviceId)
{
    if (deviceId.isEmpty())
        return QStringLiteral("MQTT DeviceId is empty; it may contain a-z, A-Z, 0-9, \"_\" and \"-\"");
    // The first character that is not allowed decides the message: "ab c" names the space.
    for (const QChar c : deviceId) {
        if (!isDeviceIdChar(c))
            return QStringLiteral("MQTT DeviceId \"%1\" contains \"%2\"; only a-z, A-Z, 0-9, \"_\" and \"-\" are "
                                  "allowed")
                .arg(deviceId, QString(c));
    }
    return {};
}

QString mqttSettingsProblem(const MqttSettings &mqtt)
{
    // Order of checks: device id, TopicPrefix, DiscoveryPrefix, host, port, keepalive; each runs
    // only while no problem has been found.
    QString problem = validateMqttDeviceId(mqtt.deviceId);
    if (problem.isEmpty())
        problem = topicPrefixProblem(QStringLiteral("TopicPrefix"), mqtt.topicPrefix);
    if (problem.isEmpty())
        problem = topicPrefixProblem(QStringLiteral("DiscoveryPrefix"), mqtt.discoveryPrefix);
    if (problem.isEmpty() && mqtt.host.isEmpty())
        problem = QStringLiteral("MQTT Host is empty");
    if (problem.isEmpty() && (mqtt.port < 1 || mqtt.port > 65535))
        problem = QStringLiteral("MQTT Port %1 is not between 1 and 65535").arg(mqtt.port);
    // libmosquitto refuses a keepalive under 5 s; more than the protocol's
    // 16-bit field cannot be sent.
    if (problem.isEmpty() && (mqtt.keepalive < 5 || mqtt.keepalive > 65535))
        problem = QStringLiteral("MQTT Keepalive %1 is not between 5 and 65535 seconds").arg(mqtt.keepalive);
    return problem;
}

std::optional<MqttHostOption> parseMqttHostOption(const QString &text, QString *error)
{
    // Every failure message starts with "--mqtt" and the whole argument; error is written only
    // when a pointer was given.
    const auto fail = [&](const QString &why) -> std::optional<MqttHostOption> {
        if (error)
            *error = QStringLiteral("--mqtt %1: %2").arg(text, why);
        return std::nullopt;
    };

    MqttHostOption option;
    QString portText;
    bool hasPort = false;
    // Example "[::1]:1883": close is 3, the host becomes "::1", rest is ":1883" and the port text
    // "1883".
    if (text.startsWith(QLatin1Char('['))) {
        const int close = text.indexOf(QLatin1Char(']'));
        if (close < 0)
            return fail(QStringLiteral("\"]\" missing"));
        option.host = text.mid(1, close - 1);
        const QString rest = text.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':')))
                return fail(QStringLiteral("expected \":PORT\" after \"]\""));
            portText = rest.mid(1);
            hasPort = true;
        }
        // This check comes after the port split, so "[broker]x" fails on the missing ":" and
        // "[broker]:1883" fails here.
        if (QHostAddress(option.host).protocol() != QAbstractSocket::IPv6Protocol)
            return fail(QStringLiteral("brackets are for an IPv6 address"));
    } else if (text.count(QLatin1Char(':')) > 1) {
        // Without brackets, several colons can only be a bare IPv6 address.
        option.host = text;
        if (QHostAddress(option.host).protocol() != QAbstractSocket::IPv6Protocol)
            return fail(QStringLiteral("not an IPv6 address; write [ADDRESS]:PORT"));
    } else {
        // Example "broker:1884" gives host "broker" and port text "1884"; "broker:" gives an empty
        // port text, which parsePort() rejects.
        const int colon = text.indexOf(QLatin1Char(':'));
        option.host = colon < 0 ? text : text.left(colon);
        if (colon >= 0) {
            portText = text.mid(colon + 1);
            hasPort = true;
        }
    }
    // Catches "" and ":1883", where nothing stands before the colon.
    if (option.host.isEmpty())
        return fail(QStringLiteral("no host"));
    for (const QChar c : option.host)
        if (c.isSpace() || c == QLatin1Char('[') || c == QLatin1Char(']') || c == QLatin1Char('/'))
            return fail(QStringLiteral("\"%1\" is not a host name").arg(option.host));
    if (hasPort && !parsePort(portText, &option.port))
        return fail(QStringLiteral("port \"%1\" is not a number from 1 to 65535").arg(portText));
    return option;
}

bool applyMqttHostOption(MqttSettings &mqtt, const QString &text, QString *error)
{
    const std::optional<MqttHostOption> option = parseMqttHostOption(text, error);
    if (!option)
        return false;
    mqtt.enabled = true;
    mqtt.host = option->host;
    // A port of 0 means none was given, so "broker" alone keeps the stored port.
    if (option->port != 0)
        mqtt.port = option->port;
    return true;
}
