#pragma once
// Shared pieces of the tests that need no window: a clock the test steps, a
// pseudo-terminal as the serial port, and data frames of the example values.

#include "app/clock.h"
#include "bus/frame_encoder.h"
#include "example_values.h"

#include <QtTest>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

class TestClock : public Clock
{
public:
    qint64 wall = 1751533507000; // 2025-07-03, a summer day
    qint64 mono = 0;
    qint64 wallMs() const override { return wall; }
    qint64 monotonicMs() const override { return mono; }
    void advance(qint64 ms)
    {
        wall += ms;
        mono += ms;
    }
};

// The controller's side of a pseudo-terminal; the window opens the other side
// (or a symlink to it) as its serial port.
class Pty
{
public:
    Pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            qFatal("no pseudo-terminal");
        // A program the test starts must not hold the adapter's side open.
        fcntl(master, F_SETFD, FD_CLOEXEC);
        termios t;
        tcgetattr(master, &t);
        cfmakeraw(&t);
        tcsetattr(master, TCSANOW, &t);
        path = QString::fromLocal8Bit(ptsname(master));
    }
    ~Pty() { close(); }
    void write(const QByteArray &bytes) const
    {
        if (::write(master, bytes.constData(), size_t(bytes.size())) != bytes.size())
            qFatal("pty write failed");
    }
    void close()
    {
        if (master >= 0)
            ::close(master);
        master = -1;
    }
    QString path;

private:
    int master = -1;
};

// The example values with another collector temperature.
inline Measurement sampleMeasurement(double tsa = 45.0)
{
    Measurement m = exampleMeasurement();
    m.tsa = tsa;
    return m;
}

inline QByteArray dataFrame(const Measurement &m)
{
    return encodeFrame(FrameKind::SyncFC3E, encodeDataBody(m));
}

