#pragma once

#include <QtGlobal>

// Where the window takes its time from. Tests replace it to step time
// without waiting.
class Clock
{
public:
    virtual ~Clock() = default;
    // Wall-clock time in milliseconds since the epoch (plot keys, CSV time).
    virtual qint64 wallMs() const;
    // A clock that never jumps (the once-per-second and forwarding schedules,
    // the time between dumped frames).
    virtual qint64 monotonicMs() const;

    static const Clock &system();
};

// A clock that stands where it was set: the time of one read of the bus, so
// that every frame that read completes shares it, and the time a replay hands
// back for each captured read.
class StampClock : public Clock
{
public:
    qint64 wall = 0;
    qint64 mono = 0;
    qint64 wallMs() const override { return wall; }
    qint64 monotonicMs() const override { return mono; }
    void set(qint64 wallMs, qint64 monotonicMs)
    {
        wall = wallMs;
        mono = monotonicMs;
    }
};

// Milliseconds between events, on a Clock's monotonic time.
class ElapsedClock
{
public:
    explicit ElapsedClock(const Clock &clock) : clock(&clock) {}
    void start() { startMs = clock->monotonicMs(); }
    // Milliseconds since the previous start or restart; starts again.
    qint64 restart()
    {
        const qint64 now = clock->monotonicMs();
        const qint64 elapsed = now - startMs;
        startMs = now;
        return elapsed;
    }

private:
    const Clock *clock;
    qint64 startMs = 0;
};
