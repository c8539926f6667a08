/*
 * Decodes a capture through a sliding buffer. available() refills the buffer while keeping the
 * unread tail, and next() decodes one tag at a time, folding clock records into the running
 * monotonic time and wall offset. fail() stores the first damage, so every later next() returns
 * false. open() resets all state and leaves pos just past the header; handed-out data points into
 * the buffer, which moves on refill.
 */
#include "capture_reader.h"

#include "link/capture_format.h"

#include <cstring>

namespace {
constexpr qint64 kBlockSize = 1 << 20;
// Tag, length and delay of the longest read header.
constexpr qint64 kLongestHeader = 1 + 10 + 10;
// Times beyond this many milliseconds either side of 1970 (73 million years)
// are damage; within it, no sum of a time, an offset and a delay overflows.
constexpr qint64 kTimeLimit = qint64(1) << 61;

// Byte 7 is shifted in first, so byte 0 ends lowest: little-endian, as appendLe64 writes it.
qint64 le64At(const char *p)
{
    quint64 v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | quint8(p[i]);
    return qint64(v);
}
} // namespace

bool CaptureReader::open(const QString &filePath)
{
    using namespace CaptureFormat;
    path = filePath;
    problem.clear();
    block.clear();
    blockStart = pos = 0;
    timeKnown = false;
    file.close();
    file.setFileName(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot be read (%1)").arg(file.errorString()), 0);
    if (available(headerSize) < headerSize || std::memcmp(block.constData(), magic, sizeof magic) != 0)
        return fail(QStringLiteral("not a capture file (no capture header)"), 0);
    // The version is little-endian in bytes 8 and 9, right after the 8-byte magic.
    const int fileVersion = quint8(block[8]) | (quint8(block[9]) << 8);
    if (fileVersion > version)
        return fail(QStringLiteral("capture version %1 is newer than this program reads (%2)").arg(fileVersion).arg(version), 8);
    if (fileVersion < 1)
        return fail(QStringLiteral("not a capture file (version 0)"), 8);
    pos = headerSize;
    return true;
}

bool CaptureReader::fail(const QString &what, qint64 at)
{
    problem = QStringLiteral("%1: %2 at byte %3").arg(path, what).arg(at);
    return false;
}

qint64 CaptureReader::available(qint64 needed)
{
    qint64 have = block.size() - pos;
    if (have >= needed || !file.isOpen())
        return have;
    // Keep the unread tail and add whole blocks after it.
    block.remove(0, int(pos));
    blockStart += pos;
    pos = 0;
    while (have < needed) {
        // Reads at least a megabyte at a time, so small records don't each cost a read call.
        const qint64 want = qMax(needed - have, kBlockSize);
        const int oldSize = block.size();
        block.resize(int(oldSize + want));
        const qint64 n = file.read(block.data() + oldSize, want);
        // Shrinks back to what was really read. A failed read (-1) counts as zero and closes the
        // file, so later calls return the tail as it is.
        block.resize(int(oldSize + qMax<qint64>(n, 0)));
        if (n <= 0) {
            file.close();
            break;
        }
        have += n;
    }
    return have;
}

bool CaptureReader::readVarint(qint64 limit, quint64 *value)
{
    quint64 v = 0;
    // Ten bytes at most; in the tenth only the lowest bit reaches the value, and a tenth byte with
    // its high bit set ends as malformed.
    for (int shift = 0; shift < 64; shift += 7) {
        if (pos >= limit)
            return false;
        const quint8 byte = quint8(block[int(pos++)]);
        v |= quint64(byte & 0x7F) << shift;
        if (!(byte & 0x80)) {
            *value = v;
            return true;
        }
    }
    return false;
}

bool CaptureReader::next(CapturedRead *read)
{
    using namespace CaptureFormat;
    if (!problem.isEmpty())
        return false;
    for (;;) {
        // Taken before available() can shift the buffer, so error messages name the record's file
        // offset.
        const qint64 at = offset();
        const qint64 have = available(kLongestHeader);
        // No bytes at all left here means the file ended on a record boundary.
        if (have == 0)
            return false; // a clean end
        const qint64 start = pos;
        const quint8 tag = quint8(block[int(pos)]);
        qint64 size = 0;
        qint64 delay = 0;
        if (tag < longReadTag) {
            ++pos;
            // The low nibble is the length minus one and the high nibble the delay: 0x34 gives 5
            // bytes after 3 ms.
            size = (tag & 0x0F) + 1;
            delay = tag >> 4;
        } else if (tag == longReadTag) {
            ++pos;
            quint64 length = 0, wait = 0;
            const qint64 limit = start + have;
            if (!readVarint(limit, &length) || !readVarint(limit, &wait)) {
                // Out of bytes, or a number longer than ten.
                const bool cut = pos >= limit;
                // pos goes back to the record start so that offset() still names the damaged
                // record.
                pos = start;
                return fail(cut ? QStringLiteral("the file ends in the middle of a record")
                                : QStringLiteral("a malformed number"),
                            at);
            }
            if (length < 1 || length > quint64(maxReadLength)) {
                pos = start;
                return fail(QStringLiteral("a read of %1 bytes (1 to %2 make sense)").arg(length).arg(maxReadLength), at);
            }
            if (wait > quint64(kTimeLimit)) {
                pos = start;
                return fail(QStringLiteral("a time out of range"), at);
            }
            size = qint64(length);
            delay = qint64(wait);
        } else if (tag == clockTag) {
            if (available(clockRecordSize) < clockRecordSize)
                return fail(QStringLiteral("the file ends in the middle of a record"), at);
            const qint64 monotonic = le64At(block.constData() + pos + 1);
            const qint64 wall = le64At(block.constData() + pos + 9);
            // Compared without qAbs(): the lowest 64-bit number has no positive counterpart.
            if (monotonic < -kTimeLimit || monotonic > kTimeLimit || wall < -kTimeLimit || wall > kTimeLimit)
                return fail(QStringLiteral("a time out of range"), at);
            // The first clock record sets the time unchecked; only later ones can be compared.
            if (timeKnown && monotonic < lastMonotonic)
                return fail(QStringLiteral("the time runs backwards (%1 ms before the read before)")
                                .arg(lastMonotonic - monotonic),
                            at);
            pos += clockRecordSize;
            timeKnown = true;
            lastMonotonic = monotonic;
            wallOffset = wall - monotonic;
            // A clock record yields no read, so the loop goes on to the record after it.
            continue;
        } else {
            return fail(QStringLiteral("an unknown record type 0x%1").arg(tag, 2, 16, QLatin1Char('0')), at);
        }
        if (!timeKnown) {
            pos = start;
            return fail(QStringLiteral("a read before any time"), at);
        }
        // Written as a subtraction so the check itself can't overflow; the new time then stays
        // within kTimeLimit.
        if (delay > kTimeLimit - lastMonotonic) {
            pos = start;
            return fail(QStringLiteral("a time out of range"), at);
        }
        // The payload may reach far past the header bytes, and this refill may move the buffer, so
        // data is pointed at only afterwards.
        if (available(size) < size)
            return fail(QStringLiteral("the file ends in the middle of a record"), at);
        lastMonotonic += delay;
        read->monotonicMs = lastMonotonic;
        read->wallMs = lastMonotonic + wallOffset;
        read->data = block.constData() + pos;
        read->size = int(size);
        pos += size;
        return true;
    }
}
