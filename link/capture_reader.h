#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// One read of the bus as a capture holds it. `data` stays valid until the
// reader's next call.
struct CapturedRead {
    qint64 wallMs = 0;
    qint64 monotonicMs = 0;
    const char *data = nullptr;
    int size = 0;
};

// Reads a capture file (docs/capture-format.md) a read at a time, in large
// blocks. Damage ends the reading: everything before it has been handed out,
// and error() names the file and the byte offset of the damaged record.
class CaptureReader
{
public:
    // Opens `path` and checks its header.
    bool open(const QString &path);
    // The next read; false at the end of the file or at damage.
    bool next(CapturedRead *read);
    // What is wrong with the file; empty while nothing is (a clean end included).
    QString error() const { return problem; }
    // File offset of the record next() looks at.
    qint64 offset() const { return blockStart + pos; }

private:
    // Makes at least `needed` bytes from pos available; fewer only at the end of the file.
    qint64 available(qint64 needed);
    bool fail(const QString &what, qint64 at);
    bool readVarint(qint64 limit, quint64 *value);

    QFile file;
    QString path;
    QByteArray block;
    qint64 blockStart = 0; // file offset of block[0]
    qint64 pos = 0;
    bool timeKnown = false;
    qint64 lastMonotonic = 0;
    qint64 wallOffset = 0;
    QString problem;
};
