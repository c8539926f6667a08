#pragma once
// A real mosquitto broker for one test: listening on 127.0.0.1 only, on a
// free port (or a given one, to restart it where it was), with a config file,
// an optional password file and optional TLS certificates of its own in a
// temporary directory. The destructor stops it, also when the test fails.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <pwd.h>
#include <unistd.h>

class MosquittoBroker
{
public:
    MosquittoBroker() = default;
    ~MosquittoBroker() { stop(); }
    MosquittoBroker(const MosquittoBroker &) = delete;
    MosquittoBroker &operator=(const MosquittoBroker &) = delete;

    // The programs come from Debian's packages; sbin is not on every PATH.
    static QString program(const QString &name)
    {
        const QString found = QStandardPaths::findExecutable(name);
        return found.isEmpty() ? QStandardPaths::findExecutable(name, {"/usr/sbin", "/usr/local/sbin"}) : found;
    }

    static quint16 freePort()
    {
        QTcpServer probe;
        return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
    }

    // Only users in the password file may connect from now on.
    bool addUser(const QString &user, const QString &password)
    {
        const QString file = dir.filePath(QStringLiteral("passwords"));
        QStringList args{QStringLiteral("-b"), file, user, password};
        if (!QFile::exists(file))
            args.prepend(QStringLiteral("-c"));
        if (!run(program(QStringLiteral("mosquitto_passwd")), args))
            return false;
        passwordFile = file;
        return true;
    }

    // A CA and a server certificate signed by it, with the given
    // subjectAltName (e.g. "IP:127.0.0.1,DNS:localhost"); the listener uses
    // TLS from now on. A second CA, which signed nothing, is made for tests of
    // an untrusted certificate.
    bool makeCertificates(const QString &subjectAltName)
    {
        const QString openssl = program(QStringLiteral("openssl"));
        const QStringList ecKey{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                                QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
        const auto makeCa = [&](const QString &name) {
            return run(openssl, QStringList{"req", "-x509"} + ecKey
                                    + QStringList{"-keyout", file(name + ".key"), "-out", file(name + ".crt"), "-days",
                                                  "2", "-subj", "/CN=Taral-Bus test CA " + name, "-addext",
                                                  "basicConstraints=critical,CA:TRUE", "-addext",
                                                  "keyUsage=critical,keyCertSign,cRLSign"});
        };
        QFile extensions(file(QStringLiteral("server.ext")));
        if (!extensions.open(QIODevice::WriteOnly))
            return false;
        extensions.write("subjectAltName=" + subjectAltName.toLatin1() + "\nextendedKeyUsage=serverAuth\n");
        extensions.close();
        if (!makeCa(QStringLiteral("ca")) || !makeCa(QStringLiteral("other-ca"))
            || !run(openssl, QStringList{"req"} + ecKey
                                 + QStringList{"-keyout", file("server.key"), "-out", file("server.csr"), "-subj",
                                               "/CN=Taral-Bus test broker"})
            || !run(openssl, {"x509", "-req", "-in", file("server.csr"), "-CA", file("ca.crt"), "-CAkey",
                              file("ca.key"), "-CAcreateserial", "-out", file("server.crt"), "-days", "2",
                              "-extfile", file("server.ext")}))
            return false;
        tls = true;
        return true;
    }
    QString caFile() const { return file(QStringLiteral("ca.crt")); }
    QString otherCaFile() const { return file(QStringLiteral("other-ca.crt")); }

    // Starts the broker on port (0: a free one) and waits until it accepts
    // connections.
    bool start(quint16 onPort = 0)
    {
        stop();
        listenPort = onPort ? onPort : freePort();
        QFile conf(file(QStringLiteral("mosquitto.conf")));
        if (listenPort == 0 || !conf.open(QIODevice::WriteOnly))
            return false;
        QByteArray text = "listener " + QByteArray::number(listenPort) + " 127.0.0.1\n";
        text += "allow_anonymous " + QByteArray(passwordFile.isEmpty() ? "true" : "false") + "\n";
        if (!passwordFile.isEmpty())
            text += "password_file " + QFile::encodeName(passwordFile) + "\n";
        if (tls) {
            text += "cafile " + QFile::encodeName(caFile()) + "\n";
            text += "certfile " + QFile::encodeName(file(QStringLiteral("server.crt"))) + "\n";
            text += "keyfile " + QFile::encodeName(file(QStringLiteral("server.key"))) + "\n";
        }
        // As root the broker would switch to the user "mosquitto", who may
        // not read this test's private directory; as anyone else it stays.
        if (const passwd *me = getpwuid(getuid()))
            text += "user " + QByteArray(me->pw_name) + "\n";
        text += "persistence false\nlog_dest stderr\nlog_type error\n";
        conf.write(text);
        conf.close();

        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(program(QStringLiteral("mosquitto")), {QStringLiteral("-c"), conf.fileName()});
        if (!process.waitForStarted(10000))
            return false;
        // Ready once the port takes a connection; a port still held by the
        // previous run makes the broker exit, which ends the wait too.
        return QTest::qWaitFor(
            [&] {
                if (process.state() != QProcess::Running)
                    return true;
                QTcpSocket probe;
                probe.connectToHost(QHostAddress::LocalHost, listenPort);
                return probe.waitForConnected(200);
            },
            20000)
               && process.state() == QProcess::Running;
    }

    // SIGTERM, then SIGKILL if it does not go.
    void stop()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(10000);
        }
    }

    bool isRunning() const { return process.state() == QProcess::Running; }
    quint16 port() const { return listenPort; }
    QString file(const QString &name) const { return dir.filePath(name); }

private:
    static bool run(const QString &programPath, const QStringList &args)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(programPath, args);
        if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            qWarning("%s failed: %s", qPrintable(programPath), p.readAll().constData());
            return false;
        }
        return true;
    }

    QTemporaryDir dir;
    QProcess process;
    quint16 listenPort = 0;
    QString passwordFile;
    bool tls = false;
};
