// wakeup_floor: an event loop like the window's that wakes N times a second
// (default 1) and does nothing else. Beside the window it shows what this
// machine charges for the waking alone. Prints "ready pid=.." once running;
// ends on SIGTERM or when standard input closes.
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int perSecond = argc > 1 ? qMax(1, atoi(argv[1])) : 1;
    QTimer timer;
    timer.start(1000 / perSecond);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            QCoreApplication::quit();
    });
    std::printf("ready pid=%lld\n", static_cast<long long>(QCoreApplication::applicationPid()));
    std::fflush(stdout);
    return app.exec();
}
