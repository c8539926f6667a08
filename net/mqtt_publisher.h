#pragma once

#include "bus/display_step.h"
#include "link/link_state.h"
#include "net/mqtt_client.h"
#include "net/mqtt_settings.h"
#include "net/mqtt_topics.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QTimer;

// The pause before the next connection attempt: initialMs, doubling after
// each failed attempt up to maxMs, back to initialMs after a connection.
class MqttBackoff
{
public:
    explicit MqttBackoff(int initialMs = 1000, int maxMs = 30000)
        : initial(initialMs)
        , maximum(maxMs)
        , coming(initialMs)
    {
    }
    // The pause to wait now; the one after it doubles.
    int next()
    {
        const int pause = coming;
        coming = coming > maximum / 2 ? maximum : coming * 2;
        return pause;
    }
    void reset() { coming = initial; }
    int initialMs() const { return initial; }
    int maxMs() const { return maximum; }

private:
    int initial;
    int maximum;
    int coming;
};

// Publishes the monitor's values to an MQTT broker for Home Assistant and
// anything else listening. With P = TopicPrefix/DeviceId:
//   P/state         one JSON object per display step (QoS 0, not retained)
//   P/availability  "online" / "offline" (retained; "offline" is also the will)
//   P/link          the link state's name (retained)
//   DiscoveryPrefix/<component>/<DeviceId>_<key>/config  one per entity (retained)
// The configs go out after every connect and again whenever Home Assistant
// announces "online" on DiscoveryPrefix/status.
//
// The caller never waits for the broker: a display step is handed to the
// client, or kept when it cannot be sent now. Only the newest state is kept
// (while disconnected, or while more than maxPendingBytes wait in the client
// for a broker that does not read); it goes out when the client can take it
// again, unless by then it is older than Home Assistant's expire_after, in
// which case it is dropped. A lost or failed connection is retried with a
// growing pause (MqttBackoff); each failure's reason is reported through
// problem(), once per change.
class MqttPublisher : public QObject
{
    Q_OBJECT
public:
    // More than this many bytes waiting in the client hold back new states.
    static constexpr qint64 maxPendingBytes = 64 * 1024;

    // Publishes through a MosquittoClient of its own.
    MqttPublisher(const MqttSettings &settings, const QString &swVersion, QObject *parent = nullptr);
    // Publishes through client and takes it over.
    MqttPublisher(const MqttSettings &settings, const QString &swVersion, MqttClient *client,
                  QObject *parent = nullptr);

    // Pauses between connection attempts; the default is 1 s doubling to 30 s.
    void setRetryDelays(int initialMs, int maxMs);
    // The wall clock (ms since the epoch) that ages a kept state.
    void setClock(std::function<qint64()> wallMs);

    // Connects and keeps connecting. Returns false, and reports the reason
    // through problem(), when the settings are unfit (mqttSettingsProblem()).
    bool start();
    // Publishes "offline" and disconnects cleanly; stopped() follows once
    // the connection is down (also when there was none). Does nothing when
    // not started.
    void stop();

    bool isRunning() const { return running; }
    bool isConnected() const;
    QString currentProblem() const { return problemText; }
    const MqttTopics &topics() const { return topicNames; }
    MqttClient *client() const { return mqtt; }

    // Diagnostics.
    bool hasKeptState() const { return keptState.has_value(); }
    quint64 statesPublished() const { return published; }
    quint64 statesReplaced() const { return replaced; } // kept states a newer one replaced
    quint64 statesExpired() const { return expired; }   // kept states dropped for age

public slots:
    void publishDisplayStep(const DisplayStep &step);
    void setLinkState(LinkState state);

signals:
    // A human-readable reason why MQTT does not work, without the password;
    // emitted when it changes, and with an empty text once connected again.
    void problem(const QString &reason);
    // true on each connect, false when that connection ends.
    void connectionChanged(bool connected);
    // The next connection attempt follows in delayMs.
    void reconnectScheduled(int delayMs);
    void stopped();

private:
    struct KeptState {
        QByteArray payload;
        qint64 wallMs;
    };

    void attach();
    void connectNow();
    void onConnected();
    void onDisconnected(const QString &reason);
    void onMessage(const QString &topic, const QByteArray &payload);
    // Sends whatever is due, as far as the client's backlog allows.
    void flush();
    bool canSend() const;
    void setProblem(const QString &reason);
    MqttConnectOptions connectOptions() const;

    MqttSettings settings;
    QString swVersion;
    MqttTopics topicNames;
    MqttClient *mqtt;
    QTimer *retryTimer;
    MqttBackoff backoff;
    std::function<qint64()> clock;

    bool running = false;
    bool attempting = false; // a connect was asked for and has not ended
    bool up = false;         // connected() came and disconnected() not yet
    bool stopping = false;
    bool configsDue = false;
    bool availabilityDue = false;
    bool linkDue = false;
    std::optional<LinkState> link;
    std::optional<KeptState> keptState;
    QString problemText;
    quint64 published = 0;
    quint64 replaced = 0;
    quint64 expired = 0;
};
