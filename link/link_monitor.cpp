/*
 * Tracks the link state from port events and a one-second check. The last good frame time, read
 * from the given clock, decides when Receiving drops to Silent. setState emits changed only on a
 * real change.
 */
#include "link_monitor.h"

LinkMonitor::LinkMonitor(const Clock &clock, QObject *parent) : QObject(parent), clock(clock)
{
    checkTimer.setInterval(1000);
    connect(&checkTimer, &QTimer::timeout, this, &LinkMonitor::check);
}

void LinkMonitor::portOpened()
{
    // Open but nothing heard yet: silent until the first good data frame.
    lastData = clock.monotonicMs();
    setState(LinkState::Silent);
    checkTimer.start();
}

void LinkMonitor::portClosed()
{
    checkTimer.stop();
    setState(LinkState::NoPort);
}

void LinkMonitor::goodDataFrame()
{
    lastData = clock.monotonicMs();
    setState(LinkState::Receiving);
}

void LinkMonitor::check()
{
    // Silent stays Silent until a frame arrives, and each check then emits stillSilent.
    if (current == LinkState::Receiving && clock.monotonicMs() - lastData >= silenceMs)
        setState(LinkState::Silent);
    else if (current == LinkState::Silent)
        emit stillSilent();
}

void LinkMonitor::setState(LinkState next)
{
    if (next == current)
        return;
    current = next;
    emit changed(next);
}
