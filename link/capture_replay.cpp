/*
 * Feeds a capture to a reception core from the event loop. open() fetches the first read and sets
 * the clock from it, and start() fixes the pacing reference. Each step() pushes every due read,
 * setting the clock before each push, then rearms the single-shot timer; finished() carries the
 * reader's error.
 */
#include "capture_replay.h"

#include "bus/reception_core.h"

#include <cmath>

namespace {
// Work done between two visits of the event loop, so signals, the
// forwarding client and the window are served during a long replay.
constexpr qint64 kSliceMs = 20;
// Checking the elapsed time only every 512 reads keeps the clock call off the per-read path.
constexpr int kReadsBetweenClockChecks = 512;
} // namespace

bool CaptureReplay::parseSpeed(const QString &text, double *speed)
{
    if (text == QLatin1String("max")) {
        *speed = asFastAsPossible;
        return true;
    }
    bool ok = false;
    const double value = text.toDouble(&ok);
    // Zero and negatives are refused, since zero is the asFastAsPossible value.
    if (!ok || !std::isfinite(value) || !(value > 0))
        return false;
    *speed = value;
    return true;
}

CaptureReplay::CaptureReplay(QObject *parent) : QObject(parent)
{
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, this, &CaptureReplay::step);
}

bool CaptureReplay::open(const QString &path, QString *error)
{
    if (!reader.open(path)) {
        *error = reader.error();
        return false;
    }
    fetch();
    if (havePending)
        replayClock.set(pending.wallMs, pending.monotonicMs);
    return true;
}

void CaptureReplay::fetch()
{
    havePending = reader.next(&pending);
}

void CaptureReplay::start(ReceptionCore &target, double speed)
{
    core = &target;
    pace = speed;
    firstMonotonic = havePending ? pending.monotonicMs : 0;
    sinceStart.start();
    timer.start(0);
}

void CaptureReplay::step()
{
    QElapsedTimer slice;
    slice.start();
    const bool fastest = pace == asFastAsPossible;
    // Where the captured time has got to at the chosen pace.
    const double due = fastest ? 0 : double(firstMonotonic) + double(sinceStart.nsecsElapsed()) / 1e6 * pace;
    int sinceCheck = 0;
    while (havePending) {
        if (!fastest && double(pending.monotonicMs) > due)
            break;
        replayClock.set(pending.wallMs, pending.monotonicMs);
        core->pushBytes(pending.data, pending.size);
        ++played;
        fetch();
        if (++sinceCheck == kReadsBetweenClockChecks) {
            sinceCheck = 0;
            if (slice.elapsed() >= kSliceMs) {
                timer.start(0);
                return;
            }
        }
    }
    if (havePending) {
        const double waitMs = (double(pending.monotonicMs) - due) / pace;
        // Rounded up so the timer doesn't fire just before the read is due, and capped at a
        // minute.
        timer.start(int(qBound(0.0, std::ceil(waitMs), 60000.0)));
        return;
    }
    emit finished(reader.error());
}
