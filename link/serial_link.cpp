#include "serial_link.h"

#include <QSerialPortInfo>
#include <QUrl>

namespace {

// Errors after which the device is gone (adapter unplugged). The port keeps
// reporting them for as long as it stays open, so it is closed at once.
bool meansDeviceLost(QSerialPort::SerialPortError error)
{
    return error == QSerialPort::ResourceError || error == QSerialPort::ReadError
           || error == QSerialPort::WriteError;
}

} // namespace

SerialLink::SerialLink(QObject *parent) : QObject(parent)
{
    retryTimer.setInterval(retryIntervalMs);
    connect(&port, &QSerialPort::readyRead, this, &SerialLink::readyRead);
    connect(&socket, &QTcpSocket::readyRead, this, &SerialLink::readyRead);
    connect(&socket, &QTcpSocket::connected, this, &SerialLink::socketConnected);
    connect(&socket, &QTcpSocket::errorOccurred, this, &SerialLink::socketGone);
    connect(&socket, &QTcpSocket::disconnected, this, &SerialLink::socketGone);
}

bool SerialLink::isNetworkName(const QString &name)
{
    return name.startsWith(QLatin1String("tcp://"), Qt::CaseInsensitive);
}

bool SerialLink::parseNetworkName(const QString &name, QString *host, quint16 *port, QString *error)
{
    const QUrl url(name, QUrl::StrictMode);
    const bool ok = url.isValid() && url.scheme().compare(QLatin1String("tcp"), Qt::CaseInsensitive) == 0
                    && !url.host().isEmpty() && url.port() > 0 && url.userInfo().isEmpty()
                    && (url.path().isEmpty() || url.path() == QLatin1String("/")) && !url.hasQuery()
                    && !url.hasFragment();
    if (!ok) {
        *error = QStringLiteral("%1 is not a network address of the form tcp://HOST:PORT (PORT 1 to 65535)").arg(name);
        return false;
    }
    *host = url.host();
    *port = quint16(url.port());
    return true;
}

QIODevice &SerialLink::source()
{
    if (network)
        return socket;
    return port;
}

QStringList SerialLink::portNames() const
{
    QStringList names;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        names << info.portName();
    if (!extraPort.isEmpty())
        names << extraPort;
    return names;
}

bool SerialLink::open(const QString &name)
{
    // Closing a port that is not open reports NotOpenError, which would arm
    // the retry and re-open the port 3 s after every successful open.
    if (port.isOpen()) {
        port.close();
        emit closed();
    }
    closeNetwork();
    retryPortName = name;
    network = isNetworkName(name);
    if (network)
        return openNetwork(name);
    port.clearError();
    port.setPortName(name);
    if (!port.open(QIODevice::ReadWrite))
        return false;
    port.setBaudRate(9600, QSerialPort::AllDirections);
    port.setDataBits(QSerialPort::Data8);
    port.setStopBits(QSerialPort::OneStop);
    port.setParity(QSerialPort::NoParity);
    port.setBreakEnabled(false);
    port.setFlowControl(QSerialPort::NoFlowControl);
    port.setReadBufferSize(10000);
    port.setRequestToSend(true);
    port.setDataTerminalReady(true);
    port.clear(QSerialPort::AllDirections);
    emit opened(name);
    return true;
}

bool SerialLink::handleError(QSerialPort::SerialPortError error)
{
    // A line setting the device does not support (modem lines on a
    // pseudo-terminal) leaves the link working: nothing to retry.
    if (error == QSerialPort::NoError || error == QSerialPort::UnsupportedOperationError)
        return false;
    bool lost = false;
    if (meansDeviceLost(error) && port.isOpen()) {
        port.close();
        lost = true;
        emit closed();
    }
    retryTimer.start(retryIntervalMs);
    return lost;
}

bool SerialLink::retry()
{
    retryTimer.stop();
    if (!isNetworkName(retryPortName) && !portNames().contains(retryPortName)) {
        // An unplugged adapter is not listed until it is back: keep looking.
        retryTimer.start(retryIntervalMs);
        return false;
    }
    return open(retryPortName);
}

bool SerialLink::openNetwork(const QString &name)
{
    QString host, error;
    quint16 tcpPort = 0;
    if (!parseNetworkName(name, &host, &tcpPort, &error)) {
        // Trying again cannot make the name any better.
        retryTimer.stop();
        emit unusableName(error);
        return false;
    }
    // Only ever read: nothing may reach the bus from here.
    socket.connectToHost(host, tcpPort, QIODevice::ReadOnly);
    return true;
}

void SerialLink::closeNetwork()
{
    const bool wasOpen = socketOpen;
    socketOpen = false;
    // Let go of the socket quietly: its disconnect is ours, not a loss.
    socket.blockSignals(true);
    socket.abort();
    socket.blockSignals(false);
    if (wasOpen)
        emit closed();
}

void SerialLink::socketConnected()
{
    socketOpen = true;
    emit opened(retryPortName);
}

void SerialLink::socketGone()
{
    // A refused, failed or lost connection, reported once whether it comes
    // as an error, a disconnect or both.
    if (socket.state() == QAbstractSocket::UnconnectedState && !socketOpen && retryTimer.isActive())
        return;
    const bool wasOpen = socketOpen;
    socketOpen = false;
    // What arrived before the end is still the bus's.
    if (socket.bytesAvailable() > 0)
        emit readyRead();
    socket.blockSignals(true);
    socket.abort();
    socket.blockSignals(false);
    retryTimer.start(retryIntervalMs);
    if (wasOpen)
        emit closed();
    else
        emit connectFailed();
}
