// The main window's settings file: read into the widgets at start, written
// back from them at normal shutdown only.
#include "app/mainwindow.h"
#include "ui_mainwindow.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

namespace {

// A stored position may lie on a monitor that is no longer attached; such a
// window would be unreachable.
bool onSomeScreen(const QRect &frame)
{
    for (const QScreen *screen : QGuiApplication::screens())
        if (screen->geometry().intersects(frame))
            return true;
    return false;
}

// The largest size a window can usefully have: that of the whole desktop. A
// stored size far beyond it would have Qt allocate gigabytes for the window.
QSize desktopSize()
{
    QRect desktop;
    for (const QScreen *screen : QGuiApplication::screens())
        desktop = desktop.united(screen->geometry());
    return desktop.isEmpty() ? QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX) : desktop.size();
}

// Where a window that was stored larger than the desktop goes: made as large
// as the free area of the screen it was mostly on (or the primary screen) and
// moved into it, its frame included. Made smaller where it stood, it would
// hang off the screen. `frame` is the window's client area, `margins` those
// of the frame around it.
QRect fittedOntoScreen(const QRect &frame, const QMargins &margins)
{
    const QScreen *best = QGuiApplication::primaryScreen();
    qint64 bestArea = 0;
    for (const QScreen *screen : QGuiApplication::screens()) {
        const QRect common = screen->geometry().intersected(frame);
        const qint64 area = qint64(common.width()) * common.height();
        if (area > bestArea) {
            bestArea = area;
            best = screen;
        }
    }
    if (!best)
        return QRect(QPoint(0, 0), frame.size().boundedTo(desktopSize()));
    const QRect free = best->availableGeometry().marginsRemoved(margins);
    QRect fitted(frame.topLeft(), frame.size().boundedTo(free.size()));
    fitted.moveLeft(qBound(free.left(), fitted.left(), free.right() + 1 - fitted.width()));
    fitted.moveTop(qBound(free.top(), fitted.top(), free.bottom() + 1 - fitted.height()));
    return fitted;
}

} // namespace

// The port opened when none is stored, in the platform's own naming.
QString defaultPortName()
{
#ifdef Q_OS_WIN
    return QStringLiteral("COM1");
#else
    return QStringLiteral("ttyUSB0");
#endif
}

void MainWindow::loadSettings()
{
    const QString storedPort = settings->value(QStringLiteral("System/COMPort"), defaultPortName()).toString();
    // No system lists a network link: a stored one is listed like a device
    // named on the command line.
    if (core.link.extra().isEmpty() && SerialLink::isNetworkName(storedPort))
        core.link.setExtraPort(storedPort);
    enumeratePorts();
    const QString startPort = core.link.extra().isEmpty() ? storedPort : core.link.extra();
    core.link.setRetryName(startPort);
    const int index = settingsUi.cb_Comport->findText(startPort, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index >= 0) {
        settingsUi.cb_Comport->setCurrentIndex(index);
        if (openPortAtStart)
            openPort(startPort);
    }

    const int posY = settings->value(QStringLiteral("Window/PosY"), 0).toInt();
    const int posX = settings->value(QStringLiteral("Window/PosX"), 0).toInt();
    const int height = settings->value(QStringLiteral("Window/Height"), 400).toInt();
    const int width = settings->value(QStringLiteral("Window/Width"), 700).toInt();
    const QSize desktop = desktopSize();
    if (width > desktop.width() || height > desktop.height()) {
        // The frame is not known before the window is shown: it is taken
        // into account once more then (showEvent).
        const QRect fitted = fittedOntoScreen(QRect(posX, posY, width, height), QMargins());
        resize(fitted.size());
        move(fitted.topLeft());
        fitOntoScreenWhenShown = true;
    } else {
        resize(QSize(width, height));
        move(onSomeScreen(QRect(QPoint(posX, posY), size())) ? QPoint(posX, posY) : QPoint(0, 0));
    }

    ui->actionZeige_Plotfenster->setChecked(settings->value(QStringLiteral("View/Plot"), true).toBool());
    ui->actionZeige_Log_Einstellungen->setChecked(settings->value(QStringLiteral("View/Log"), true).toBool());
    ui->cbDecimalComma->setChecked(settings->value(QStringLiteral("Recording/DecimalComma"), false).toBool());

    settingsUi.cb_ServerAktiv->setChecked(settings->value(QStringLiteral("Server/Activ"), false).toBool());
    settingsUi.te_ServerIp->setText(settings->value(QStringLiteral("Server/IP"), QStringLiteral("127.0.0.1")).toString());
    settingsUi.te_ServerPort->setText(settings->value(QStringLiteral("Server/Port"), QStringLiteral("5001")).toString());
    settingsUi.te_ServerInterval->setText(
        settings->value(QStringLiteral("Server/Interval"), QStringLiteral("10")).toString());
    serverStart(settingsUi.cb_ServerAktiv->isChecked());

    showMqttSettingsInDialog(readMqttSettings(*settings));
    mqttStart(settingsUi.cb_MqttAktiv->isChecked());

    ui->widget_Plot->setVisible(ui->actionZeige_Plotfenster->isChecked());
    ui->groupBox_Log->setVisible(ui->actionZeige_Log_Einstellungen->isChecked());
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (!fitOntoScreenWhenShown || !windowHandle())
        return;
    fitOntoScreenWhenShown = false;
    // Here the window exists but is not on the screen yet. move() places the
    // frame's corner, resize() sets the area inside the frame.
    const QMargins margins = windowHandle()->frameMargins();
    const QRect client = fittedOntoScreen(geometry(), margins);
    resize(client.size());
    move(client.topLeft() - QPoint(margins.left(), margins.top()));
}

void MainWindow::saveSettings()
{
    if (!settingsFileUsable) {
        qWarning("Settings could not be written to %s", qPrintable(settingsFilePath));
        return;
    }
    settings->setValue(QStringLiteral("System/COMPort"), settingsUi.cb_Comport->currentText());
    settings->setValue(QStringLiteral("View/Plot"), ui->actionZeige_Plotfenster->isChecked());
    settings->setValue(QStringLiteral("View/Log"), ui->actionZeige_Log_Einstellungen->isChecked());
    settings->setValue(QStringLiteral("Recording/DecimalComma"), ui->cbDecimalComma->isChecked());
    settings->setValue(QStringLiteral("Server/Activ"), settingsUi.cb_ServerAktiv->isChecked());
    settings->setValue(QStringLiteral("Server/IP"), settingsUi.te_ServerIp->text());
    settings->setValue(QStringLiteral("Server/Port"), settingsUi.te_ServerPort->text());
    settings->setValue(QStringLiteral("Server/Interval"), settingsUi.te_ServerInterval->text());
    writeMqttSettings(*settings, mqttSettingsFromDialog());
    settings->setValue(QStringLiteral("Window/PosX"), pos().x());
    settings->setValue(QStringLiteral("Window/PosY"), pos().y());
    settings->setValue(QStringLiteral("Window/Width"), width());
    settings->setValue(QStringLiteral("Window/Height"), height());
    settings->sync();
    // The window is going away, so the only place left to say it is the log.
    // A format error is what reading a junk file left behind; the file has
    // been rewritten all the same.
    if (settings->status() == QSettings::AccessError)
        qWarning("Settings could not be written to %s", qPrintable(settingsFilePath));
}
