#include "reception_core.h"

#include "net/forward_line.h"

namespace {
QByteArray payloadOf(const CompletedFrame &frame)
{
    return QByteArray::fromRawData(reinterpret_cast<const char *>(frame.bytes.data()), frame.length);
}
} // namespace

ReceptionCore::ReceptionCore(const Clock &clock, QObject *parent)
    : QObject(parent), monitor(clock), dump(readTime), clk(clock)
{
    connect(&link, &SerialLink::opened, &monitor, &LinkMonitor::portOpened);
    connect(&link, &SerialLink::closed, &monitor, &LinkMonitor::portClosed);
    connect(&monitor, &LinkMonitor::changed, this, &ReceptionCore::linkStateChanged);
}

void ReceptionCore::readPort()
{
    char buffer[4096];
    QIODevice &source = link.source();
    while (source.bytesAvailable() > 0) {
        const qint64 n = source.read(buffer, sizeof buffer);
        if (n <= 0)
            break;
        pushBytes(buffer, n);
    }
}

void ReceptionCore::takeReadTime()
{
    const qint64 mono = clk.monotonicMs();
    const qint64 offset = clk.wallMs() - mono;
    // The two clocks are read one after the other and each is cut to whole
    // milliseconds, so their difference wobbles by one from read to read. Only
    // a real move (the wall clock set or slewed) is taken over, so the reads'
    // wall times keep a steady distance to their monotonic times and the
    // capture needs no wall time per read.
    if (!wallOffsetKnown || qAbs(offset - wallOffset) > 1) {
        wallOffset = offset;
        wallOffsetKnown = true;
    }
    readTime.set(mono + wallOffset, mono);
}

void ReceptionCore::pushBytes(const char *data, qint64 size)
{
    if (size <= 0)
        return;
    takeReadTime();
    capture.write(readTime.wall, readTime.mono, data, size);
    for (qint64 i = 0; i < size; ++i) {
        const auto frame = synchronizer.pushByte(std::uint8_t(data[i]));
        if (!frame)
            continue;
        if (frame->kind == FrameKind::SyncFC3E)
            handleDataFrame(*frame);
        else
            dump.dump(dumpLabel(frame->kind), payloadOf(*frame), frame->length);
    }
}

void ReceptionCore::handleDataFrame(const CompletedFrame &frame)
{
    const Measurement m = decodeDataFrame(frame.bytes);
    monitor.goodDataFrame();

    // Plot keys and recording times are wall-clock; the schedules run on the
    // monotonic clock so that a clock set back does not stop them.
    const qint64 wallMs = readTime.wall;
    const double tick = double(readTime.mono) / 1000.0;

    if (tick >= nextDisplayTime) {
        nextDisplayTime = tick + 1.0;
        const DisplayStep step{m, wallMs, synchronizer.counters(FrameKind::SyncFC3E)};
        emit displayStep(step);
        recorder.writeRow(step);
    }

    if (tick >= nextSendTime) {
        nextSendTime = tick + forwardInterval;
        if (server.isConnected())
            server.send(formatForwardLine(m));
    }

    emit dataFrameHandled(m, double(wallMs) / 1000.0);
    dump.dump(1, payloadOf(frame), frame.length);
}
