// taralbus-headless: the monitor without a window, as started by
// "taralbus --headless" (or directly). It links the reception core only.
#include "app/headless.h"
#include "app/version.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    // Qt's own event loop, not GLib's: nothing here needs GLib, and the
    // service wakes for every read of the port, so each wake-up counts.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    // The same name as the window program: the same INI file beside it, the
    // same name in messages.
    QCoreApplication::setApplicationName(QStringLiteral("taralbus"));
    QCoreApplication::setApplicationVersion(programVersion);
    return runHeadless(app.arguments());
}
