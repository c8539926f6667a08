#include "serial_link.h"

#include <QSerialPortInfo>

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
    port.clearError();
    port.setPortName(name);
    retryPortName = name;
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
    if (!portNames().contains(retryPortName)) {
        // An unplugged adapter is not listed until it is back: keep looking.
        retryTimer.start(retryIntervalMs);
        return false;
    }
    return open(retryPortName);
}
