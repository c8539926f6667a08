/*
 * Encodes bus reads into capture records. header() gives the fixed file start. appendRead keeps
 * the last monotonic time and the wall offset between calls, and writes a clock record only when
 * either can't be carried forward.
 */
#include "capture_format.h"

namespace {

void appendLe64(QByteArray &out, qint64 value)
{
    const auto v = quint64(value);
    for (int i = 0; i < 8; ++i)
        out += char(quint8(v >> (8 * i)));
}

// Seven bits per byte, low bits first, with the high bit set on all but the last: 300 becomes 0xAC
// 0x02.
void appendVarint(QByteArray &out, quint64 value)
{
    while (value >= 0x80) {
        out += char(quint8(value) | 0x80);
        value >>= 7;
    }
    out += char(quint8(value));
}

} // namespace

QByteArray CaptureFormat::header()
{
    QByteArray out(magic, sizeof magic);
    out += char(quint8(version));
    out += char(quint8(version >> 8));
    out += QByteArray(headerSize - out.size(), '\0');
    return out;
}

void CaptureEncoder::appendRead(QByteArray &out, qint64 wallMs, qint64 monotonicMs, const char *data, qint64 size)
{
    using namespace CaptureFormat;
    if (size <= 0)
        return;
    const qint64 offset = wallMs - monotonicMs;
    // A clock that went back is written as it came; the reader refuses it,
    // which is what such a file deserves.
    if (!started || offset != wallOffset || monotonicMs < lastMonotonic) {
        out += char(clockTag);
        appendLe64(out, monotonicMs);
        appendLe64(out, wallMs);
        started = true;
        wallOffset = offset;
        lastMonotonic = monotonicMs;
    }
    const qint64 delay = monotonicMs - lastMonotonic;
    if (size <= shortMaxLength && delay <= shortMaxDelay) {
        // Delay 3 ms with 5 bytes gives (3 << 4) | 4 = 0x34; the largest short tag, 0xEF, stays
        // below longReadTag.
        out += char(quint8((delay << 4) | (size - 1)));
    } else {
        out += char(longReadTag);
        appendVarint(out, quint64(size));
        appendVarint(out, quint64(delay));
    }
    out.append(data, int(size));
    lastMonotonic = monotonicMs;
}
