#pragma once

#include <QObject>
#include <QSerialPort>
#include <QStringList>
#include <QTcpSocket>
#include <QTimer>

// The link to the bus: lists the ports, opens the chosen one with the bus's
// line settings, and re-opens it after it went away. The link is a serial
// port, or a TCP connection to a network serial server (ser2net and the
// like) named "tcp://HOST:PORT"; either way the bytes come from source().
//
// The serial port and the retry timer are public objects so that each front
// end (window or headless) connects their signals to its own handlers, which
// call back in here. The TCP connection handles its own errors: refused or
// lost, it counts as no port and is tried again on the same timer.
class SerialLink : public QObject
{
    Q_OBJECT
public:
    static constexpr int retryIntervalMs = 3000;

    explicit SerialLink(QObject *parent = nullptr);

    // True for a name of the form "tcp://...", which is opened as a network link.
    static bool isNetworkName(const QString &name);
    // Host and port of a network name; false with the reason when it does not parse.
    static bool parseNetworkName(const QString &name, QString *host, quint16 *port, QString *error);

    // A device named on the command line, listed after the enumerated ports.
    void setExtraPort(const QString &name) { extraPort = name; }
    QString extra() const { return extraPort; }

    // The ports the system lists, then the extra one.
    QStringList portNames() const;

    // Closes any open link, then opens `name`: a serial port at 9600 baud
    // 8N1, opened at once, or a network name, whose connection is under way
    // when this returns true (opened follows, or connectFailed and the
    // retry). The name is remembered as the one the retry re-opens. A network
    // name that does not parse is refused with unusableName and no retry.
    bool open(const QString &name);
    bool isOpen() const { return port.isOpen() || socketOpen; }
    QString retryName() const { return retryPortName; }
    void setRetryName(const QString &name) { retryPortName = name; }

    // Where the received bytes are read from.
    QIODevice &source();

    // What an error of the serial port means: returns true when the device
    // is gone and the port was closed. Arms the retry for every real error.
    bool handleError(QSerialPort::SerialPortError error);

    // The retry timer fired: re-opens the remembered port when the system
    // lists it again (a network name is always tried), otherwise keeps
    // looking. Returns whether it was opened or is being connected.
    bool retry();

    QSerialPort port;
    QTimer retryTimer;

signals:
    void opened(const QString &name);
    void closed();
    // Bytes arrived on whichever link is open.
    void readyRead();
    // A network connection could not be made; the retry is armed.
    void connectFailed();
    // A name that can never be opened, and why.
    void unusableName(const QString &message);

private:
    bool openNetwork(const QString &name);
    void closeNetwork();
    void socketConnected();
    void socketGone();

    QTcpSocket socket;
    bool network = false;    // the current name is a network name
    bool socketOpen = false; // connected, and opened has been told
    QString extraPort;
    QString retryPortName;
};
