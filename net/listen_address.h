#pragma once

#include <QHostAddress>
#include <QString>

// The address the forwarding server listens on, from the text the user typed.
// A text must never widen what is listened on: "localhost" is the loopback
// address, and anything that is not an address of this machine (a typo, a
// host name, another machine's address) is refused with a reason instead of
// falling back to every interface.
struct ListenAddress {
    QHostAddress address; // null when refused
    QString refusal;      // why, for the status bar
};
ListenAddress resolveListenAddress(const QString &text);

// "127.0.0.1:5001", "[::1]:5001".
QString hostAndPort(const QHostAddress &address, quint16 port);
