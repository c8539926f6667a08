/*
 * Turns typed text into the address to listen on, accepting only loopback, the two wildcard
 * addresses or an address one of this machine's interfaces holds, and refusing anything else with
 * a reason; it also formats an address and port for display.
 */
#include "listen_address.h"

#include <QNetworkInterface>

namespace {
bool belongsToThisMachine(const QHostAddress &address)
{
    // Explicitly typed "0.0.0.0" or "::" is the user's own choice of every interface.
    if (address.isLoopback() || address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6)
        return true;
    const auto own = QNetworkInterface::allAddresses();
    for (const QHostAddress &a : own)
        if (a.isEqual(address, QHostAddress::TolerantConversion))
            return true;
    return false;
}
} // namespace

ListenAddress resolveListenAddress(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return {QHostAddress(QHostAddress::LocalHost), {}};
    QHostAddress address;
    if (trimmed.isEmpty() || !address.setAddress(trimmed))
        return {{}, QStringLiteral("keine gültige Adresse „%1“").arg(text)};
    if (!belongsToThisMachine(address))
        return {{}, QStringLiteral("%1 ist keine Adresse dieses Rechners").arg(trimmed)};
    return {address, {}};
}

QString hostAndPort(const QHostAddress &address, quint16 port)
{
    // Brackets keep the port's colon apart from IPv6 colons: ::1 with 5001 gives "[::1]:5001".
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                             : address.toString();
    return host + QLatin1Char(':') + QString::number(port);
}
