#pragma once

#include "bus/display_step.h"
#include "net/mqtt_settings.h"

#include <QByteArray>
#include <QString>
#include <QVector>

// The topics of one monitor, all below P = TopicPrefix/DeviceId.
struct MqttTopics {
    QString state;           // P/state: one JSON object per display step
    QString availability;    // P/availability: "online" / "offline", retained
    QString link;            // P/link: the link state's name, retained
    QString discoveryStatus; // DiscoveryPrefix/status: Home Assistant's "online" after its start
};
MqttTopics mqttTopics(const MqttSettings &mqtt);

// The payload of P/state for a display step, compact UTF-8 JSON: the decoded
// values as numbers, the status code and text, the controller's clock as the
// panel shows it, the receive time in local time with its UTC offset, and the
// good and bad data frame counts.
QByteArray mqttStatePayload(const DisplayStep &step);

// The receive time as P/state carries it: "2025-07-03T11:05:07+02:00".
QString mqttTimeText(qint64 wallMs);

// Seconds after the last state until Home Assistant shows a state-fed entity
// as unavailable; a bus that falls silent stops the states.
constexpr int kMqttExpireAfterSeconds = 60;

struct MqttMessage {
    QString topic;
    QByteArray payload;
};

// One retained Home Assistant discovery config per entity, on
// DiscoveryPrefix/<component>/<DeviceId>_<key>/config. swVersion goes into
// the shared device block.
QVector<MqttMessage> mqttDiscoveryConfigs(const MqttSettings &mqtt, const QString &swVersion);
