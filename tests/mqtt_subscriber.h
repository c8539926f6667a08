#pragma once
// A second MQTT client for the tests: records everything on the topics it
// subscribed to, from a real broker.

#include "net/mosquitto_client.h"

#include <QtTest>

#include <unistd.h>

struct Received {
    QString topic;
    QByteArray payload;
};

// A second client that records everything on the topics it subscribed to.
// Ready once its own marker message came back: the subscriptions are then
// active at the broker.
class Subscriber
{
public:
    MosquittoClient client;
    QVector<Received> messages;

    bool connectTo(quint16 port, const QStringList &topics)
    {
        static int serial = 0;
        QObject::connect(&client, &MqttClient::messageReceived, &client,
                         [this](const QString &topic, const QByteArray &payload) {
                             messages.append({topic, payload});
                         });
        MqttConnectOptions o;
        o.host = QStringLiteral("127.0.0.1");
        o.port = port;
        o.clientId = QStringLiteral("test-subscriber-%1-%2").arg(getpid()).arg(++serial);
        client.connectToBroker(o);
        if (!QTest::qWaitFor([&] { return client.isConnected(); }, 20000))
            return false;
        const QString marker = QStringLiteral("test/marker/") + o.clientId;
        for (const QString &topic : topics + QStringList{marker})
            if (!client.subscribe(topic, 1))
                return false;
        if (!client.publish(marker, "ready", 1, false))
            return false;
        return QTest::qWaitFor([&] { return count(marker) > 0; }, 20000);
    }
    QVector<Received> on(const QString &topic) const
    {
        QVector<Received> matching;
        for (const Received &m : messages)
            if (m.topic == topic)
                matching.append(m);
        return matching;
    }
    int count(const QString &topic) const { return on(topic).size(); }
    int configCount() const
    {
        int n = 0;
        for (const Received &m : messages)
            n += m.topic.startsWith(QStringLiteral("homeassistant/")) && m.topic.endsWith(QStringLiteral("/config"));
        return n;
    }
    QByteArray last(const QString &topic) const
    {
        const QVector<Received> all = on(topic);
        return all.isEmpty() ? QByteArray() : all.last().payload;
    }
};

