// The headless program built from the reception core and the headless runner
// alone, without the window: what it links shows what the core needs.
#include "app/headless.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    return runHeadless(app.arguments());
}
