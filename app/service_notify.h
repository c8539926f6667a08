#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>

// Tells the service manager how the headless monitor is doing: when it is
// ready, a one-line status, when it is stopping, and, when the unit asks for
// it, that the event loop still runs. Outside a service (no NOTIFY_SOCKET) or
// in a build without libsystemd, every call does nothing.
class ServiceNotifier : public QObject
{
    Q_OBJECT
public:
    // Starts the watchdog pings at once when the unit set WatchdogSec=: pings
    // before READY=1 do no harm, and so none can be missing when start-up
    // ends. The pings come from the event loop, so a hung loop
    // is what stops them; create it after the application object.
    explicit ServiceNotifier(QObject *parent = nullptr);

    void ready();
    // One line, for example "link: receiving /dev/ttyUSB0"; line breaks
    // become blanks, since they would end the status early.
    void status(const QString &text);
    void stopping();

    // Time between two watchdog pings; zero when the unit wants none.
    std::chrono::milliseconds watchdogInterval() const;

    // Whether this build can talk to systemd at all.
    static bool isBuiltWithSystemd();

private:
    void send(const QByteArray &state);

    QTimer watchdogTimer{this};
    bool warnedAboutSendFailure = false;
};
