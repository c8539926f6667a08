#pragma once

#include "app/clock.h"
#include "link/link_state.h"

#include <QObject>
#include <QTimer>

// Tells no-port, silent and receiving apart. A port that is open but has
// brought no good data frame for silenceMs is silent ("connected but no
// data"); the state is re-checked once a second on the monotonic clock.
class LinkMonitor : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 silenceMs = 10000;

    explicit LinkMonitor(const Clock &clock, QObject *parent = nullptr);

    LinkState state() const { return current; }
    // Monotonic time of the last good data frame, or of the open when none came since.
    qint64 lastDataMs() const { return lastData; }

    void portOpened();
    void portClosed();
    void goodDataFrame();
    // Called by the timer; public so that a test steps it with its clock.
    void check();

signals:
    void changed(LinkState state);
    // At each check while the link stays silent, for views that count the
    // silent seconds without a timer of their own.
    void stillSilent();

private:
    void setState(LinkState next);

    const Clock &clock;
    QTimer checkTimer;
    LinkState current = LinkState::NoPort;
    qint64 lastData = 0;
};
