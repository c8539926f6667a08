// Arbitrary bytes as a capture file, read by CaptureReader.
//
// What the reader must hand out is worked out here from the bytes alone, by a
// plain walk through docs/capture-format.md: the reads (times and bytes) up to
// the first damage, and the byte offset of that damage (none for a file that
// ends after a whole record). Any difference aborts. The file lives in the
// temporary folder for the length of one input.

#define FUZZ_HARNESS_NAME "fuzz_capture_reader"
#include "fuzz_check.h"

#include "link/capture_format.h"
#include "link/capture_reader.h"

#include <QDir>
#include <QFile>

#include <cstdint>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

struct Read {
    std::int64_t wall;
    std::int64_t mono;
    std::vector<std::uint8_t> bytes;
};

constexpr std::int64_t kTimeLimit = std::int64_t(1) << 61;

// The reads up to the first damage; `damageAt` is its offset, or -1.
std::vector<Read> expectedReads(const std::uint8_t *b, size_t n, std::int64_t *damageAt)
{
    std::vector<Read> reads;
    *damageAt = -1;
    if (n < 16 || std::memcmp(b, CaptureFormat::magic, 8) != 0) {
        *damageAt = 0;
        return reads;
    }
    const int version = b[8] | (b[9] << 8);
    if (version != 1) {
        *damageAt = 8;
        return reads;
    }
    size_t pos = 16;
    bool timeKnown = false;
    std::int64_t mono = 0, offset = 0;
    const auto damage = [&](size_t at) {
        *damageAt = std::int64_t(at);
        return reads;
    };
    // A varint of at most ten bytes; false when it is longer or cut off.
    const auto varint = [&](size_t *p, std::uint64_t *value) {
        std::uint64_t v = 0;
        for (int i = 0; i < 10; ++i) {
            if (*p >= n)
                return false;
            const std::uint8_t byte = b[(*p)++];
            v |= std::uint64_t(byte & 0x7F) << (7 * i);
            if (!(byte & 0x80)) {
                *value = v;
                return true;
            }
        }
        return false;
    };
    while (pos < n) {
        const size_t at = pos;
        const std::uint8_t tag = b[pos];
        std::uint64_t length = 0, delay = 0;
        size_t p = pos + 1;
        if (tag == 0xF1) {
            if (n - pos < 17)
                return damage(at);
            std::uint64_t m = 0, w = 0;
            for (int i = 7; i >= 0; --i) {
                m = (m << 8) | b[pos + 1 + size_t(i)];
                w = (w << 8) | b[pos + 9 + size_t(i)];
            }
            const auto monoValue = std::int64_t(m), wallValue = std::int64_t(w);
            if (monoValue > kTimeLimit || monoValue < -kTimeLimit || wallValue > kTimeLimit || wallValue < -kTimeLimit)
                return damage(at);
            if (timeKnown && monoValue < mono)
                return damage(at);
            timeKnown = true;
            mono = monoValue;
            offset = wallValue - monoValue;
            pos += 17;
            continue;
        }
        if (tag < 0xF0) {
            length = (tag & 0x0F) + 1u;
            delay = tag >> 4;
        } else if (tag == 0xF0) {
            if (!varint(&p, &length) || !varint(&p, &delay))
                return damage(at);
            if (length < 1 || length > std::uint64_t(CaptureFormat::maxReadLength) || delay > std::uint64_t(kTimeLimit))
                return damage(at);
        } else {
            return damage(at);
        }
        if (!timeKnown || std::int64_t(delay) > kTimeLimit - mono || n - p < length)
            return damage(at);
        mono += std::int64_t(delay);
        reads.push_back(Read{mono + offset, mono, std::vector<std::uint8_t>(b + p, b + p + length)});
        pos = p + length;
    }
    return reads;
}

QString &filePath()
{
    static QString path = QDir::tempPath() + QStringLiteral("/fuzz_capture_reader_%1.cap").arg(::getpid());
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size)
{
    {
        QFile f(filePath());
        CHECK(f.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write %s", qPrintable(filePath()));
        CHECK(f.write(reinterpret_cast<const char *>(data), qint64(size)) == qint64(size), "short write");
    }
    std::int64_t damageAt = -1;
    const std::vector<Read> expected = expectedReads(data, size, &damageAt);

    CaptureReader reader;
    size_t got = 0;
    if (reader.open(filePath())) {
        CapturedRead r;
        while (reader.next(&r)) {
            CHECK(got < expected.size(), "read %zu handed out, %zu expected", got + 1, expected.size());
            const Read &e = expected[got];
            CHECK(r.monotonicMs == e.mono && r.wallMs == e.wall, "read %zu at %lld/%lld ms, expected %lld/%lld", got,
                  static_cast<long long>(r.monotonicMs), static_cast<long long>(r.wallMs),
                  static_cast<long long>(e.mono), static_cast<long long>(e.wall));
            CHECK(size_t(r.size) == e.bytes.size() && std::memcmp(r.data, e.bytes.data(), e.bytes.size()) == 0,
                  "read %zu: %d bytes, expected %zu, or other bytes", got, r.size, e.bytes.size());
            ++got;
        }
    }
    CHECK(got == expected.size(), "%zu reads handed out, %zu expected", got, expected.size());
    const QString error = reader.error();
    if (damageAt < 0) {
        CHECK(error.isEmpty(), "an error for a sound file: %s", qPrintable(error));
    } else {
        const QString tail = QStringLiteral(" at byte %1").arg(damageAt);
        CHECK(error.endsWith(tail) && error.startsWith(filePath() + QStringLiteral(": ")),
              "error \"%s\", expected one at byte %lld", qPrintable(error), static_cast<long long>(damageAt));
    }
    return 0;
}
