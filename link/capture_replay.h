#pragma once

#include "app/clock.h"
#include "link/capture_reader.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class ReceptionCore;

// Plays a capture into a reception core as if its reads came from the port
// now: before each read's bytes are pushed, the core's clock is set to the
// time the read was taken. The core must be made on clock(); its schedules,
// recording, dump and plot then follow the capture, not this machine.
class CaptureReplay : public QObject
{
    Q_OBJECT
public:
    // The pace that plays the file as fast as the machine allows.
    static constexpr double asFastAsPossible = 0;
    // A --speed text: a positive number (times the captured pace) or "max".
    static bool parseSpeed(const QString &text, double *speed);

    explicit CaptureReplay(QObject *parent = nullptr);

    // Opens the capture and sets the clock to its first read, so whatever is
    // made before the replay starts sees the capture's time already. False,
    // with the reason, when the file is no capture at all.
    bool open(const QString &path, QString *error);
    const Clock &clock() const { return replayClock; }

    // Plays the reads into `core` at `speed` times the captured pace (or
    // asFastAsPossible), from the event loop.
    void start(ReceptionCore &core, double speed);
    qint64 readsPlayed() const { return played; }

signals:
    // The file has been played to its end, or up to damage that `error`
    // describes (naming the file and the byte offset).
    void finished(const QString &error);

private:
    void step();
    void fetch();

    StampClock replayClock;
    CaptureReader reader;
    CapturedRead pending;
    bool havePending = false;
    ReceptionCore *core = nullptr;
    double pace = 1.0;
    QElapsedTimer sinceStart;
    qint64 firstMonotonic = 0;
    qint64 played = 0;
    QTimer timer;
};
