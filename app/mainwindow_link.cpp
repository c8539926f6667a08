// The main window's share of the serial link: the port list in the settings
// dialog, the "Comport ok" light, the panel's open messages and the link
// field in the status bar. Opening, line settings and the retry live in the
// core's SerialLink, the link state in its LinkMonitor.
#include "app/mainwindow.h"
#include "link/link_state_text.h"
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

// The status bar's link field follows the core's link state; while the link
// is silent it counts the seconds since the last good data frame.
void MainWindow::showLinkState()
{
    const LinkState state = core.linkState();
    const qint64 silentMs = clock.monotonicMs() - core.monitor.lastDataMs();
    linkStateLabel->setText(linkStateText(state, silentMs));
    // The values stay in the panel, greyed: they are the last ones received,
    // not the present ones. The next display step shows them normal again.
    if (state == LinkState::Silent && silentMs >= LinkMonitor::silenceMs)
        setPanelGreyed(true);
}
