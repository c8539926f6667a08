#include "mosquitto_client.h"

#include <QFile>
#include <QHostInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

// The library keeps process-wide state (OpenSSL among it); it is set up once
// and left for the process's end.
void initLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// Where a TLS context keeps the client it belongs to; an index of our own,
// so that nothing else stored on the context is disturbed.
int contextIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Bytes the kernel may queue for the broker (it doubles the figure).
constexpr int kSendBufferBytes = 64 * 1024;

// Housekeeping pace: the library wants its misc call about once a second.
constexpr int kHousekeepingMs = 500;

// QoS 1 messages the library sends before waiting for acknowledgements. It
// holds any more back in a queue of its own, where a later QoS 0 message
// could overtake them; the publisher bounds what is outstanding by bytes
// (pendingBytes()) instead, so the library's limit is set out of the way.
constexpr int kMaxInflight = 65535;

} // namespace

MosquittoClient::MosquittoClient(QObject *parent)
    : MqttClient(parent)
    , housekeeping(new QTimer(this))
    , deadline(new QTimer(this))
{
    initLibrary();
    housekeeping->setInterval(kHousekeepingMs);
    connect(housekeeping, &QTimer::timeout, this, &MosquittoClient::onHousekeeping);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, &MosquittoClient::onDeadline);
}

MosquittoClient::~MosquittoClient()
{
    closeSession();
}

void MosquittoClient::connectToBroker(const MqttConnectOptions &newOptions)
{
    closeSession();
    options = newOptions;
    state = State::Resolving;
    const quint64 gen = generation;
    // Started from the event loop so that even an immediate failure is
    // signalled after this call has returned.
    QMetaObject::invokeMethod(
        this,
        [this, gen] {
            if (gen == generation && state == State::Resolving)
                startLookup();
        },
        Qt::QueuedConnection);
}

void MosquittoClient::startLookup()
{
    const QHostAddress numeric(options.host);
    if (!numeric.isNull()) {
        addresses = {numeric};
        tryAddress(0);
        return;
    }
    // The answer is delivered through the event loop, after lookupHost()
    // has returned the id it is matched with.
    const int id = QHostInfo::lookupHost(options.host, this, [this](const QHostInfo &info) {
        lookedUp(info.lookupId(), info);
    });
    lookupId = id;
}

void MosquittoClient::lookedUp(int id, const QHostInfo &info)
{
    if (id != lookupId || state != State::Resolving)
        return;
    lookupId = -1;
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        state = State::Idle;
        const QString why = info.error() != QHostInfo::NoError ? info.errorString() : QStringLiteral("no address");
        finish(QStringLiteral("cannot resolve the broker's host name \"%1\": %2").arg(options.host, why));
        return;
    }
    addresses = info.addresses();
    tryAddress(0);
}

void MosquittoClient::tryAddress(int index)
{
    addressIndex = index;
    refusal.clear();
    libraryError.clear();
    tlsFailure.clear();
    state = State::Connecting;

    const QByteArray clientId = options.clientId.toUtf8();
    mosq = mosquitto_new(clientId.isEmpty() ? nullptr : clientId.constData(), true, this);
    if (!mosq) {
        state = State::Idle;
        finish(QStringLiteral("cannot create an MQTT client (client id \"%1\")").arg(options.clientId));
        return;
    }
    mosquitto_connect_callback_set(mosq, &MosquittoClient::onConnectCb);
    mosquitto_disconnect_callback_set(mosq, &MosquittoClient::onDisconnectCb);
    mosquitto_publish_callback_set(mosq, &MosquittoClient::onPublishCb);
    mosquitto_message_callback_set(mosq, &MosquittoClient::onMessageCb);
    mosquitto_log_callback_set(mosq, &MosquittoClient::onLogCb);
    mosquitto_max_inflight_messages_set(mosq, kMaxInflight);

    int rc = MOSQ_ERR_SUCCESS;
    if (!options.user.isEmpty()) {
        const QByteArray user = options.user.toUtf8();
        const QByteArray password = options.password.toUtf8();
        rc = mosquitto_username_pw_set(mosq, user.constData(), password.isEmpty() ? nullptr : password.constData());
    }
    if (rc == MOSQ_ERR_SUCCESS && !options.willTopic.isEmpty()) {
        const QByteArray topic = options.willTopic.toUtf8();
        rc = mosquitto_will_set(mosq, topic.constData(), int(options.willPayload.size()),
                                options.willPayload.constData(), options.willQos, options.willRetain);
    }
    if (rc == MOSQ_ERR_SUCCESS && options.tls)
        rc = setUpTls();

    int sysErrno = 0;
    if (rc == MOSQ_ERR_SUCCESS) {
        const QByteArray address = addresses.at(index).toString().toLatin1();
        errno = 0;
        rc = mosquitto_connect_bind_async(mosq, address.constData(), options.port, options.keepaliveSeconds, nullptr);
        sysErrno = errno;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        endSession(rc, sysErrno);
        return;
    }

    socketFd = mosquitto_socket(mosq);
    if (socketFd < 0) {
        endSession(MOSQ_ERR_NO_CONN, 0);
        return;
    }
    // The kernel would otherwise let its send queue grow to megabytes for a
    // broker that stops reading: stale states that nobody wants any more.
    // This is plenty for a state a second.
    const int sendBuffer = kSendBufferBytes;
    ::setsockopt(socketFd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    readNotifier = new QSocketNotifier(socketFd, QSocketNotifier::Read, this);
    connect(readNotifier, &QSocketNotifier::activated, this, &MosquittoClient::onReadable);
    writeNotifier = new QSocketNotifier(socketFd, QSocketNotifier::Write, this);
    connect(writeNotifier, &QSocketNotifier::activated, this, &MosquittoClient::onWritable);
    housekeeping->start();
    deadline->start(connectTimeoutMs > 0 ? connectTimeoutMs : options.keepaliveSeconds * 1000);
    afterLibraryCall(MOSQ_ERR_SUCCESS, 0);
}

int MosquittoClient::setUpTls()
{
    // The whole TLS setup is ours, handed to the library as a finished
    // context that it uses as it is. Its own certificate check would compare
    // the certificate with the host it connects to, which is the numeric
    // address here also for a broker configured by name, and it depends on
    // library state that only its own contexts set up. OpenSSL checks the
    // chain and the host as configured (name or address) inside the
    // handshake, before the user name and password leave.
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (!context) {
        libraryError = QStringLiteral("cannot set up TLS");
        return MOSQ_ERR_TLS;
    }
    int rc = MOSQ_ERR_SUCCESS;
    const QByteArray caFile = QFile::encodeName(options.caFile);
    const QByteArray host = options.host.toUtf8();
    X509_VERIFY_PARAM *param = SSL_CTX_get0_param(context);
    const bool numeric = !QHostAddress(options.host).isNull();
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    if ((caFile.isEmpty() ? SSL_CTX_set_default_verify_paths(context)
                          : SSL_CTX_load_verify_locations(context, caFile.constData(), nullptr))
        != 1) {
        libraryError = caFile.isEmpty() ? QStringLiteral("the system's trusted certificates cannot be read")
                                        : QStringLiteral("CA file \"%1\" cannot be read").arg(options.caFile);
        rc = MOSQ_ERR_TLS;
    } else if ((numeric ? X509_VERIFY_PARAM_set1_ip_asc(param, host.constData())
                        : X509_VERIFY_PARAM_set1_host(param, host.constData(), 0))
               != 1) {
        libraryError = QStringLiteral("cannot check certificates for \"%1\"").arg(options.host);
        rc = MOSQ_ERR_TLS;
    } else {
        SSL_CTX_set_ex_data(context, contextIndex(), this);
        SSL_CTX_set_info_callback(context, &MosquittoClient::onTlsInfoCb);
        // Without this the library would add its own settings, and insist
        // on a CA file of its own, to the context.
        mosquitto_int_option(mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
        rc = mosquitto_void_option(mosq, MOSQ_OPT_SSL_CTX, context);
    }
    SSL_CTX_free(context); // the library holds its own reference
    return rc;
}

void MosquittoClient::disconnectFromBroker()
{
    if (state == State::Idle || state == State::Disconnecting)
        return;
    if (state != State::Connected) {
        closeSession();
        finish(QString());
        return;
    }
    state = State::Disconnecting;
    deadline->start(disconnectTimeoutMs);
    // The DISCONNECT usually leaves at once; the library then closes the
    // socket and reports it through the disconnect callback.
    const int rc = mosquitto_disconnect(mosq);
    dropNotifiersOfClosedSocket();
    if (rc != MOSQ_ERR_SUCCESS) {
        closeSession();
        finish(QString());
        return;
    }
    const quint64 gen = generation;
    QMetaObject::invokeMethod(
        this,
        [this, gen] {
            if (gen == generation)
                afterLibraryCall(MOSQ_ERR_SUCCESS, 0);
        },
        Qt::QueuedConnection);
    updateWriteNotifier();
}

bool MosquittoClient::publish(const QString &topic, const QByteArray &payload, int qos, bool retain)
{
    if (state != State::Connected)
        return false;
    const QByteArray topicBytes = topic.toUtf8();
    int mid = 0;
    errno = 0;
    const int rc = mosquitto_publish(mosq, &mid, topicBytes.constData(), int(payload.size()), payload.constData(), qos,
                                     retain);
    const int sysErrno = errno;
    dropNotifiersOfClosedSocket();
    if (rc == MOSQ_ERR_SUCCESS) {
        const qint64 size = topicBytes.size() + payload.size();
        pendingByMid.insert(mid, size);
        pending += size;
    }
    // The library may have written the message at once and said so through
    // the publish callback: settle the count now. Anything else it recorded
    // (a write that failed) is acted on from the event loop.
    for (int i = 0; i < events.size();) {
        if (events[i].kind == Event::Published) {
            pending -= pendingByMid.take(events[i].code);
            events.removeAt(i);
        } else {
            ++i;
        }
    }
    const bool accepted = rc == MOSQ_ERR_SUCCESS;
    if (!accepted || !events.isEmpty()) {
        const quint64 gen = generation;
        QMetaObject::invokeMethod(
            this,
            [this, gen, rc, sysErrno] {
                if (gen != generation)
                    return;
                // Refusals of the message itself (too large, bad topic) leave
                // the connection as it is; the rest mean it is broken.
                const bool broken = rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO
                                    || rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_PROTOCOL;
                afterLibraryCall(broken ? rc : MOSQ_ERR_SUCCESS, sysErrno);
            },
            Qt::QueuedConnection);
    }
    updateWriteNotifier();
    return accepted;
}

bool MosquittoClient::subscribe(const QString &topic, int qos)
{
    if (state != State::Connected)
        return false;
    const QByteArray topicBytes = topic.toUtf8();
    const bool accepted = mosquitto_subscribe(mosq, nullptr, topicBytes.constData(), qos) == MOSQ_ERR_SUCCESS;
    dropNotifiersOfClosedSocket();
    updateWriteNotifier();
    return accepted;
}

void MosquittoClient::onReadable()
{
    ++activations;
    if (!mosq)
        return;
    errno = 0;
    int rc = mosquitto_loop_read(mosq, 1);
    // OpenSSL may already hold the rest of what arrived, which the socket
    // will not signal again.
    while (rc == MOSQ_ERR_SUCCESS && mosq && mosquitto_ssl_get(mosq)
           && SSL_pending(static_cast<SSL *>(mosquitto_ssl_get(mosq))) > 0)
        rc = mosquitto_loop_read(mosq, 1);
    afterLibraryCall(rc, errno);
}

void MosquittoClient::onWritable()
{
    ++activations;
    if (!mosq)
        return;
    errno = 0;
    const int rc = mosquitto_loop_write(mosq, 1);
    afterLibraryCall(rc, errno);
}

void MosquittoClient::onHousekeeping()
{
    if (!mosq)
        return;
    errno = 0;
    const int rc = mosquitto_loop_misc(mosq);
    // The misc call reports a connection that is already gone as NO_CONN;
    // that is seen through the socket or the disconnect callback instead.
    afterLibraryCall(rc == MOSQ_ERR_NO_CONN ? MOSQ_ERR_SUCCESS : rc, errno);
}

void MosquittoClient::onDeadline()
{
    if (state == State::Disconnecting) {
        closeSession();
        finish(QString());
    } else if (state == State::Connecting) {
        endSession(MOSQ_ERR_TIMEOUT, 0);
    }
}

void MosquittoClient::afterLibraryCall(int rc, int sysErrno)
{
    const quint64 gen = generation;
    bool sent = false;
    while (!events.isEmpty() && gen == generation) {
        const Event event = events.takeFirst();
        switch (event.kind) {
        case Event::Connack:
            if (event.code == 0 && state == State::Connecting) {
                state = State::Connected;
                deadline->stop();
                emit connected();
            } else if (event.code != 0) {
                refusal = QString::fromUtf8(mosquitto_connack_string(event.code));
            }
            break;
        case Event::Published:
            pending -= pendingByMid.take(event.code);
            sent = true;
            break;
        case Event::Message:
            emit messageReceived(event.topic, event.payload);
            break;
        case Event::Error:
            libraryError = event.topic;
            break;
        case Event::Disconnect:
            endSession(event.code, event.sysErrno);
            break;
        }
    }
    if (gen != generation)
        return;
    if (sent)
        emit published();
    if (gen != generation)
        return;
    if (rc != MOSQ_ERR_SUCCESS) {
        endSession(rc, sysErrno);
        return;
    }
    // The library can close its socket without a callback (a failed read it
    // could not attribute); the notifiers would then watch a stale number.
    if (mosq && mosquitto_socket(mosq) != socketFd) {
        endSession(MOSQ_ERR_CONN_LOST, 0);
        return;
    }
    updateWriteNotifier();
}

void MosquittoClient::endSession(int rc, int sysErrno)
{
    const bool clean = state == State::Disconnecting;
    const bool wasConnected = state == State::Connected;
    const QString reason = clean ? QString() : describeFailure(rc, sysErrno);
    const bool refused = !refusal.isEmpty();
    closeSession();
    // A broker that answered (even with a refusal) was the right address.
    if (!clean && !wasConnected && !refused && addressIndex + 1 < addresses.size()) {
        tryAddress(addressIndex + 1);
        return;
    }
    finish(reason);
}

void MosquittoClient::closeSession()
{
    ++generation;
    if (lookupId >= 0) {
        QHostInfo::abortHostLookup(lookupId);
        lookupId = -1;
    }
    // The notifiers go before the socket they watch.
    delete readNotifier;
    readNotifier = nullptr;
    delete writeNotifier;
    writeNotifier = nullptr;
    housekeeping->stop();
    deadline->stop();
    if (mosq) {
        mosquitto_destroy(mosq);
        mosq = nullptr;
    }
    socketFd = -1;
    events.clear();
    pendingByMid.clear();
    pending = 0;
    state = State::Idle;
}

void MosquittoClient::finish(const QString &reason)
{
    state = State::Idle;
    const quint64 gen = generation;
    QMetaObject::invokeMethod(
        this,
        [this, gen, reason] {
            if (gen == generation)
                emit disconnected(reason);
        },
        Qt::QueuedConnection);
}

QString MosquittoClient::brokerName() const
{
    const QHostAddress numeric(options.host);
    QString name = numeric.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("[%1]").arg(options.host)
                                                                        : options.host;
    name += QStringLiteral(":%1").arg(options.port);
    if (numeric.isNull() && addressIndex < addresses.size())
        name += QStringLiteral(" (%1)").arg(addresses.at(addressIndex).toString());
    return name;
}

QString MosquittoClient::describeFailure(int rc, int sysErrno) const
{
    QString reason;
    if (!refusal.isEmpty()) {
        reason = QStringLiteral("broker %1 refused the connection: %2").arg(brokerName(), refusal);
    } else if (rc == MOSQ_ERR_TIMEOUT) {
        reason = QStringLiteral("no answer from broker %1 within %2 s")
                     .arg(brokerName())
                     .arg((connectTimeoutMs > 0 ? connectTimeoutMs : options.keepaliveSeconds * 1000) / 1000.0);
    } else if (rc == MOSQ_ERR_KEEPALIVE) {
        reason = QStringLiteral("broker %1 stopped answering").arg(brokerName());
    } else if (!tlsFailure.isEmpty() || rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE
               || (options.tls && !libraryError.isEmpty() && state != State::Connected)) {
        reason = QStringLiteral("TLS with broker %1 failed").arg(brokerName());
        if (!tlsFailure.isEmpty())
            reason += QStringLiteral(": ") + tlsFailure;
        else if (!libraryError.isEmpty())
            reason += QStringLiteral(": ") + libraryError;
    } else if ((rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_CONN_LOST) && sysErrno != 0) {
        reason = QStringLiteral("%1 broker %2: %3")
                     .arg(state == State::Connected ? QStringLiteral("lost the connection to")
                                                    : QStringLiteral("cannot connect to"),
                          brokerName(), QString::fromLocal8Bit(std::strerror(sysErrno)));
    } else {
        reason = QStringLiteral("%1 broker %2: %3")
                     .arg(state == State::Connected ? QStringLiteral("lost the connection to")
                                                    : QStringLiteral("cannot connect to"),
                          brokerName(), QString::fromUtf8(mosquitto_strerror(rc)));
        if (!libraryError.isEmpty())
            reason += QStringLiteral(" (") + libraryError + QLatin1Char(')');
    }
    // Nothing above quotes the password, but a library message might one day.
    if (!options.password.isEmpty())
        reason.replace(options.password, QStringLiteral("***"));
    return reason;
}

void MosquittoClient::dropNotifiersOfClosedSocket()
{
    // The library closes its socket itself after a DISCONNECT or a failed
    // write, outside the event loop's view; a notifier must not outlive it,
    // since the number may soon belong to another file.
    if (mosq && mosquitto_socket(mosq) != socketFd) {
        delete readNotifier;
        readNotifier = nullptr;
        delete writeNotifier;
        writeNotifier = nullptr;
    }
}

void MosquittoClient::updateWriteNotifier()
{
    if (writeNotifier && mosq)
        writeNotifier->setEnabled(mosquitto_want_write(mosq));
}

// ------------------------------------------------------------- callbacks

void MosquittoClient::onConnectCb(mosquitto *, void *self, int rc)
{
    Event event;
    event.kind = Event::Connack;
    event.code = rc;
    static_cast<MosquittoClient *>(self)->events.append(event);
}

void MosquittoClient::onDisconnectCb(mosquitto *, void *self, int rc)
{
    Event event;
    event.kind = Event::Disconnect;
    event.code = rc;
    event.sysErrno = errno;
    static_cast<MosquittoClient *>(self)->events.append(event);
}

void MosquittoClient::onPublishCb(mosquitto *, void *self, int mid)
{
    Event event;
    event.kind = Event::Published;
    event.code = mid;
    static_cast<MosquittoClient *>(self)->events.append(event);
}

void MosquittoClient::onMessageCb(mosquitto *, void *self, const mosquitto_message *message)
{
    Event event;
    event.kind = Event::Message;
    event.topic = QString::fromUtf8(message->topic);
    event.payload = QByteArray(static_cast<const char *>(message->payload), message->payloadlen);
    static_cast<MosquittoClient *>(self)->events.append(event);
}

void MosquittoClient::onTlsInfoCb(const SSL *ssl, int where, int value)
{
    if (!(where & SSL_CB_ALERT) || SSL_alert_type_string(value)[0] != 'F')
        return;
    auto *self = static_cast<MosquittoClient *>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), contextIndex()));
    if (!self || !self->tlsFailure.isEmpty())
        return;
    // A fatal alert: ours after a failed certificate check (its reason is
    // the verify result), or the broker's refusal of the handshake.
    const long verify = SSL_get_verify_result(ssl);
    if ((where & SSL_CB_WRITE) && verify != X509_V_OK)
        self->tlsFailure = QStringLiteral("certificate not accepted: %1")
                               .arg(QString::fromUtf8(X509_verify_cert_error_string(verify)));
    else
        self->tlsFailure = QStringLiteral("%1 alert: %2")
                               .arg((where & SSL_CB_WRITE) ? QStringLiteral("sent") : QStringLiteral("broker's"),
                                    QString::fromUtf8(SSL_alert_desc_string_long(value)));
}

void MosquittoClient::onLogCb(mosquitto *, void *self, int level, const char *text)
{
    if (level != MOSQ_LOG_ERR)
        return;
    Event event;
    event.kind = Event::Error;
    event.topic = QString::fromUtf8(text);
    static_cast<MosquittoClient *>(self)->events.append(event);
}
