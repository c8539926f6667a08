#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM, SIGINT and SIGHUP (shutdown, Ctrl+C, logout) into a Qt
// signal, so that the event loop ends and the normal shutdown runs: settings
// written, recordings and the dump closed. The handler only writes the
// signal's number to a pipe; everything else happens in the event loop.
// Also ignores SIGXFSZ, so that a file size limit fails the write (and is
// reported) instead of killing the program.
class TerminationSignals : public QObject
{
    Q_OBJECT
public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

signals:
    void received(int signalNumber);

private:
    void readPipe();
    QSocketNotifier *notifier = nullptr;
};
