/*
 * The program's windowless run. runHeadless parses the command line and turns usage errors into
 * exit code 2. It then either writes the yield table and returns, or starts a HeadlessMonitor and
 * runs the event loop until a termination signal or, in a replay, the end of the capture file.
 * HeadlessMonitor wires the core's link, recorder, dump, capture and MQTT feed to one-line
 * messages on stderr. It reads the INI file without writing it, then opens each output in turn,
 * and the start fails at the first one that cannot be had. start and exportYield both call
 * readSettings first, because the port, server and history values come only from it.
 */
#include "headless.h"

#include "app/service_notify.h"
#include "app/termination_signals.h"
#include "app/version.h"
#include "link/capture_replay.h"
#include "output/safe_file.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <cstdio>
#include <memory>

// mqtt is built from core, so core must come before mqtt in the class's member order, as it does
// in the header.
HeadlessMonitor::HeadlessMonitor(const HeadlessOptions &options, const Clock &clock, QObject *parent)
    : QObject(parent), core(clock), mqtt(core), history(clock), options(options), err(stderr)
{
    // Each read of the port goes into the core. The core's display steps feed the history through
    // the next connection.
    connect(&core.link, &SerialLink::readyRead, &core, &ReceptionCore::readPort);
    connect(&core, &ReceptionCore::displayStep, &history, &HistoryStore::append);
    connect(&history, &HistoryStore::notice, this, [this](const QString &message) { say(message); });
    // Port errors and the retry timer are both handled by the link itself, so a lost port is
    // reopened without this class's help.
    connect(&core.link.port, &QSerialPort::errorOccurred, &core.link, &SerialLink::handleError);
    connect(&core.link.retryTimer, &QTimer::timeout, &core.link, &SerialLink::retry);
    connect(&core, &ReceptionCore::linkStateChanged, this, &HeadlessMonitor::reportLink);
    connect(&core.recorder, &CsvRecorder::rowsLost, this,
            [this](const QString &message) { say(QStringLiteral("recording: %1, rows are lost until it works again").arg(message)); });
    connect(&core.recorder, &CsvRecorder::rowsWrittenAgain, this,
            [this] { say(QStringLiteral("recording: rows are written again")); });
    connect(&core.dump, &FrameDump::writeFailed, this,
            [this](const QString &message) { say(QStringLiteral("dump: %1, the dump has stopped").arg(message)); });
    // mqttSettings is read when the signal fires, so the message shows the host and port that
    // readSettings and --mqtt left in place.
    connect(&mqtt, &MqttFeed::statusChanged, this, [this](bool connected, const QString &reason) {
        say(connected ? QStringLiteral("mqtt: connected to %1:%2").arg(mqttSettings.host).arg(mqttSettings.port)
                      : QStringLiteral("mqtt: ") + reason);
    });
    connect(&core.capture, &CaptureWriter::writeFailed, this,
            [this](const QString &message) { say(QStringLiteral("capture: %1, the capture has stopped").arg(message)); });
    connect(&core.link, &SerialLink::unusableName, this, [this](const QString &message) { say(message); });
}

void HeadlessMonitor::readSettings()
{
    // Only read: a service's configuration is the administrator's file.
    const QString path = options.configFile;
    // A file that exists must be a regular, readable file. An absent file counts as usable, and
    // every key then takes its fallback.
    bool usable = isRegularOrAbsent(path) && (!QFileInfo::exists(path) || QFileInfo(path).isReadable());
    std::unique_ptr<QSettings> settings;
    if (usable) {
        settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
        usable = settings->status() == QSettings::NoError;
    }
    if (!usable)
        say(QStringLiteral("settings: %1 cannot be read, using the defaults").arg(path));
    // Nothing is ever set, so the file is never written.
    const auto value = [&](const char *key, const QVariant &fallback) {
        // When the file is not usable, settings may be null, so the fallback is returned without
        // touching it.
        return usable ? settings->value(QLatin1String(key), fallback) : fallback;
    };
    portName = value("System/COMPort", QStringLiteral("ttyUSB0")).toString();
    serverActive = value("Server/Activ", false).toBool();
    serverAddress = value("Server/IP", QStringLiteral("127.0.0.1")).toString();
    // Text that is not a number gives 0, and the mask keeps only 16 bits: 70000 becomes 70000 −
    // 65536 = 4464.
    serverPort = quint16(value("Server/Port", QStringLiteral("5001")).toString().toInt() & 0xFFFF);
    // A non-numeric interval reaches the core as 0.
    core.setForwardInterval(value("Server/Interval", QStringLiteral("10")).toString().toInt());
    // Without a usable file, mqttSettings keeps its default-constructed values.
    if (usable)
        mqttSettings = readMqttSettings(*settings);
    // History only where one is named: a service keeps no files it was not told of.
    historyFile = options.historyFile;
    if (historyFile.isEmpty()) {
        const QString named = value("History/File", QString()).toString();
        // A relative name is taken from the INI's folder. With /etc/taralbus/taralbus.ini and
        // History/File=history.db, the history is /etc/taralbus/history.db.
        if (!named.isEmpty())
            historyFile = QFileInfo(path).dir().absoluteFilePath(named);
    }
}

bool HeadlessMonitor::start(QString *error)
{
    readSettings();

    if (!options.recordDir.isEmpty()) {
        const QFileInfo dir(options.recordDir);
        if (!dir.isDir() || !dir.isWritable()) {
            *error = QStringLiteral("cannot record into %1: not a folder this program may write to").arg(options.recordDir);
            return false;
        }
        // The stem is checked once, on a file name built for one fixed date, so a stem that would
        // place the daily files outside the folder stops the start.
        if (!staysInside(options.recordDir, CsvRecorder::dailyFileName(options.recordStem, QDate(2000, 1, 1)))) {
            *error = QStringLiteral("the recording stem %1 leads out of %2").arg(options.recordStem, options.recordDir);
            return false;
        }
        core.recorder.startDaily(options.recordDir, options.recordStem);
    }
    // The dump is opened once and kept for the whole run.
    if (!options.dumpFile.isEmpty() && !core.dump.open(options.dumpFile)) {
        *error = QStringLiteral("Error opening file %1 for the dump").arg(options.dumpFile);
        return false;
    }

    // The --mqtt value is laid over the INI's MQTT settings before enabled is tested below.
    if (!options.mqttHost.isEmpty() && !applyMqttHostOption(mqttSettings, options.mqttHost, error))
        return false;
    if (mqttSettings.enabled) {
        // A non-empty return is the reason the settings cannot be used, and it becomes the start's
        // error.
        const QString unfit = mqtt.start(mqttSettings, programVersion);
        if (!unfit.isEmpty()) {
            *error = unfit;
            return false;
        }
    }
    // create fills error itself when the capture file cannot be made.
    if (!options.captureFile.isEmpty() && !core.capture.create(options.captureFile, error))
        return false;
    // A history that cannot be had is told of, and the monitor runs without it.
    if (!historyFile.isEmpty())
        history.open(historyFile);

    // The server's address and port come only from the INI. The listen status is printed once,
    // whether the server listens or not.
    if (serverActive) {
        core.server.listenOn(serverAddress, serverPort);
        say(core.server.listenStatus());
    }

    // A replay feeds the core itself: no port, and no link to report.
    if (!options.replayFile.isEmpty()) {
        // In a replay the core is fed by CaptureReplay, which runHeadless starts after this
        // returns. Link states would only describe a port that is never opened.
        disconnect(&core, &ReceptionCore::linkStateChanged, this, &HeadlessMonitor::reportLink);
        return true;
    }

    // --port wins over the INI's System/COMPort. portName is also the name shown in every link
    // message.
    if (!options.port.isEmpty())
        portName = options.port;
    // Listed like a device named on the command line, so the retry finds a path too.
    core.link.setExtraPort(portName);
    core.link.open(portName);
    // A port that could not be opened is reported at once, so the log says from the start that
    // there is no port.
    if (core.linkState() == LinkState::NoPort)
        reportLink(LinkState::NoPort);
    return true;
}

// The feed goes first, while the event loop's objects still exist. Files and the server follow,
// and the retry timer is stopped last so the link cannot reopen after the loop has ended.
void HeadlessMonitor::stop()
{
    // "offline" goes out before the process ends; the broker would say it
    // later anyway, as the connection's will.
    mqtt.stop(1000);
    history.close();
    core.dump.close();
    core.capture.close();
    core.recorder.stop();
    core.server.stop();
    core.link.retryTimer.stop();
}

// Runs in place of start: no port, server or event loop. It reads the history and writes one file.
bool HeadlessMonitor::exportYield(QString *error)
{
    readSettings();
    if (historyFile.isEmpty()) {
        *error = QStringLiteral("--export-yield needs a history: --history FILE or History/File in the settings");
        return false;
    }
    // A missing history is reported as missing rather than handed to open.
    if (!QFileInfo::exists(historyFile)) {
        *error = QStringLiteral("there is no history at %1").arg(historyFile);
        return false;
    }
    if (!history.open(historyFile)) {
        *error = QStringLiteral("the history %1 cannot be read").arg(historyFile);
        return false;
    }
    QFile file;
    // CreateOrTruncate replaces any earlier table at that path.
    if (!openRegularFile(file, options.exportYieldFile, FileOpen::CreateOrTruncate)) {
        *error = QStringLiteral("Error opening file %1").arg(options.exportYieldFile);
        return false;
    }
    // The whole table is written in one append. The outcome separates a full disk from other write
    // failures for the message.
    const WriteOutcome outcome = appendWhole(file, yieldCsv(history.dayYields()));
    if (outcome != WriteOutcome::Written) {
        *error = QStringLiteral("%1: %2").arg(writeFailureMessage(outcome == WriteOutcome::DiskFull),
                                               options.exportYieldFile);
        return false;
    }
    return true;
}

void HeadlessMonitor::reportLink(LinkState state)
{
    // For example "link: <state name> ttyUSB0". The text goes both to stderr and to the service
    // manager.
    const QString text = QStringLiteral("link: %1 %2").arg(QLatin1String(linkStateName(state)), portName);
    say(text);
    emit statusChanged(text);
}

void HeadlessMonitor::say(const QString &line)
{
    // Flushed after each line, so the message reaches the log at once and not when the stream's
    // buffer fills.
    err << line << '\n';
    err.flush();
}

// Exit codes: 2 for usage errors, 1 when a file or the monitor cannot start or a replay ends in
// damage, otherwise the event loop's code.
int runHeadless(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Monitor for a solar-thermal heating controller on a serial bus, "
                                                    "without a window."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption headless(QStringLiteral("headless"), QStringLiteral("Run without a window."));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Open DEVICE instead of the INI's port."),
                                  QStringLiteral("DEVICE"));
    const QCommandLineOption config(QStringLiteral("config"),
                                    QStringLiteral("Read the settings from FILE (default: taralbus.ini beside the program)."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption record(QStringLiteral("record"),
                                    QStringLiteral("Record into DIR, one CSV file per local calendar day."),
                                    QStringLiteral("DIR"));
    const QCommandLineOption recordStem(QStringLiteral("record-stem"),
                                        QStringLiteral("File name stem of the recordings (default: taralbus)."),
                                        QStringLiteral("STEM"), QStringLiteral("taralbus"));
    const QCommandLineOption dump(QStringLiteral("dump"), QStringLiteral("Dump every good frame to FILE."),
                                  QStringLiteral("FILE"));
    const QCommandLineOption capture(QStringLiteral("capture"),
                                     QStringLiteral("Write every read of the bus with its time to FILE (a new file)."),
                                     QStringLiteral("FILE"));
    const QCommandLineOption replay(QStringLiteral("replay"),
                                    QStringLiteral("Feed the capture FILE through the monitor instead of a port; "
                                                   "ends when the file does."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption speed(QStringLiteral("speed"),
                                   QStringLiteral("Replay at N times the captured pace, or \"max\" (default 1)."),
                                   QStringLiteral("N"));
    const QCommandLineOption mqttOption(QStringLiteral("mqtt"),
                                        QStringLiteral("Publish to the MQTT broker at HOST[:PORT] (turns MQTT on)."),
                                        QStringLiteral("HOST[:PORT]"));
    const QCommandLineOption historyOption(QStringLiteral("history"),
                                           QStringLiteral("Keep the history in FILE (default: the INI's History/File, "
                                                          "else none)."),
                                           QStringLiteral("FILE"));
    const QCommandLineOption exportYield(QStringLiteral("export-yield"),
                                         QStringLiteral("Write the daily yield table of the history to FILE and exit."),
                                         QStringLiteral("FILE"));
    parser.addOptions(
        {headless, port, config, record, recordStem, dump, capture, replay, speed, mqttOption, historyOption, exportYield});


    QTextStream err(stderr);
    // parse, not process, so a bad option returns 2 here instead of ending the process inside the
    // parser.
    if (!parser.parse(arguments)) {
        err << QCoreApplication::applicationName() << ": " << parser.errorText() << "\n\n" << parser.helpText();
        return 2;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        QTextStream(stdout) << parser.helpText();
        return 0;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        QTextStream(stdout) << QCoreApplication::applicationName() << ' ' << QCoreApplication::applicationVersion() << '\n';
        return 0;
    }
    if (!parser.positionalArguments().isEmpty()) {
        err << QCoreApplication::applicationName() << ": unexpected argument " << parser.positionalArguments().first()
            << "\n\n" << parser.helpText();
        return 2;
    }

    double replaySpeed = 1.0;
    // --speed 2 without --replay, or --speed 0 with it, is a usage error with code 2.
    if (parser.isSet(speed) && (!parser.isSet(replay) || !CaptureReplay::parseSpeed(parser.value(speed), &replaySpeed))) {
        err << QCoreApplication::applicationName() << ": --speed needs --replay and a number above 0 or \"max\"\n\n"
            << parser.helpText();
        return 2;
    }

    HeadlessOptions options;
    options.port = parser.value(port);
    // Without --config, the INI sits beside the program under the application's name, e.g.
    // <program dir>/taralbus.ini.
    options.configFile = parser.isSet(config)
                             ? parser.value(config)
                             : QCoreApplication::applicationDirPath() + QLatin1Char('/')
                                   + QCoreApplication::applicationName() + QStringLiteral(".ini");
    options.recordDir = parser.value(record);
    options.recordStem = parser.value(recordStem);
    options.dumpFile = parser.value(dump);
    options.historyFile = parser.value(historyOption);
    options.exportYieldFile = parser.value(exportYield);
    options.captureFile = parser.value(capture);
    options.replayFile = parser.value(replay);
    options.mqttHost = parser.value(mqttOption);
    QString mqttError;
    // The host is checked here so that a malformed --mqtt is a usage error (2), not a failed start
    // (1).
    if (parser.isSet(mqttOption) && !parseMqttHostOption(options.mqttHost, &mqttError)) {
        err << QCoreApplication::applicationName() << ": " << mqttError << "\n\n" << parser.helpText();
        return 2;
    }

    // Lives until runHeadless returns. A signal only quits the event loop, so monitor.stop below
    // still runs.
    TerminationSignals terminationSignals;
    QObject::connect(&terminationSignals, &TerminationSignals::received, QCoreApplication::instance(), &QCoreApplication::quit);

    QString error;
    CaptureReplay replayer;
    const bool replaying = !options.replayFile.isEmpty();
    // The capture is opened before the monitor is built, because the monitor takes the replayer's
    // clock. The replayer is declared first, so it outlives the monitor that refers to its clock.
    if (replaying && !replayer.open(options.replayFile, &error)) {
        err << QCoreApplication::applicationName() << ": " << error << '\n';
        return 1;
    }
    ServiceNotifier service;
    HeadlessMonitor monitor(options, replaying ? replayer.clock() : Clock::system());
    QObject::connect(&monitor, &HeadlessMonitor::statusChanged, &service, &ServiceNotifier::status);
    // An export returns before any port, server or event loop is started.
    if (!options.exportYieldFile.isEmpty()) {
        if (monitor.exportYield(&error))
            return 0;
        err << QCoreApplication::applicationName() << ": " << error << '\n';
        return 1;
    }
    if (!monitor.start(&error)) {
        err << QCoreApplication::applicationName() << ": " << error << '\n';
        return 1;
    }
    // err lives on this function's stack until after exec returns, so the lambda's reference stays
    // valid for every signal during the loop.
    if (replaying) {
        // The run ends with the file: exit code 1 when it ends in damage.
        QObject::connect(&replayer, &CaptureReplay::finished, [&err](const QString &damage) {
            if (!damage.isEmpty())
                err << QCoreApplication::applicationName() << ": " << damage << Qt::endl;
            QCoreApplication::exit(damage.isEmpty() ? 0 : 1);
        });
        // Started only after start succeeded, so recordings, dump and history are open when the
        // first captured read arrives.
        replayer.start(monitor.core, replaySpeed);
    }
    // Ready is signalled only once every output has opened. A failed start returns earlier without
    // it.
    service.ready();
    const int code = QCoreApplication::exec();
    // The service manager is told of stopping before the files and the feed are closed.
    service.stopping();
    monitor.stop();
    return code;
}
