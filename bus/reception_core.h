#pragma once

#include "app/clock.h"
#include "bus/display_step.h"
#include "bus/frame_synchronizer.h"
#include "link/capture_writer.h"
#include "link/link_monitor.h"
#include "link/serial_link.h"
#include "net/server.h"
#include "output/csv_recorder.h"
#include "output/frame_dump.h"

#include <QObject>

// The monitor without its window: the link to the bus, the synchronizer, the
// two schedules, the CSV recorder, the frame dump and the forwarding server.
// It runs the steps of every good data frame in a fixed order:
//   1. display step (at most once a second): displayStep for the consumers
//      (panel and plot, publishers, stores), then the recorder's row;
//   2. forwarding step (every forwarding interval): the value line to the client;
//   3. dataFrameHandled, for views that follow every frame;
//   4. the frame's dump record.
// Every other good frame goes to the dump only. Consumers subscribe to the
// signals; the core knows none of them.
//
// The clock is read once per read of the port: every frame that read
// completes gets that time, and so does the read's record in the capture. A
// replay that hands back the captured times therefore takes every decision
// the live run took.
class ReceptionCore : public QObject
{
    Q_OBJECT
public:
    explicit ReceptionCore(const Clock &clock, QObject *parent = nullptr);

    // Seconds between forwarded lines (the text of the interval setting, as a number).
    void setForwardInterval(int seconds) { forwardInterval = seconds; }

    // Takes everything the link has received, one read at a time.
    void readPort();
    // Runs the bytes of one read through the capture, the synchronizer and
    // the steps, all at the time the clock shows now.
    void pushBytes(const char *data, qint64 size);

    const Clock &clock() const { return clk; }
    LinkState linkState() const { return monitor.state(); }

private:
    // The current read's time; the dump takes its times from it too.
    StampClock readTime;

public:
    // State that belongs to the bus: one per process, never reset.
    FrameSynchronizer synchronizer;
    SerialLink link;
    LinkMonitor monitor;
    CsvRecorder recorder;
    FrameDump dump;
    Server server;
    CaptureWriter capture;

signals:
    void displayStep(const DisplayStep &step);
    void dataFrameHandled(const Measurement &values, double wallSeconds);
    void linkStateChanged(LinkState state);

private:
    void takeReadTime();
    void handleDataFrame(const CompletedFrame &frame);

    const Clock &clk;
    int forwardInterval = 10;
    double nextDisplayTime = 0; // monotonic seconds
    double nextSendTime = 0;    // monotonic seconds
    bool wallOffsetKnown = false;
    qint64 wallOffset = 0; // wall minus monotonic time of the reads
};
