#pragma once

#include <QObject>
#include <QSerialPort>
#include <QStringList>
#include <QTimer>

// The serial link to the bus: lists the ports, opens the chosen one with the
// bus's line settings, and re-opens it after it went away. The port and the
// retry timer are public objects so that each front end (window or headless)
// connects their signals to its own handlers, which call back in here.
class SerialLink : public QObject
{
    Q_OBJECT
public:
    static constexpr int retryIntervalMs = 3000;

    explicit SerialLink(QObject *parent = nullptr);

    // A device named on the command line, listed after the enumerated ports.
    void setExtraPort(const QString &name) { extraPort = name; }
    QString extra() const { return extraPort; }

    // The ports the system lists, then the extra one.
    QStringList portNames() const;

    // Closes any open port, then opens `name` at 9600 baud 8N1. The name is
    // remembered as the one the retry re-opens.
    bool open(const QString &name);
    bool isOpen() const { return port.isOpen(); }
    QString retryName() const { return retryPortName; }
    void setRetryName(const QString &name) { retryPortName = name; }

    // What an error of the port means: returns true when the device is gone
    // and the port was closed. Arms the retry for every real error.
    bool handleError(QSerialPort::SerialPortError error);

    // The retry timer fired: re-opens the remembered port when the system
    // lists it again, otherwise keeps looking. Returns whether it was opened.
    bool retry();

    QSerialPort port;
    QTimer retryTimer;

signals:
    void opened(const QString &name);
    void closed();

private:
    QString extraPort;
    QString retryPortName;
};
