#include "headless.h"

#include "app/termination_signals.h"
#include "output/safe_file.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <cstdio>
#include <memory>

HeadlessMonitor::HeadlessMonitor(const HeadlessOptions &options, const Clock &clock, QObject *parent)
    : QObject(parent), core(clock), history(clock), options(options), err(stderr)
{
    connect(&core, &ReceptionCore::displayStep, &history, &HistoryStore::append);
    connect(&history, &HistoryStore::notice, this, [this](const QString &message) { say(message); });
    connect(&core.link.port, &QSerialPort::readyRead, &core, &ReceptionCore::readPort);
    connect(&core.link.port, &QSerialPort::errorOccurred, &core.link, &SerialLink::handleError);
    connect(&core.link.retryTimer, &QTimer::timeout, &core.link, &SerialLink::retry);
    connect(&core, &ReceptionCore::linkStateChanged, this, &HeadlessMonitor::reportLink);
    connect(&core.recorder, &CsvRecorder::rowsLost, this,
            [this](const QString &message) { say(QStringLiteral("recording: %1, rows are lost until it works again").arg(message)); });
    connect(&core.recorder, &CsvRecorder::rowsWrittenAgain, this,
            [this] { say(QStringLiteral("recording: rows are written again")); });
    connect(&core.dump, &FrameDump::writeFailed, this,
            [this](const QString &message) { say(QStringLiteral("dump: %1, the dump has stopped").arg(message)); });
}

void HeadlessMonitor::readSettings()
{
    // Only read: a service's configuration is the administrator's file.
    const QString path = options.configFile;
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
        return usable ? settings->value(QLatin1String(key), fallback) : fallback;
    };
    portName = value("System/COMPort", QStringLiteral("ttyUSB0")).toString();
    serverActive = value("Server/Activ", false).toBool();
    serverAddress = value("Server/IP", QStringLiteral("127.0.0.1")).toString();
    serverPort = quint16(value("Server/Port", QStringLiteral("5001")).toString().toInt() & 0xFFFF);
    core.setForwardInterval(value("Server/Interval", QStringLiteral("10")).toString().toInt());
    // History only where one is named: a service keeps no files it was not told of.
    historyFile = options.historyFile;
    if (historyFile.isEmpty()) {
        const QString named = value("History/File", QString()).toString();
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
        if (!staysInside(options.recordDir, CsvRecorder::dailyFileName(options.recordStem, QDate(2000, 1, 1)))) {
            *error = QStringLiteral("the recording stem %1 leads out of %2").arg(options.recordStem, options.recordDir);
            return false;
        }
        core.recorder.startDaily(options.recordDir, options.recordStem);
    }
    if (!options.dumpFile.isEmpty() && !core.dump.open(options.dumpFile)) {
        *error = QStringLiteral("Error opening file %1 for the dump").arg(options.dumpFile);
        return false;
    }

    // A history that cannot be had is told of, and the monitor runs without it.
    if (!historyFile.isEmpty())
        history.open(historyFile);

    if (serverActive) {
        core.server.listenOn(serverAddress, serverPort);
        say(core.server.listenStatus());
    }

    if (!options.port.isEmpty())
        portName = options.port;
    // Listed like a device named on the command line, so the retry finds a path too.
    core.link.setExtraPort(portName);
    core.link.open(portName);
    if (core.linkState() == LinkState::NoPort)
        reportLink(LinkState::NoPort);
    return true;
}

void HeadlessMonitor::stop()
{
    history.close();
    core.dump.close();
    core.recorder.stop();
    core.server.stop();
    core.link.retryTimer.stop();
}

bool HeadlessMonitor::exportYield(QString *error)
{
    readSettings();
    if (historyFile.isEmpty()) {
        *error = QStringLiteral("--export-yield needs a history: --history FILE or History/File in the settings");
        return false;
    }
    if (!QFileInfo::exists(historyFile)) {
        *error = QStringLiteral("there is no history at %1").arg(historyFile);
        return false;
    }
    if (!history.open(historyFile)) {
        *error = QStringLiteral("the history %1 cannot be read").arg(historyFile);
        return false;
    }
    QFile file;
    if (!openRegularFile(file, options.exportYieldFile, FileOpen::CreateOrTruncate)) {
        *error = QStringLiteral("Error opening file %1").arg(options.exportYieldFile);
        return false;
    }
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
    const QString text = QStringLiteral("link: %1 %2").arg(QLatin1String(linkStateName(state)), portName);
    say(text);
    emit statusChanged(text);
}

void HeadlessMonitor::say(const QString &line)
{
    err << line << '\n';
    err.flush();
}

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
    const QCommandLineOption historyOption(QStringLiteral("history"),
                                           QStringLiteral("Keep the history in FILE (default: the INI's History/File, "
                                                          "else none)."),
                                           QStringLiteral("FILE"));
    const QCommandLineOption exportYield(QStringLiteral("export-yield"),
                                         QStringLiteral("Write the daily yield table of the history to FILE and exit."),
                                         QStringLiteral("FILE"));
    parser.addOptions({headless, port, config, record, recordStem, dump, historyOption, exportYield});

    QTextStream err(stderr);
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

    HeadlessOptions options;
    options.port = parser.value(port);
    options.configFile = parser.isSet(config)
                             ? parser.value(config)
                             : QCoreApplication::applicationDirPath() + QLatin1Char('/')
                                   + QCoreApplication::applicationName() + QStringLiteral(".ini");
    options.recordDir = parser.value(record);
    options.recordStem = parser.value(recordStem);
    options.dumpFile = parser.value(dump);
    options.historyFile = parser.value(historyOption);
    options.exportYieldFile = parser.value(exportYield);

    TerminationSignals terminationSignals;
    QObject::connect(&terminationSignals, &TerminationSignals::received, QCoreApplication::instance(), &QCoreApplication::quit);

    HeadlessMonitor monitor(options, Clock::system());
    QString error;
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
    const int code = QCoreApplication::exec();
    monitor.stop();
    return code;
}
