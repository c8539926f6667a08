#pragma once

#include <QByteArray>
#include <QtGlobal>

// The capture file: every read of the bus with the time it was taken, so a
// replay hands the reception core the same bytes at the same times. The
// layout is described in docs/capture-format.md; this is its one encoder.
namespace CaptureFormat {
constexpr char magic[8] = {'T', 'A', 'R', 'A', 'L', 'C', 'A', 'P'};
constexpr quint16 version = 1;
constexpr int headerSize = 16;

// Tag byte of a record. Below longReadTag the tag is a whole short read:
// (delay << 4) | (length - 1).
constexpr quint8 longReadTag = 0xF0;
constexpr quint8 clockTag = 0xF1;
constexpr int shortMaxLength = 16;
constexpr qint64 shortMaxDelay = 14;
constexpr int clockRecordSize = 1 + 8 + 8;
// No port read is anywhere near this; a larger length is damage.
constexpr qint64 maxReadLength = 16 * 1024 * 1024;

QByteArray header();
} // namespace CaptureFormat

// Turns reads into records. A read's monotonic time is stored as the delay
// since the record before; its wall time as the monotonic time plus an offset
// that only a clock record changes, so the usual read costs one byte more
// than its bytes.
class CaptureEncoder
{
public:
    // Appends the record of one read (nothing for an empty one) to `out`.
    void appendRead(QByteArray &out, qint64 wallMs, qint64 monotonicMs, const char *data, qint64 size);

private:
    bool started = false;
    qint64 lastMonotonic = 0;
    qint64 wallOffset = 0;
};
