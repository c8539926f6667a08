#include "service_notify.h"

#include <QtGlobal>

#ifdef TARAL_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#include <cstring>
#endif

namespace {

// The manager's timeout; zero when it expects no pings from this process.
std::chrono::microseconds watchdogTimeout()
{
#ifdef TARAL_HAVE_SYSTEMD
    // The variables stay set: nothing this program starts is supervised, and
    // a second notifier in the same process must see the same timeout.
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0)
        return std::chrono::microseconds(usec);
#endif
    return std::chrono::microseconds(0);
}

} // namespace

ServiceNotifier::ServiceNotifier(QObject *parent) : QObject(parent)
{
    // Half the timeout, as the manager advises: one late ping is not yet fatal.
    const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(watchdogTimeout() / 2);
    if (interval.count() <= 0)
        return;
    watchdogTimer.setTimerType(Qt::PreciseTimer);
    watchdogTimer.setInterval(interval);
    connect(&watchdogTimer, &QTimer::timeout, this, [this] { send(QByteArrayLiteral("WATCHDOG=1")); });
    watchdogTimer.start();
}

void ServiceNotifier::ready()
{
    send(QByteArrayLiteral("READY=1"));
}

void ServiceNotifier::status(const QString &text)
{
    QString line = text;
    line.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    send("STATUS=" + line.toUtf8());
}

void ServiceNotifier::stopping()
{
    send(QByteArrayLiteral("STOPPING=1"));
}

std::chrono::milliseconds ServiceNotifier::watchdogInterval() const
{
    return watchdogTimer.isActive() ? watchdogTimer.intervalAsDuration() : std::chrono::milliseconds(0);
}

bool ServiceNotifier::isBuiltWithSystemd()
{
#ifdef TARAL_HAVE_SYSTEMD
    return true;
#else
    return false;
#endif
}

void ServiceNotifier::send(const QByteArray &state)
{
#ifdef TARAL_HAVE_SYSTEMD
    const int result = sd_notify(0, state.constData());
    // A manager that cannot be reached is worth one line in the journal, not
    // one every watchdog period.
    if (result < 0 && !warnedAboutSendFailure) {
        warnedAboutSendFailure = true;
        qWarning("service: cannot notify the service manager: %s", std::strerror(-result));
    }
#else
    Q_UNUSED(state)
    Q_UNUSED(warnedAboutSendFailure)
#endif
}
