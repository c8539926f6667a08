#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

// Everything a client needs for one connection to a broker.
struct MqttConnectOptions {
    QString host;       // a name or a numeric IPv4/IPv6 address
    int port = 1883;
    QString clientId;
    QString user;       // empty: no user name and password
    QString password;
    int keepaliveSeconds = 30;
    bool tls = false;
    QString caFile;     // empty with TLS: the system's trusted certificates
    // The last will, sent by the broker when the connection ends without a
    // DISCONNECT (the program killed, the network gone). Empty topic: none.
    QString willTopic;
    QByteArray willPayload;
    int willQos = 1;
    bool willRetain = true;
};

// The little of MQTT the publisher needs, so that it can be tested without a
// network and the library stays in one place.
//
// Nothing here blocks: connectToBroker() returns at once and reports through
// connected() or disconnected(). No signal is emitted from inside a call of
// the caller, except where said.
class MqttClient : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Starts connecting, dropping any current connection without a signal.
    virtual void connectToBroker(const MqttConnectOptions &options) = 0;

    // Ends the connection cleanly (the broker then discards the will) and
    // emits disconnected(QString()) once it is down. Does nothing when idle.
    virtual void disconnectFromBroker() = 0;

    // Hands a message over and returns at once; false when not connected or
    // refused. Only while connected.
    virtual bool publish(const QString &topic, const QByteArray &payload, int qos, bool retain) = 0;
    virtual bool subscribe(const QString &topic, int qos) = 0;

    virtual bool isConnected() const = 0;

    // Bytes of messages handed to publish() that have not left yet: QoS 0
    // until written to the socket, QoS 1 until the broker acknowledged them.
    virtual qint64 pendingBytes() const = 0;

signals:
    void connected();
    // reason is empty after disconnectFromBroker(), otherwise a human-readable
    // cause that never contains the password. Also ends a failed attempt.
    void disconnected(const QString &reason);
    void messageReceived(const QString &topic, const QByteArray &payload);
    // Some pending bytes have left.
    void published();
};
