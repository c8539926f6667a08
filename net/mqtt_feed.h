#pragma once

#include "net/mqtt_settings.h"

#include <QObject>

#include <memory>

class MqttPublisher;
class ReceptionCore;

// The MQTT publisher fed by the reception core: every display step and link
// change reaches it. The window and the headless program each hold one; it
// starts, restarts with new settings and stops the publisher, and tells its
// owner how the connection stands.
class MqttFeed : public QObject
{
    Q_OBJECT
public:
    explicit MqttFeed(ReceptionCore &core, QObject *parent = nullptr);
    ~MqttFeed() override;

    // Starts publishing with `settings`, after stopping an earlier run.
    // Returns why it cannot start (unfit settings), or an empty text.
    QString start(const MqttSettings &settings, const QString &swVersion);
    // Publishes "offline" and disconnects, waiting up to `waitMs` for it to
    // be out (the process is about to end; the will would say it later).
    void stop(int waitMs = 0);
    bool isRunning() const;
    bool isConnected() const;
    MqttPublisher *publisher() const { return current.get(); }

    // Pauses between connection attempts (tests use short ones).
    void setRetryDelays(int initialMs, int maxMs);

signals:
    // Connected to host:port, or why not (never with the password).
    void statusChanged(bool connected, const QString &reason);

private:
    ReceptionCore &core;
    std::unique_ptr<MqttPublisher> current;
    int retryInitialMs = 1000;
    int retryMaxMs = 30000;
};
