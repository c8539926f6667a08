/*
 * Checks the service-manager notifier and the service files that installation lays down. Before
 * each test, init binds a fresh nonblocking datagram socket that plays the manager's part and
 * points NOTIFY_SOCKET at it. cleanup clears the manager variables and closes that socket, so no
 * test sees another's datagrams or settings. The notifier tests build a ServiceNotifier, call it,
 * then drain the socket with messages() and compare what arrived; they skip when the notifier is
 * built without libsystemd. The remaining tests start external programs through run():
 * systemd-analyze verify on the configured unit, and cmake --install into a DESTDIR root whose
 * unit, sysusers file and example settings are then inspected.
 */
#include "app/service_notify.h"

#include <QtTest>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The service manager's end of NOTIFY_SOCKET: a datagram socket bound in a
// temporary directory, read without blocking.
class NotifySocket
{
public:
    // Aborts the whole test run through qFatal if the socket cannot be made, if the encoded path
    // does not fit, or if the bind fails. The size check uses >= so that at least one byte of
    // sun_path stays zero after the copy, which keeps the path terminated.
    explicit NotifySocket(const QString &path)
    {
        // With SOCK_NONBLOCK, messages() stops at the first recv that finds nothing queued instead
        // of waiting. SOCK_CLOEXEC keeps the descriptor out of the programs that run() starts.
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // Value-initialised, so every byte of sun_path after the copied path is already zero.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray encoded = QFile::encodeName(path);
        if (fd < 0 || size_t(encoded.size()) >= sizeof(address.sun_path))
            qFatal("no notify socket");
        memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
        // Binding fails when a file already exists at the path, which is why init removes the
        // previous test's socket file first.
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
            qFatal("cannot bind the notify socket");
    }
    // Closing leaves the socket file in the directory; init removes it before the next bind at the
    // same path.
    ~NotifySocket() { ::close(fd); }

    // Everything received so far, one datagram an entry.
    QList<QByteArray> messages()
    {
        // A datagram longer than the buffer would be cut to 4096 bytes.
        char buffer[4096];
        ssize_t length;
        // Loops until recv returns -1, which on this nonblocking socket is what an empty queue
        // gives; any other error ends the loop the same way.
        while ((length = ::recv(fd, buffer, sizeof(buffer), 0)) >= 0)
            received.append(QByteArray(buffer, int(length)));
        // received keeps every earlier datagram, so repeated polls inside QTRY_VERIFY see a
        // growing list, and a later call still returns all of them.
        return received;
    }

private:
    int fd = -1;
    QList<QByteArray> received;
};

// What the manager sets for a service; each test starts without any of it.
const char *const managerVariables[] = {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};

// exitCode stays -1 for a process that timed out or crashed. output holds standard output and
// standard error together.
struct ProcessResult {
    int exitCode = -1;
    QByteArray output;
};

// The default environment is read at call time, so it includes the NOTIFY_SOCKET that init set. On
// a timeout or crash the result carries -1 and a "did not finish" text with the program name and
// any output, so a failed check prints all of it.
ProcessResult run(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment =
                                                                            QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    // Merged channels let a caller treat any output at all, including error output, as one block
    // of text.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // Waits at most 120000 ms, two minutes, which covers a full cmake --install.
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return {-1, "did not finish: " + program.toUtf8() + ' ' + process.readAll()};
    return {process.exitCode(), process.readAll()};
}

QString readText(const QString &path)
{
    QFile file(path);
    // Returns an empty string for a missing or unreadable file; callers check isEmpty on the
    // result.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The value of a unit file's key, the last one set.
QString unitValue(const QString &unitText, const QString &key)
{
    // A later matching line overwrites value, so the last assignment wins. The key must start the
    // line and be followed directly by '=', so "User" does not match "UserX=..." nor "User =...";
    // an absent key yields an empty string.
    QString value;
    for (const QString &line : unitText.split(QLatin1Char('\n')))
        if (line.startsWith(key + QLatin1Char('=')))
            value = line.mid(key.size() + 1);
    return value;
}

QString execStartProgram(const QString &unitText)
{
    // Keeps the text before the first space. For example, "ExecStart=/usr/bin/prog --flag" yields
    // "/usr/bin/prog".
    return unitValue(unitText, QStringLiteral("ExecStart")).section(QLatin1Char(' '), 0, 0);
}

// The lines of /etc/passwd or /etc/group for one name.
QStringList entriesNamed(const QString &database, const QString &name)
{
    QStringList entries;
    for (const QString &line : database.split(QLatin1Char('\n')))
        if (!name.isEmpty() && line.startsWith(name + QLatin1Char(':')))
            entries.append(line);
    return entries;
}

} // namespace

// QtTest calls init before and cleanup after every test slot and every data row, so each row
// starts with a fresh manager socket and no leftover manager variables.
class TestService : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void messagesReachTheManager_data();
    void messagesReachTheManager();
    void watchdogPings_data();
    void watchdogPings();
    void unreachableManagerIsReportedOnce_data();
    void unreachableManagerIsReportedOnce();

    void unitPassesSystemdVerify();
    void installLaysDownTheService();

private:
    // Created once with the test object and shared by all tests; only the socket file inside it is
    // replaced per test.
    QTemporaryDir dir;
    // Replaced in init and dropped in cleanup, so its descriptor is closed before the next test
    // binds at the same path.
    std::unique_ptr<NotifySocket> manager;
};

void TestService::init()
{
    QVERIFY(dir.isValid());
    const QString socketPath = dir.filePath(QStringLiteral("notify"));
    // Otherwise bind would fail on the file the previous test's socket left behind.
    QFile::remove(socketPath);
    manager = std::make_unique<NotifySocket>(socketPath);
    // Clears all three variables first, so WATCHDOG_USEC or WATCHDOG_PID set by an earlier data
    // row cannot reach the next notifier.
    for (const char *name : managerVariables)
        qunsetenv(name);
    qputenv("NOTIFY_SOCKET", QFile::encodeName(socketPath));
}

void TestService::cleanup()
{
    for (const char *name : managerVariables)
        qunsetenv(name);
    // The variables are unset before the socket goes away, leaving the environment as it was
    // before init.
    manager.reset();
}

void TestService::messagesReachTheManager_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("ready") << "ready" << QString() << QByteArray("READY=1");
    // The status rows expect the text after "STATUS=". In the next row, \r and \n each become one
    // space, so "no-port\r\n/dev/ttyUSB0" arrives as "no-port  /dev/ttyUSB0".
    QTest::newRow("status") << "status" << "link: receiving /dev/ttyUSB0"
                            << QByteArray("STATUS=link: receiving /dev/ttyUSB0");
    // The manager reads one assignment a line: the rest would be lost.
    QTest::newRow("status with line breaks") << "status" << "link: no-port\r\n/dev/ttyUSB0"
                                             << QByteArray("STATUS=link: no-port  /dev/ttyUSB0");
    // The expected bytes are the UTF-8 encoding of the text, so the notifier must send UTF-8
    // rather than Latin-1.
    QTest::newRow("status beyond ASCII") << "status" << QString::fromUtf8("link: silent /dev/serial/by-id/usb-Wärme")
                                         << QByteArray("STATUS=link: silent /dev/serial/by-id/usb-W\xc3\xa4rme");
    QTest::newRow("stopping") << "stopping" << QString() << QByteArray("STOPPING=1");
}

void TestService::messagesReachTheManager()
{
    if (!ServiceNotifier::isBuiltWithSystemd())
        QSKIP("built without libsystemd: the notifier sends nothing");
    QFETCH(QString, call);
    QFETCH(QString, text);
    QFETCH(QByteArray, expected);

    // init left WATCHDOG_USEC unset, so no watchdog pings mix in, and exactly one datagram is
    // expected.
    ServiceNotifier notifier;
    // Any call name other than "ready" or "status" falls through to stopping.
    if (call == QLatin1String("ready"))
        notifier.ready();
    else if (call == QLatin1String("status"))
        notifier.status(text);
    else
        notifier.stopping();

    // A datagram on the local socket is there once sendmsg returns.
    QCOMPARE(manager->messages(), QList<QByteArray>{expected});
}

void TestService::watchdogPings_data()
{
    QTest::addColumn<QByteArray>("watchdogUsec");
    QTest::addColumn<QByteArray>("watchdogPid");
    QTest::addColumn<int>("expectedIntervalMs");

    // Two pids let one row name this test process and another row name a different, live process.
    const QByteArray ownPid = QByteArray::number(qint64(getpid()));
    const QByteArray parentPid = QByteArray::number(qint64(getppid()));
    // The expected interval is half of WATCHDOG_USEC: 200000 µs is 200 ms, which gives 100 ms.
    QTest::newRow("for this process") << QByteArray("200000") << ownPid << 100;
    // When WATCHDOG_PID is absent, the watchdog still counts as this process's duty.
    QTest::newRow("no process named") << QByteArray("200000") << QByteArray() << 100;
    QTest::newRow("no watchdog") << QByteArray() << QByteArray() << 0;
    // Inherited from a supervised parent: not this process's duty.
    QTest::newRow("for another process") << QByteArray("200000") << parentPid << 0;
}

void TestService::watchdogPings()
{
    if (!ServiceNotifier::isBuiltWithSystemd())
        QSKIP("built without libsystemd: the notifier sends nothing");
    QFETCH(QByteArray, watchdogUsec);
    QFETCH(QByteArray, watchdogPid);
    QFETCH(int, expectedIntervalMs);

    // An empty value leaves the variable unset, as init left it.
    if (!watchdogUsec.isEmpty())
        qputenv("WATCHDOG_USEC", watchdogUsec);
    if (!watchdogPid.isEmpty())
        qputenv("WATCHDOG_PID", watchdogPid);

    // The timer starts before the notifier exists, so the elapsed time covers every ping from the
    // earliest one that could be sent.
    QElapsedTimer elapsed;
    elapsed.start();
    ServiceNotifier notifier;
    QCOMPARE(notifier.watchdogInterval(), std::chrono::milliseconds(expectedIntervalMs));

    if (expectedIntervalMs > 0) {
        // One second allows about ten 100 ms intervals while waiting for three pings.
        QTRY_VERIFY_WITH_TIMEOUT(manager->messages().size() >= 3, 1000);
        // Paced by the timer, not sent in a burst.
        QVERIFY2(elapsed.elapsed() >= 3 * expectedIntervalMs - 20, qPrintable(QString::number(elapsed.elapsed())));
        // Every datagram must be a ping, since the test sends nothing else.
        for (const QByteArray &ping : manager->messages())
            QCOMPARE(ping, QByteArray("WATCHDOG=1"));
    } else {
        // Longer than three pings would have taken.
        QTest::qWait(350);
        // After 350 ms, more than three 100 ms intervals, a running watchdog would already have
        // sent pings.
        QCOMPARE(manager->messages(), QList<QByteArray>());
    }
}

void TestService::unreachableManagerIsReportedOnce_data()
{
    QTest::addColumn<bool>("runByManager");
    QTest::addColumn<int>("expectedWarnings");

    // A socket path with no one bound there.
    QTest::newRow("manager gone") << true << 1;
    // Started by hand: there is no one to tell, and that is no fault.
    QTest::newRow("no manager") << false << 0;
}

void TestService::unreachableManagerIsReportedOnce()
{
    if (!ServiceNotifier::isBuiltWithSystemd())
        QSKIP("built without libsystemd: the notifier sends nothing");
    QFETCH(bool, runByManager);
    QFETCH(int, expectedWarnings);
    // Nothing is ever bound at "gone" in the temporary directory, so every send fails. Unsetting
    // NOTIFY_SOCKET instead models a program started by hand.
    if (runByManager)
        qputenv("NOTIFY_SOCKET", QFile::encodeName(dir.filePath(QStringLiteral("gone"))));
    else
        qunsetenv("NOTIFY_SOCKET");
    // 40000 µs gives 20 ms pings, so the 100 ms wait produces about five failed pings beyond the
    // failed ready and status. All of them together must still yield one warning at most.
    qputenv("WATCHDOG_USEC", "40000");

    // Static because the lambda must capture nothing to convert to the plain function pointer that
    // QtMessageHandler is.
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext &, const QString &message) {
            if (type == QtWarningMsg)
                warnings.append(message);
        });
    {
        ServiceNotifier notifier;
        notifier.ready();
        notifier.status(QStringLiteral("link: silent /dev/ttyUSB0"));
        QTest::qWait(100); // about five watchdog pings
    }
    qInstallMessageHandler(previous);

    // Exactly one warning when a manager socket was named, and none without NOTIFY_SOCKET.
    QCOMPARE(warnings.size(), expectedWarnings);
    for (const QString &warning : qAsConst(warnings))
        QVERIFY2(warning.startsWith(QLatin1String("service: cannot notify the service manager: ")), qPrintable(warning));
}

void TestService::unitPassesSystemdVerify()
{
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty())
        QSKIP("systemd-analyze is not installed");

    // The unit as installed, except that it starts the program of this build:
    // verify insists that the program exists.
    const QString unit = readText(QStringLiteral(TARAL_CONFIGURED_UNIT));
    // The installed path is compared first, so the replacement below is known to find its text.
    const QString installedProgram = execStartProgram(unit);
    QCOMPARE(installedProgram, QStringLiteral(TARAL_INSTALL_BINDIR "/taralbus"));
    QString testUnit = unit;
    // Swaps the installed path for the binary of this build.
    testUnit.replace(QStringLiteral("ExecStart=") + installedProgram, QStringLiteral("ExecStart=" TARALBUS_EXE));
    // Confirms that the replace took effect; a different spelling of the ExecStart line would
    // leave the text unchanged.
    QCOMPARE(execStartProgram(testUnit), QStringLiteral(TARALBUS_EXE));

    QTemporaryDir unitDir;
    QVERIFY(unitDir.isValid());
    // Written under the unit's own file name, inside a directory of its own.
    const QString unitPath = unitDir.filePath(QStringLiteral("taralbus.service"));
    QFile file(unitPath);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(testUnit.toUtf8());
    file.close();

    // verify exits 0 on unknown keys and misspelt values and only prints
    // them: any output is a finding.
    const ProcessResult result = run(analyze, {QStringLiteral("verify"), unitPath});
    // Both a zero exit code and an empty output are required.
    QVERIFY2(result.exitCode == 0 && result.output.trimmed().isEmpty(), result.output.constData());
}

void TestService::installLaysDownTheService()
{
    QTemporaryDir destDir;
    QVERIFY(destDir.isValid());
    const QString root = destDir.path();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // DESTDIR puts every installed path under the temporary root instead of on this machine.
    environment.insert(QStringLiteral("DESTDIR"), root);
    const ProcessResult install =
        run(QStringLiteral(TARAL_CMAKE_COMMAND), {QStringLiteral("--install"), QStringLiteral(TARAL_BUILD_DIR)},
            environment);
    QVERIFY2(install.exitCode == 0, install.output.constData());

    // The unit, where systemd looks for it under the prefix, starts the
    // program that was installed with it.
    const QString unitPath = root + QStringLiteral(TARAL_INSTALL_PREFIX "/lib/systemd/system/taralbus.service");
    // readText yields an empty string for a missing file, and the message then names the path that
    // was looked for.
    const QString unit = readText(unitPath);
    QVERIFY2(!unit.isEmpty(), qPrintable(unitPath));
    const QString program = execStartProgram(unit);
    QCOMPARE(program, QStringLiteral(TARAL_INSTALL_BINDIR "/taralbus"));
    // program is the absolute install path without DESTDIR, so it is looked up under root.
    QVERIFY(QFileInfo(root + program).isExecutable());
    const ProcessResult version = run(root + program, {QStringLiteral("--version")});
    // The installed binary must start, exit 0 and print output beginning with "taralbus ".
    QVERIFY2(version.exitCode == 0 && version.output.startsWith("taralbus "), version.output.constData());

    // The sysusers file creates the user the unit runs as; tried on a root
    // of its own, not on this machine.
    const QString sysusersPath = root + QStringLiteral(TARAL_INSTALL_PREFIX "/lib/sysusers.d/taralbus.conf");
    QVERIFY2(QFileInfo::exists(sysusersPath), qPrintable(sysusersPath));
    const QString sysusers = QStandardPaths::findExecutable(QStringLiteral("systemd-sysusers"));
    // When systemd-sysusers is not found, the account checks are left out without a skip, and the
    // example settings below are still checked.
    if (!sysusers.isEmpty()) {
        QTemporaryDir userRoot;
        // Gives the passwd and group files read below a directory of their own under the separate
        // root.
        QVERIFY(QDir().mkpath(userRoot.filePath(QStringLiteral("etc"))));
        // --root makes sysusers write its accounts under userRoot, not under the machine's /etc.
        const ProcessResult created = run(sysusers, {QStringLiteral("--root=") + userRoot.path(), sysusersPath});
        QVERIFY2(created.exitCode == 0, created.output.constData());
        // Looks up the name from the unit's User= line, so the unit and the sysusers file must
        // agree. An absent key gives an empty name and no entries, which fails the count.
        const QStringList account = entriesNamed(readText(userRoot.filePath(QStringLiteral("etc/passwd"))),
                                                 unitValue(unit, QStringLiteral("User")));
        QCOMPARE(account.size(), 1);
        // The shell is the last field of a passwd line, so the check is on how the line ends.
        QVERIFY2(account.first().endsWith(QLatin1String("/nologin")), qPrintable(account.first()));
        // The unit's Group= name must have exactly one line in the group file.
        const QStringList group = entriesNamed(readText(userRoot.filePath(QStringLiteral("etc/group"))),
                                               unitValue(unit, QStringLiteral("Group")));
        QCOMPARE(group.size(), 1);
    }

    // The example settings: the keys the program reads, as Qt reads them.
    const QString examplePath = root + QStringLiteral(TARAL_INSTALL_SYSCONFDIR "/taralbus/taralbus.ini.example");
    QVERIFY2(QFileInfo::exists(examplePath), qPrintable(examplePath));
    // Read through QSettings in INI format, as the program reads its settings.
    QSettings example(examplePath, QSettings::IniFormat);
    QCOMPARE(example.status(), QSettings::NoError);
    // Exactly five keys: the four under Server and System/COMPort, each checked below.
    QCOMPARE(example.allKeys().size(), 5);
    QCOMPARE(example.value(QStringLiteral("System/COMPort")).toString(), QStringLiteral("ttyUSB0"));
    QCOMPARE(example.value(QStringLiteral("Server/Activ")).toBool(), false);
    QCOMPARE(example.value(QStringLiteral("Server/IP")).toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(example.value(QStringLiteral("Server/Port")).toInt(), 5001);
    QCOMPARE(example.value(QStringLiteral("Server/Interval")).toInt(), 10);
}

QTEST_GUILESS_MAIN(TestService)
#include "test_service.moc"
