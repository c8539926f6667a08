// The main window's share of the serial link: the port list in the settings
// dialog, the "Comport ok" light and the panel's open messages. Opening,
// line settings and the retry live in the core's SerialLink.
#include "app/mainwindow.h"
#include "ui_mainwindow.h"

void MainWindow::enumeratePorts()
{
    settingsUi.cb_Comport->clear();
    settingsUi.cb_Comport->addItems(core.link.portNames());
}

void MainWindow::openPort(QString name)
{
    ui->cb_ComportOk->setChecked(false);
    ui->te_Data->clear();
    // A serial port tells its open before this returns; a network link when
    // its connection is made (or not).
    if (!core.link.open(name))
        showPortNotAvailable();
}

void MainWindow::showPortOpened()
{
    ui->te_Data->append(QStringLiteral("Port opened"));
    ui->cb_ComportOk->setChecked(true);
}

void MainWindow::showPortNotAvailable()
{
    ui->te_Data->append(QStringLiteral("Port not available"));
}

void MainWindow::portError(QSerialPort::SerialPortError error)
{
    if (core.link.handleError(error))
        ui->cb_ComportOk->setChecked(false);
}

void MainWindow::portTimeoutHandler()
{
    core.link.retryTimer.stop();
    enumeratePorts();
    const QString name = core.link.retryName();
    const int index = settingsUi.cb_Comport->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0) {
        // An unplugged adapter is not listed until it is back: keep looking.
        core.link.retryTimer.start(SerialLink::retryIntervalMs);
        return;
    }
    settingsUi.cb_Comport->setCurrentIndex(index);
    openPort(name);
}
