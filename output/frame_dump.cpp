/*
 * Collects hex records of dumped frames in `pending` and writes them to one file. A batch is
 * written as soon as 64 KiB have gathered, and otherwise on each tick of the one-second timer,
 * which runs only while the file is open. close() flushes before closing. A failed write closes
 * the file and stops the timer, after which dump() ignores frames until open() succeeds again.
 */
#include "frame_dump.h"

#include "output/csv_recorder.h"
#include "output/dump_format.h"
#include "output/safe_file.h"

namespace {
// Collected bytes that are written at once rather than at the next tick.
constexpr int kFlushAtBytes = 64 * 1024;
} // namespace

FrameDump::FrameDump(const Clock &clock, QObject *parent) : QObject(parent), sinceLastFrame(clock)
{
    // Started here, so the first record's gap counts from construction when no frame has been
    // dumped before.
    sinceLastFrame.start();
    flushTimer.setInterval(flushIntervalMs);
    connect(&flushTimer, &QTimer::timeout, this, &FrameDump::flush);
}

FrameDump::~FrameDump()
{
    close();
}

bool FrameDump::open(const QString &path)
{
    close();
    if (!openRegularFile(file, path, FileOpen::CreateOrTruncate))
        return false;
    flushTimer.start();
    return true;
}

void FrameDump::close()
{
    flush();
    flushTimer.stop();
    file.close();
}

void FrameDump::dump(int dumpLabel, const QByteArray &payload, int length)
{
    if (!file.isOpen())
        return;
    pending += dumpRecord(dumpLabel, payload, length, sinceLastFrame.restart());
    if (pending.size() >= kFlushAtBytes)
        flush();
}

void FrameDump::flush()
{
    if (pending.isEmpty() || !file.isOpen())
        return;
    const WriteOutcome outcome = appendWhole(file, pending);
    // Cleared even on failure: the failed batch goes with the closed file and is not tried again.
    pending.clear();
    if (outcome == WriteOutcome::Written)
        return;
    flushTimer.stop();
    file.close();
    emit writeFailed(writeFailureMessage(outcome == WriteOutcome::DiskFull));
}
