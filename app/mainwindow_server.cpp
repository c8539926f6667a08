// The main window's switch for the forwarding server, and the status bar
// field that says where it listens.
#include "app/mainwindow.h"

#include <QLabel>

void MainWindow::serverStart(bool startStop)
{
    // Unticking "Server aktiv" stops listening and lets the client go;
    // ticking listens on the address and port in the fields right now.
    if (!startStop)
        core.server.stop();
    else
        core.server.listenOn(settingsUi.te_ServerIp->text(), quint16(settingsUi.te_ServerPort->text().toInt() & 0xFFFF));
    showServerStatus();
}

void MainWindow::showServerStatus()
{
    serverStatusLabel->setText(core.server.listenStatus());
    serverStatusLabel->setVisible(!core.server.listenStatus().isEmpty());
}
