#pragma once

#include "app/clock.h"

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QTimer>

// The frame dump: every good frame as a hex record, headed by the time since
// the previous dumped frame. Records are collected in memory and reach the
// file at least once a second (and when the file closes), so a busy bus does
// not cost a system call per frame and a stop loses nothing.
class FrameDump : public QObject
{
    Q_OBJECT
public:
    static constexpr int flushIntervalMs = 1000;

    explicit FrameDump(const Clock &clock, QObject *parent = nullptr);
    ~FrameDump() override;

    // Creates or empties the file at `path` (a regular file only).
    bool open(const QString &path);
    // Writes what is collected, then closes.
    void close();
    bool isOpen() const { return file.isOpen(); }

    // Records one frame while the file is open; only then restarts the time
    // between dumped frames.
    void dump(int dumpLabel, const QByteArray &payload, int length);

    // Hands the collected records to the system; on failure the file is closed
    // and writeFailed tells why.
    void flush();

signals:
    void writeFailed(const QString &message);

private:
    QFile file;
    QByteArray pending;
    ElapsedClock sinceLastFrame;
    QTimer flushTimer;
};
