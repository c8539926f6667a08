// taralbus-headless: the monitor without a window, as started by
// "taralbus --headless" (or directly). It links the reception core only.
#include "app/headless.h"
#include "app/version.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The same name as the window program: the same INI file beside it, the
    // same name in messages.
    QCoreApplication::setApplicationName(QStringLiteral("taralbus"));
    QCoreApplication::setApplicationVersion(programVersion);
    return runHeadless(app.arguments());
}
