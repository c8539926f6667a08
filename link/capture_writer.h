#pragma once

#include "link/capture_format.h"
#include "output/safe_file.h"

#include <QFile>
#include <QObject>

// Writes a capture file as the reads come: each read's record goes to the
// system at once, so a crash loses at most the read being written.
class CaptureWriter : public QObject
{
    Q_OBJECT
public:
    explicit CaptureWriter(QObject *parent = nullptr) : QObject(parent) {}
    ~CaptureWriter() override { close(); }

    // Makes the file at `path` and writes its header. A capture is never
    // overwritten: anything at that name is refused.
    bool create(const QString &path, QString *error);
    // Writes to an open descriptor (a pipe, standard output) instead.
    bool attach(int fd, QString *error);
    bool isOpen() const { return file.isOpen(); }
    void close() { file.close(); }

    // Records one read. On failure the capture closes and writeFailed says why.
    void write(qint64 wallMs, qint64 monotonicMs, const char *data, qint64 size);

signals:
    void writeFailed(const QString &message);

private:
    WriteOutcome put(const QByteArray &bytes);

    QFile file;
    bool stream = false;
    CaptureEncoder encoder;
    QByteArray record;
};
