/*
 * Owns at most one MqttPublisher at a time and wires the reception core's display steps and link
 * changes into it. start() stops any earlier run, checks the settings, builds a fresh publisher
 * with the stored retry pauses and the core's wall clock, connects the signals and then starts it.
 * stop() unhooks the publisher from both the core and this object before shutting it down, so a
 * late signal from an ending publisher never reaches the owner. Connection and problem reports are
 * folded into one statusChanged signal.
 */
#include "mqtt_feed.h"

#include "bus/reception_core.h"
#include "net/mqtt_publisher.h"

#include <QEventLoop>
#include <QTimer>

MqttFeed::MqttFeed(ReceptionCore &core, QObject *parent) : QObject(parent), core(core) {}

MqttFeed::~MqttFeed()
{
    if (current)
        disconnect(current.get(), nullptr, this, nullptr);
}

QString MqttFeed::start(const MqttSettings &settings, const QString &swVersion)
{
    // Stopping first means two publishers never feed from the core at once; the default waitMs of
    // 0 means no waiting here.
    stop();
    const QString unfit = mqttSettingsProblem(settings);
    if (!unfit.isEmpty())
        return unfit;
    current = std::make_unique<MqttPublisher>(settings, swVersion);
    MqttPublisher *p = current.get();
    p->setRetryDelays(retryInitialMs, retryMaxMs);
    p->setClock([this] { return core.clock().wallMs(); });
    connect(&core, &ReceptionCore::displayStep, p, &MqttPublisher::publishDisplayStep);
    connect(&core, &ReceptionCore::linkStateChanged, p, &MqttPublisher::setLinkState);
    connect(p, &MqttPublisher::connectionChanged, this, [this](bool up) {
        if (up)
            emit statusChanged(true, QString());
    });
    connect(p, &MqttPublisher::problem, this, [this](const QString &reason) {
        if (!reason.isEmpty())
            emit statusChanged(false, reason);
    });
    // linkStateChanged fires only on a change, so the new publisher is handed the current state
    // here or it would have none to publish.
    p->setLinkState(core.linkState());
    p->start();
    return QString();
}

void MqttFeed::stop(int waitMs)
{
    if (!current)
        return;
    // Moving the pointer out first makes isRunning() and isConnected() report false while the wait
    // below runs.
    std::unique_ptr<MqttPublisher> ending = std::move(current);
    disconnect(ending.get(), nullptr, this, nullptr);
    disconnect(&core, nullptr, ending.get(), nullptr);
    if (ending->isRunning()) {
        QEventLoop loop;
        connect(ending.get(), &MqttPublisher::stopped, &loop, &QEventLoop::quit);
        ending->stop();
        // The wait happens only when stop() could not finish at once; the loop ends on stopped()
        // or after waitMs, whichever comes first.
        if (ending->isRunning() && waitMs > 0) {
            QTimer::singleShot(waitMs, &loop, &QEventLoop::quit);
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        }
    }
    // The client may still be inside a callback of its own.
    ending.release()->deleteLater();
}

bool MqttFeed::isRunning() const
{
    return current && current->isRunning();
}

bool MqttFeed::isConnected() const
{
    return current && current->isConnected();
}

// Stored as well, so a publisher built by a later start() gets the same pauses.
void MqttFeed::setRetryDelays(int initialMs, int maxMs)
{
    retryInitialMs = initialMs;
    retryMaxMs = maxMs;
    if (current)
        current->setRetryDelays(initialMs, maxMs);
}
