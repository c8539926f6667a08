/*
 * Keeps one broker connection alive while running and sends it whatever is due. The client's
 * signals drive a small state machine held in running, stopping, attempting and up. connectNow()
 * asks for a connection, onConnected() marks the configs, availability and link as due, and
 * onDisconnected() either finishes a stop or arms the single-shot retry timer with the next
 * backoff pause. Every input ends in flush(): a display step, a link change, a finished publish or
 * Home Assistant's "online". flush() sends the due items in a fixed order while the client's
 * backlog stays under maxPendingBytes.
 */
#include "mqtt_publisher.h"

#include "net/mosquitto_client.h"

#include <QDateTime>
#include <QTimer>

namespace {

// QoS 1 serves the retained messages and the will; state messages use QoS 0 and are never
// retained.
constexpr int kRetainedQos = 1;
constexpr int kStateQos = 0;
const QByteArray kOnline = QByteArrayLiteral("online");
const QByteArray kOffline = QByteArrayLiteral("offline");

} // namespace

MqttPublisher::MqttPublisher(const MqttSettings &settings, const QString &swVersion, QObject *parent)
    : MqttPublisher(settings, swVersion, new MosquittoClient, parent)
{
}

MqttPublisher::MqttPublisher(const MqttSettings &settings, const QString &swVersion, MqttClient *client,
                             QObject *parent)
    : QObject(parent)
    , settings(settings)
    , swVersion(swVersion)
    , topicNames(mqttTopics(settings))
    , mqtt(client)
    , retryTimer(new QTimer(this))
    , clock([] { return QDateTime::currentMSecsSinceEpoch(); })
{
    // Parenting the client ties its deletion to the publisher's, whichever constructor supplied
    // it.
    mqtt->setParent(this);
    retryTimer->setSingleShot(true);
    connect(retryTimer, &QTimer::timeout, this, &MqttPublisher::connectNow);
    attach();
}

void MqttPublisher::attach()
{
    connect(mqtt, &MqttClient::connected, this, &MqttPublisher::onConnected);
    connect(mqtt, &MqttClient::disconnected, this, &MqttPublisher::onDisconnected);
    connect(mqtt, &MqttClient::messageReceived, this, &MqttPublisher::onMessage);
    // Each finished publish shrinks the backlog, so flush() runs again to send what canSend() held
    // back.
    connect(mqtt, &MqttClient::published, this, &MqttPublisher::flush);
}

void MqttPublisher::setRetryDelays(int initialMs, int maxMs)
{
    backoff = MqttBackoff(initialMs, maxMs);
}

void MqttPublisher::setClock(std::function<qint64()> wallMs)
{
    clock = std::move(wallMs);
}

bool MqttPublisher::isConnected() const
{
    return running && !stopping && mqtt->isConnected();
}

bool MqttPublisher::start()
{
    if (running)
        return true;
    const QString unfit = mqttSettingsProblem(settings);
    if (!unfit.isEmpty()) {
        setProblem(unfit);
        return false;
    }
    running = true;
    stopping = false;
    // A new run starts at the initial pause even if an earlier run had grown it.
    backoff.reset();
    connectNow();
    return true;
}

void MqttPublisher::stop()
{
    // A second stop() while the first one waits for disconnected() does nothing, so stopped()
    // comes only once.
    if (!running || stopping)
        return;
    stopping = true;
    retryTimer->stop();
    if (mqtt->isConnected()) {
        // Ahead of the DISCONNECT, which makes the broker drop the will.
        mqtt->publish(topicNames.availability, kOffline, kRetainedQos, true);
        mqtt->disconnectFromBroker();
    } else if (attempting) {
        mqtt->disconnectFromBroker();
    } else {
        running = false;
        stopping = false;
        // Queued so that stopped() arrives after stop() has returned, as it does in the other two
        // branches.
        QMetaObject::invokeMethod(this, &MqttPublisher::stopped, Qt::QueuedConnection);
    }
}

void MqttPublisher::connectNow()
{
    // The retry timer can fire after stop() was called; this guard keeps it from reconnecting.
    if (!running || stopping)
        return;
    attempting = true;
    // attempting stays true until disconnected(), also across a successful connect, so a
    // connection lost later is retried as well.
    mqtt->connectToBroker(connectOptions());
}

MqttConnectOptions MqttPublisher::connectOptions() const
{
    MqttConnectOptions o;
    o.host = settings.host;
    o.port = settings.port;
    o.clientId = mqttClientId(settings);
    o.user = settings.user;
    o.password = settings.password;
    o.keepaliveSeconds = settings.keepalive;
    o.tls = settings.tls;
    o.caFile = settings.caFile;
    o.willTopic = topicNames.availability;
    o.willPayload = kOffline;
    o.willQos = kRetainedQos;
    o.willRetain = true;
    return o;
}

void MqttPublisher::onConnected()
{
    if (!running || stopping)
        return;
    backoff.reset();
    // Clears the last failure, which emits problem() with an empty text.
    setProblem(QString());
    mqtt->subscribe(topicNames.discoveryStatus, 0);
    configsDue = true;
    availabilityDue = true;
    // The link is sent again only when one is known; a connect before any link change publishes
    // none.
    linkDue = link.has_value();
    up = true;
    emit connectionChanged(true);
    flush();
}

void MqttPublisher::onDisconnected(const QString &reason)
{
    // Both flags are read before being cleared. wasAttempting ignores a disconnected() that
    // belongs to no attempt, and wasUp decides whether connectionChanged(false) is owed.
    const bool wasAttempting = attempting;
    const bool wasUp = up;
    attempting = false;
    up = false;
    if (stopping) {
        running = false;
        stopping = false;
        if (wasUp)
            emit connectionChanged(false);
        emit stopped();
        return;
    }
    if (!running || !wasAttempting)
        return;
    if (wasUp)
        emit connectionChanged(false);
    if (!reason.isEmpty())
        setProblem(reason);
    // With the default 1000/30000, successive failures wait 1000, 2000, 4000, 8000 and 16000 ms,
    // then 30000 every time, since 16000 is more than half of 30000; onConnected() starts the row
    // again.
    const int pause = backoff.next();
    retryTimer->start(pause);
    emit reconnectScheduled(pause);
}

void MqttPublisher::onMessage(const QString &topic, const QByteArray &payload)
{
    // Home Assistant announces its start; it has forgotten the entities
    // unless the broker kept their configs, which a restarted broker without
    // persistence has not.
    if (topic == topicNames.discoveryStatus && payload == kOnline) {
        configsDue = true;
        flush();
    }
}

void MqttPublisher::publishDisplayStep(const DisplayStep &step)
{
    if (!running || stopping)
        return;
    // A state not yet sent is overwritten and counted as replaced, so only the newest is ever
    // kept.
    if (keptState)
        ++replaced;
    keptState = KeptState{mqttStatePayload(step), step.wallMs};
    flush();
}

void MqttPublisher::setLinkState(LinkState state)
{
    // Stored even while stopped or disconnected, so onConnected() can publish the latest one.
    link = state;
    linkDue = true;
    flush();
}

bool MqttPublisher::canSend() const
{
    return mqtt->isConnected() && mqtt->pendingBytes() < maxPendingBytes;
}

void MqttPublisher::flush()
{
    // Items go out in this order: configs, availability, link, then state.
    if (!running || stopping || !mqtt->isConnected())
        return;
    // Each item is checked against the backlog on its own. One that is held back stays due and
    // goes out from a later flush(), such as the one a published() signal triggers.
    if (configsDue && canSend()) {
        configsDue = false;
        // Once the check passes, all configs go out together, so the backlog can rise past
        // maxPendingBytes here.
        for (const MqttMessage &config : mqttDiscoveryConfigs(settings, swVersion))
            mqtt->publish(config.topic, config.payload, kRetainedQos, true);
    }
    if (availabilityDue && canSend()) {
        availabilityDue = false;
        mqtt->publish(topicNames.availability, kOnline, kRetainedQos, true);
    }
    if (linkDue && link && canSend()) {
        linkDue = false;
        mqtt->publish(topicNames.link, QByteArray(linkStateName(*link)), kRetainedQos, true);
    }
    // Age is checked before sending, so a state is dropped after kMqttExpireAfterSeconds whether
    // it was kept while disconnected or behind a full backlog.
    if (keptState && clock() - keptState->wallMs > kMqttExpireAfterSeconds * 1000) {
        // Home Assistant would show it as current for another expire_after.
        keptState.reset();
        ++expired;
    }
    if (keptState && canSend()) {
        // The kept state is dropped even when publish() returns false; only accepted ones count as
        // published.
        if (mqtt->publish(topicNames.state, keptState->payload, kStateQos, false))
            ++published;
        keptState.reset();
    }
}

void MqttPublisher::setProblem(const QString &reason)
{
    // The same reason again emits nothing, so a broker that keeps refusing is reported once until
    // the reason changes.
    if (reason == problemText)
        return;
    problemText = reason;
    emit problem(reason);
}
