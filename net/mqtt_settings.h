#pragma once

#include <QString>

#include <optional>

class QSettings;

// How the monitor reaches its MQTT broker: the INI file's section [MQTT].
// Every field has the default a missing key reads as.
struct MqttSettings {
    bool enabled = false;
    QString host = QStringLiteral("127.0.0.1");
    int port = 1883;
    QString user;     // empty: connect without user name and password
    QString password;
    QString clientId; // empty: "taralbus-<deviceId>", see mqttClientId()
    QString deviceId = QStringLiteral("taralbus");
    QString topicPrefix = QStringLiteral("taralbus");
    QString discoveryPrefix = QStringLiteral("homeassistant");
    bool tls = false;
    QString caFile;   // empty with TLS: the system's trusted certificates
    int keepalive = 30; // seconds
};

MqttSettings readMqttSettings(QSettings &settings);
void writeMqttSettings(QSettings &settings, const MqttSettings &mqtt);

// The client id sent to the broker: the stored one, or "taralbus-<DeviceId>".
QString mqttClientId(const MqttSettings &mqtt);

// Empty when the device id is fit for topics and entity ids, otherwise why
// not. It names the first character that is not allowed.
QString validateMqttDeviceId(const QString &deviceId);

// Empty when MQTT can be started with these settings, otherwise the first
// reason it cannot (device id, prefixes, host, port, keepalive).
QString mqttSettingsProblem(const MqttSettings &mqtt);

// The argument of --mqtt: HOST, HOST:PORT, an IPv6 address in brackets with
// or without ":PORT" ("[::1]:1883"), or a bare IPv6 address ("::1").
struct MqttHostOption {
    QString host;
    int port = 0; // 0: none given, the stored port stays
};
std::optional<MqttHostOption> parseMqttHostOption(const QString &text, QString *error = nullptr);

// Parses the --mqtt argument into the settings and turns MQTT on. Leaves the
// settings untouched and returns false (with the reason) when it cannot be read.
bool applyMqttHostOption(MqttSettings &mqtt, const QString &text, QString *error = nullptr);
