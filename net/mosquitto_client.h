#pragma once

#include "net/mqtt_client.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QVector>

class QHostInfo;
class QSocketNotifier;
class QTimer;
struct mosquitto;
struct mosquitto_message;
struct ssl_st;

// MqttClient on libmosquitto, driven by the Qt event loop of the thread it
// lives in: the library's socket sits on QSocketNotifiers (write only while
// the library has something to send), its housekeeping (keepalive pings,
// retries) runs on a QTimer. No thread of its own and no blocking call:
//
// - A host name is resolved with QHostInfo's asynchronous lookup and the
//   numeric address handed to the library, whose own resolving would block.
//   Each address of the answer is tried in turn.
// - The TCP connect and the TLS handshake run non-blocking on the socket.
// - With TLS, OpenSSL checks the broker's certificate against the host as
//   configured, name or address, during the handshake (libmosquitto would
//   compare it with the numeric address it was given).
//
// Every attempt gets a fresh library instance, so nothing of a failed or
// lost connection is carried into the next (the publisher sends its
// retained messages again after each connect anyway).
//
// Library callbacks only record what happened; it is acted on and signalled
// after the library call has returned, so a slot may do anything, including
// dropping the connection.
class MosquittoClient : public MqttClient
{
    Q_OBJECT
public:
    explicit MosquittoClient(QObject *parent = nullptr);
    ~MosquittoClient() override;

    void connectToBroker(const MqttConnectOptions &options) override;
    void disconnectFromBroker() override;
    bool publish(const QString &topic, const QByteArray &payload, int qos, bool retain) override;
    bool subscribe(const QString &topic, int qos) override;
    bool isConnected() const override { return state == State::Connected; }
    qint64 pendingBytes() const override { return pending; }

    // Longest wait from the start of an attempt (after the name lookup) for
    // the broker's answer to CONNECT; 0 (the default) means the keepalive.
    void setConnectTimeout(int ms) { connectTimeoutMs = ms; }
    // Longest wait for a clean disconnect to leave before the socket is
    // dropped all the same (default 2000 ms).
    void setDisconnectTimeout(int ms) { disconnectTimeoutMs = ms; }

    // Diagnostics: how often the socket notifiers have fired so far.
    quint64 socketActivations() const { return activations; }

private:
    enum class State { Idle, Resolving, Connecting, Connected, Disconnecting };
    struct Event {
        enum Kind { Connack, Disconnect, Message, Published, Error } kind;
        int code = 0;
        int sysErrno = 0;
        QString topic;
        QByteArray payload;
    };

    void startLookup();
    void lookedUp(int id, const QHostInfo &info);
    void tryAddress(int index);
    int setUpTls();
    void onReadable();
    void onWritable();
    void onHousekeeping();
    void onDeadline();
    // Acts on what the callbacks recorded after a library call returned rc.
    void afterLibraryCall(int rc, int sysErrno);
    void endSession(int rc, int sysErrno);
    void closeSession();
    void finish(const QString &reason);
    QString describeFailure(int rc, int sysErrno) const;
    QString brokerName() const;
    void updateWriteNotifier();
    void dropNotifiersOfClosedSocket();

    static void onConnectCb(mosquitto *, void *self, int rc);
    static void onDisconnectCb(mosquitto *, void *self, int rc);
    static void onPublishCb(mosquitto *, void *self, int mid);
    static void onMessageCb(mosquitto *, void *self, const mosquitto_message *message);
    static void onLogCb(mosquitto *, void *self, int level, const char *text);
    static void onTlsInfoCb(const ssl_st *ssl, int where, int value);

    MqttConnectOptions options;
    State state = State::Idle;
    mosquitto *mosq = nullptr;
    int socketFd = -1;
    QSocketNotifier *readNotifier = nullptr;
    QSocketNotifier *writeNotifier = nullptr;
    QTimer *housekeeping;
    QTimer *deadline;
    int lookupId = -1;
    QList<QHostAddress> addresses;
    int addressIndex = 0;
    QVector<Event> events;
    QHash<int, qint64> pendingByMid;
    qint64 pending = 0;
    QString refusal;      // the broker's CONNACK refusal of this attempt
    QString libraryError; // the library's last error line of this attempt
    QString tlsFailure;   // why this attempt's TLS handshake failed
    quint64 generation = 0; // advances whenever a session is closed
    quint64 activations = 0;
    int connectTimeoutMs = 0;
    int disconnectTimeoutMs = 2000;
};
