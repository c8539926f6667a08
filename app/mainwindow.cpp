#include "mainwindow.h"

#include "app/app_paths.h"
#include "forms/aboutdialog.h"
#include "forms/quick_reference.h"
#include "link/capture_replay.h"
#include "link/link_state_text.h"
#include "output/safe_file.h"
#include "ui_mainwindow.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QTimer>


MainWindow::MainWindow(QWidget *parent) : MainWindow(StartOptions{}, parent) {}

MainWindow::MainWindow(const StartOptions &options, QWidget *parent)
    : QMainWindow(parent),
      ui(new Ui::MainWindow),
      clock(*options.clock),
      core(*options.clock),
      history(*options.clock)
{
    core.link.setExtraPort(options.port);
    openPortAtStart = options.openPort;
    ui->setupUi(this);

    settingsDialog = new QDialog(this);
    settingsDialog->setModal(true);
    settingsUi.setupUi(settingsDialog);

    setWindowTitle(QStringLiteral("Taral-Bus  (") + programVersion + QStringLiteral(")"));
    setupCustomPlot(ui->customPlot);

    csvFileNumber = 1;
    ui->labelFilename->setText(QStringLiteral("_%1.CSV").arg(csvFileNumber));

    settingsFilePath = appDataFile(QCoreApplication::applicationName() + QStringLiteral(".ini"));
    settingsUi.cb_Comport->installEventFilter(this);

    // The port and client lights sit in the free right end of the menu bar,
    // where they take no height from the panel. The status bar's right end
    // says where the server listens and what the bus does; its messages keep
    // the left end, with room for them even while the server listens.
    ui->widget_2->layout()->setContentsMargins(0, 0, 6, 0);
    const int menuHeight = menuBar()->sizeHint().height();
    menuBar()->setCornerWidget(ui->widget_2, Qt::TopRightCorner);
    // No taller than the menu titles: a bar grown around the lights would
    // show the titles as raised boxes.
    const int grown = menuBar()->sizeHint().height() - menuHeight;
    if (grown > 0)
        for (QCheckBox *light : {ui->cb_ComportOk, ui->cb_ClientConnected})
            light->setMaximumHeight(light->sizeHint().height() - grown);
    serverStatusLabel = new QLabel(this);
    serverStatusLabel->setObjectName(QStringLiteral("serverStatusLabel"));
    statusBar()->addPermanentWidget(serverStatusLabel);
    serverStatusLabel->hide();
    mqttStatusLabel = new QLabel(this);
    mqttStatusLabel->setObjectName(QStringLiteral("mqttStatusLabel"));
    statusBar()->addPermanentWidget(mqttStatusLabel);
    mqttStatusLabel->hide();
    linkStateLabel = new QLabel(this);
    linkStateLabel->setObjectName(QStringLiteral("linkStateLabel"));
    // Of a fixed size, as wide as its longest text: the count of silent
    // seconds changes it every second, and a label that changed its size
    // would have the whole status bar and the window laid out again each time.
    QSize linkFieldSize;
    for (LinkState state : {LinkState::Receiving, LinkState::Silent, LinkState::NoPort}) {
        linkStateLabel->setText(linkStateText(state, 999999999)); // silent for eleven days
        linkFieldSize = linkFieldSize.expandedTo(linkStateLabel->sizeHint());
    }
    linkStateLabel->setFixedSize(linkFieldSize);
    // Opaque, so that a new count repaints the field alone and not the
    // status bar and window behind it.
    linkStateLabel->setAutoFillBackground(true);
    linkStateLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    statusBar()->addPermanentWidget(linkStateLabel);

    connect(&core.link.retryTimer, SIGNAL(timeout()), this, SLOT(portTimeoutHandler()));
    connect(settingsUi.cb_Comport, SIGNAL(activated(QString)), this, SLOT(openPort(QString)));
    connect(ui->pb_Start, SIGNAL(clicked()), this, SLOT(start()));
    connect(ui->pb_Stop, SIGNAL(clicked()), this, SLOT(stop()));
    connect(ui->cbDebug, SIGNAL(clicked(bool)), this, SLOT(debugOutputChecked(bool)));
    connect(ui->pb_XFit, SIGNAL(clicked()), this, SLOT(xFit()));
    connect(ui->pb_YFit, SIGNAL(clicked()), this, SLOT(yFit()));
    connect(&core.link, SIGNAL(readyRead()), this, SLOT(readPort()));
    connect(&core.link, &SerialLink::opened, this, &MainWindow::showPortOpened);
    connect(&core.link, &SerialLink::closed, this, [this] { ui->cb_ComportOk->setChecked(false); });
    connect(&core.link, &SerialLink::connectFailed, this, &MainWindow::showPortNotAvailable);
    connect(&core.link, &SerialLink::unusableName, this, [this](const QString &message) { statusBar()->showMessage(message); });
    connect(&core.link.port, SIGNAL(errorOccurred(QSerialPort::SerialPortError)), this,
            SLOT(portError(QSerialPort::SerialPortError)));
    connect(ui->actionZeige_Plotfenster, SIGNAL(triggered(bool)), ui->widget_Plot, SLOT(setVisible(bool)));
    connect(ui->actionZeige_Log_Einstellungen, SIGNAL(triggered(bool)), ui->groupBox_Log, SLOT(setVisible(bool)));
    connect(ui->menuEinstellungen, SIGNAL(aboutToShow()), settingsDialog, SLOT(show()));
    // The menu has no entries: it only opens the dialog. Left open, the empty
    // menu would take the first click meant for the dialog just to close
    // itself. It is closed once it is up, which is after aboutToShow.
    connect(ui->menuEinstellungen, &QMenu::aboutToShow, this,
            [this] { QMetaObject::invokeMethod(ui->menuEinstellungen, &QMenu::hide, Qt::QueuedConnection); });
    auto *aboutDialog = new AboutDialog(this, programVersion);
    connect(ui->actionAbout, SIGNAL(triggered(bool)), aboutDialog, SLOT(show()));
    connect(ui->action_ber_Qt, &QAction::triggered, this,
            [this] { QMessageBox::aboutQt(this, tr("Über Qt")); });
    connect(settingsUi.cb_ServerAktiv, SIGNAL(clicked(bool)), this, SLOT(serverStart(bool)));
    connect(&core.server, SIGNAL(clientConnected(bool)), ui->cb_ClientConnected, SLOT(setChecked(bool)));
    connect(settingsUi.te_ServerInterval, &QLineEdit::textChanged, this,
            [this](const QString &text) { core.setForwardInterval(text.toInt()); });
    connect(&core, &ReceptionCore::displayStep, this, &MainWindow::showDisplayStep);
    connect(&core, &ReceptionCore::dataFrameHandled, this, &MainWindow::followDataFrame);
    // The silent seconds count on the link monitor's own once-a-second check.
    connect(&core, &ReceptionCore::linkStateChanged, this, &MainWindow::showLinkState);
    connect(&core.monitor, &LinkMonitor::stillSilent, this, &MainWindow::showLinkState);
    connect(ui->customPlot, &QCustomPlot::mouseDoubleClick, this, &MainWindow::fitPlotToData);
    connect(ui->cbDecimalComma, &QCheckBox::toggled, this, [this](bool comma) {
        core.recorder.setDecimalMark(comma ? DecimalMark::Comma : DecimalMark::Point);
    });
    connect(&core.recorder, &CsvRecorder::recordingFailed, this, &MainWindow::reportRecordingError);
    connect(&core.dump, &FrameDump::writeFailed, this, &MainWindow::reportDumpError);
    connect(settingsUi.cb_MqttAktiv, &QCheckBox::clicked, this, &MainWindow::mqttStart);
    connect(&mqtt, &MqttFeed::statusChanged, this, &MainWindow::showMqttStatus);
    connect(&core.capture, &CaptureWriter::writeFailed, this,
            [this](const QString &message) { statusBar()->showMessage(QStringLiteral("Capture stopped: ") + message); });
    connect(ui->actionKurzreferenz, &QAction::triggered, this,
            [this] { QMessageBox::information(this, tr("Kurzreferenz"), quickReferenceText()); });

    // Reading a FIFO would block the bus until someone writes to it.
    settingsFileUsable = isRegularOrAbsent(settingsFilePath);
    if (!settingsFileUsable) {
        qWarning("Error opening file %s: not a regular file; settings are neither read nor written",
                 qPrintable(settingsFilePath));
        statusBar()->showMessage(QStringLiteral("Error opening file"));
    }
    settings = new QSettings(settingsFileUsable ? settingsFilePath : QString(), QSettings::IniFormat);
    loadSettings();
    showLinkState();

    ui->pb_Stop->setEnabled(false);

    keyRangeLower = double(clock.wallMs() / 1000);
    keyRangeUpper = keyRangeLower + 10;
    xFit();
    valueRangeUpper = -100.0;
    valueRangeLower = 200.0;

    ui->te_Data->setToolTip(quickReferenceText());
    openHistory();
}

MainWindow::~MainWindow()
{
    saveSettings();
    disconnect(&mqtt, nullptr, this, nullptr);
    mqtt.stop(500);
    // The core goes after the window's widgets are let go of: what it still
    // reports while closing its files has nobody left to show it.
    for (QObject *source : std::initializer_list<QObject *>{&core, &core.recorder, &core.dump, &core.capture, &core.link,
                                                            &core.link.port, &core.link.retryTimer, &history, &core.monitor})
        disconnect(source, nullptr, this, nullptr);
    core.dump.close();
    delete ui;
    delete settings;
}

bool MainWindow::startCapture(const QString &path, QString *error)
{
    return core.capture.create(path, error);
}

void MainWindow::replay(CaptureReplay &replayer, double speed)
{
    connect(&replayer, &CaptureReplay::finished, this, [this](const QString &damage) {
        statusBar()->showMessage(damage.isEmpty() ? QStringLiteral("Replay finished") : damage);
    });
    replayer.start(core, speed);
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    // A fresh port list each time the user opens the drop-down.
    if (watched == settingsUi.cb_Comport && event->type() == QEvent::MouseButtonPress)
        enumeratePorts();
    return false;
}
