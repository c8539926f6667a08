/*
 * Writes a capture to a newly created file or to a given descriptor. create() or attach() resets
 * the encoder and writes the header, and write() encodes each read and puts it out at once. Any
 * failed put closes the capture. A file goes through appendWhole, while for a descriptor put()
 * loops over ::write itself.
 */
#include "capture_writer.h"

#include "output/csv_recorder.h"
#include "output/safe_file.h"

#include <cerrno>
#include <unistd.h>

bool CaptureWriter::create(const QString &path, QString *error)
{
    close();
    stream = false;
    // A fresh encoder, so the first read of this capture starts with a clock record.
    encoder = CaptureEncoder();
    if (nameTaken(path)) {
        *error = QStringLiteral("%1 exists; a capture is never overwritten").arg(path);
        return false;
    }
    if (!openRegularFile(file, path, FileOpen::CreateNew)) {
        *error = QStringLiteral("cannot create the capture file %1").arg(path);
        return false;
    }
    if (put(CaptureFormat::header()) != WriteOutcome::Written) {
        *error = QStringLiteral("cannot write the capture file %1").arg(path);
        close();
        return false;
    }
    return true;
}

bool CaptureWriter::attach(int fd, QString *error)
{
    close();
    stream = true;
    encoder = CaptureEncoder();
    // DontCloseHandle leaves the descriptor open when the capture closes.
    if (!file.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle)
        || put(CaptureFormat::header()) != WriteOutcome::Written) {
        *error = QStringLiteral("cannot write the capture to descriptor %1").arg(fd);
        close();
        return false;
    }
    return true;
}

void CaptureWriter::write(qint64 wallMs, qint64 monotonicMs, const char *data, qint64 size)
{
    if (!file.isOpen())
        return;
    record.clear();
    encoder.appendRead(record, wallMs, monotonicMs, data, size);
    if (record.isEmpty())
        return;
    const WriteOutcome outcome = put(record);
    if (outcome == WriteOutcome::Written)
        return;
    close();
    // Emitted after close(), so isOpen() is already false in the handlers of writeFailed.
    emit writeFailed(writeFailureMessage(outcome == WriteOutcome::DiskFull));
}

WriteOutcome CaptureWriter::put(const QByteArray &bytes)
{
    // A file is cut back to whole records when a write fails; a pipe cannot
    // be, so there the reader finds the cut.
    if (!stream)
        return appendWhole(file, bytes);
    const char *data = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(file.handle(), data, size_t(left));
        // Interrupted by a signal before anything was written: try again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return (n < 0 && (errno == ENOSPC || errno == EDQUOT)) ? WriteOutcome::DiskFull : WriteOutcome::Failed;
        // Short writes are continued from where the system stopped.
        data += n;
        left -= n;
    }
    return WriteOutcome::Written;
}
