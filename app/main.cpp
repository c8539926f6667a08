#include "app/headless.h"
#include "app/mainwindow.h"
#include "app/service_notify.h"
#include "app/termination_signals.h"
#include "link/capture_replay.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

#include <climits>
#include <memory>
#include <unistd.h>

namespace {

// Runs the headless program beside this one in this process's place, so a
// service does not carry the window's libraries. Returns only when that
// program is not there; the core then runs in this process.
void execHeadlessProgram(char **argv)
{
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return;
    self[n] = '\0';
    QByteArray path(self);
    path = path.left(path.lastIndexOf('/') + 1) + "taralbus-headless";
    if (::access(path.constData(), X_OK) == 0)
        ::execv(path.constData(), argv);
}

bool hasArgument(int argc, char **argv, std::initializer_list<const char *> names)
{
    for (int i = 1; i < argc; ++i)
        for (const char *name : names)
            if (QByteArray(argv[i]) == name)
                return true;
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    // Headless runs need no display, and neither do --help and --version.
    const bool headless = hasArgument(argc, argv, {"--headless"});
    if (headless)
        execHeadlessProgram(argv);
    const bool informationOnly = hasArgument(argc, argv, {"-h", "--help", "--help-all", "-v", "--version"});
    std::unique_ptr<QCoreApplication> app(headless || informationOnly ? new QCoreApplication(argc, argv)
                                                                      : new QApplication(argc, argv));
    QCoreApplication::setApplicationVersion(programVersion);
    if (headless)
        return runHeadless(app->arguments());

    Q_INIT_RESOURCE(resources);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Monitor for a solar-thermal heating controller on a serial bus."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("Open DEVICE (a device path, a pseudo-terminal or a symlink "
                                                       "to one) at start instead of the stored port."),
                                        QStringLiteral("DEVICE"));
    parser.addOption(portOption);
    const QCommandLineOption captureOption(QStringLiteral("capture"),
                                           QStringLiteral("Write every read of the bus with its time to FILE (a new file)."),
                                           QStringLiteral("FILE"));
    const QCommandLineOption replayOption(QStringLiteral("replay"),
                                          QStringLiteral("Show the capture FILE as it was received, instead of a port."),
                                          QStringLiteral("FILE"));
    const QCommandLineOption speedOption(QStringLiteral("speed"),
                                         QStringLiteral("Replay at N times the captured pace, or \"max\" (default 1)."),
                                         QStringLiteral("N"));
    parser.addOptions({captureOption, replayOption, speedOption});
    parser.addOption(QCommandLineOption(QStringLiteral("headless"),
                                        QStringLiteral("Run without a window (see taralbus --headless --help).")));
    parser.process(*app);

    // Ctrl+C, logout and shutdown end the event loop, so the window closes the
    // normal way: settings written, recording and dump closed.
    TerminationSignals terminationSignals;
    QObject::connect(&terminationSignals, &TerminationSignals::received, app.get(), &QCoreApplication::quit);

    QTextStream err(stderr);
    double speed = 1.0;
    if (parser.isSet(speedOption)
        && (!parser.isSet(replayOption) || !CaptureReplay::parseSpeed(parser.value(speedOption), &speed))) {
        err << app->applicationName() << ": --speed needs --replay and a number above 0 or \"max\"\n";
        return 2;
    }

    StartOptions options;
    options.port = parser.value(portOption);
    CaptureReplay replayer;
    QString error;
    if (parser.isSet(replayOption)) {
        if (!replayer.open(parser.value(replayOption), &error)) {
            err << app->applicationName() << ": " << error << '\n';
            return 1;
        }
        options.clock = &replayer.clock();
        options.openPort = false;
    }
    MainWindow window(options);
    if (parser.isSet(captureOption) && !window.startCapture(parser.value(captureOption), &error)) {
        err << app->applicationName() << ": " << error << '\n';
        return 1;
    }
    window.show();
    if (parser.isSet(replayOption))
        window.replay(replayer, speed);
    // Started by a service manager (a user unit, or the benchmark), the window
    // says it is ready once the event loop runs and the window is shown.
    ServiceNotifier service;
    QTimer::singleShot(0, &service, &ServiceNotifier::ready);
    const int code = app->exec();
    service.stopping();
    return code;
}
