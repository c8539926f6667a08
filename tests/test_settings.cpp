// The settings file: read at start, written at normal shutdown only.
#include "window_rig.h"

#include <QSerialPortInfo>
#include <QStatusBar>

#include <sys/stat.h>

namespace {

// Names the file after the application, so in this test binary it is "test_settings.ini" in the
// data directory that TempAppDir set.
QString iniPath() { return appDataFile(QCoreApplication::applicationName() + QStringLiteral(".ini")); }

// Writes the given keys as strings before a window is built. sync flushes them to disk, so the
// MainWindow constructor reads them.
void store(const QList<QPair<QString, QString>> &values)
{
    QSettings ini(iniPath(), QSettings::IniFormat);
    for (const auto &entry : values)
        ini.setValue(entry.first, entry.second);
    ini.sync();
}

} // namespace

class TestSettings : public QObject
{
    Q_OBJECT
private slots:
    // Loads the compiled-in resources once for all tests.
    void initTestCase() { Q_INIT_RESOURCE(resources); }
    void defaultsWrittenAtClose();
    void plotSwitch_data();
    void plotSwitch();
    void widthThatIsNoNumber();
    void portNameInOtherLetterCase();
    void positionOffEveryScreen_data();
    void positionOffEveryScreen();
    void changesSurviveRestart();
    void nothingWrittenWithoutNormalShutdown();
    void sizeBeyondEveryScreen();
    void oversizedWindowEndsUpOnAScreen_data();
    void oversizedWindowEndsUpOnAScreen();
    void unwritableSettingsFileIsReported();
    void junkFileIsRewrittenWithoutComplaint();
    void fifoAtSettingsNameDoesNotBlock();
};

// Starts with no settings file. A window is built and destroyed, and destruction alone writes all
// 24 keys with their defaults.
void TestSettings::defaultsWrittenAtClose()
{
    TempAppDir dir;
    QVERIFY(!QFile::exists(iniPath()));
    QString portShown;
    {
        MainWindow w;
        // The port the combo box shows is read before the window is destroyed, since that is the
        // value expected under System/COMPort.
        portShown = MainWindowProbe{w}.settingsUi().cb_Comport->currentText();
    }
    QVERIFY(QFile::exists(iniPath()));
    // Confirms the file name comes from the application name.
    QCOMPARE(QFileInfo(iniPath()).fileName(), QString("test_settings.ini"));

    QSettings ini(iniPath(), QSettings::IniFormat);
    QStringList keys = ini.allKeys();
    keys.sort();
    // allKeys is sorted first, so the comparison does not depend on the order QSettings returns.
    QCOMPARE(keys, QStringList({"MQTT/CAFile", "MQTT/ClientId", "MQTT/DeviceId", "MQTT/DiscoveryPrefix",
                                "MQTT/Enabled", "MQTT/Host", "MQTT/Keepalive", "MQTT/Password", "MQTT/Port",
                                "MQTT/TLS", "MQTT/TopicPrefix", "MQTT/User", "Recording/DecimalComma",
                                "Server/Activ", "Server/IP", "Server/Interval", "Server/Port", "System/COMPort",
                                "View/Log", "View/Plot", "Window/Height", "Window/PosX", "Window/PosY",
                                "Window/Width"}));
    // Booleans are written as the text "false" or "true".
    QCOMPARE(ini.value("Recording/DecimalComma").toString(), QString("false"));
    QCOMPARE(ini.value("System/COMPort").toString(), portShown);
    QCOMPARE(ini.value("View/Plot").toString(), QString("true"));
    QCOMPARE(ini.value("View/Log").toString(), QString("true"));
    QCOMPARE(ini.value("Server/Activ").toString(), QString("false"));
    QCOMPARE(ini.value("Server/IP").toString(), QString("127.0.0.1"));
    QCOMPARE(ini.value("Server/Port").toString(), QString("5001"));
    QCOMPARE(ini.value("Server/Interval").toString(), QString("10"));
    QCOMPARE(ini.value("Window/PosX").toString(), QString("0"));
    QCOMPARE(ini.value("Window/PosY").toString(), QString("0"));
    QCOMPARE(ini.value("Window/Width").toString(), QString("700"));
    QCOMPARE(ini.value("Window/Height").toString(), QString("400"));
}

void TestSettings::plotSwitch_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("shown");
    // The rows follow how QVariant turns a string into bool: "0", an empty string and any letter
    // case of "false" give false, and anything else, even "nein", gives true.
    QTest::newRow("0") << "0" << false;
    QTest::newRow("FALSE") << "FALSE" << false;
    QTest::newRow("false") << "false" << false;
    QTest::newRow("False") << "False" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("nein") << "nein" << true;
    QTest::newRow("1") << "1" << true;
    QTest::newRow("true") << "true" << true;
}

void TestSettings::plotSwitch()
{
    QFETCH(QString, stored);
    QFETCH(bool, shown);
    TempAppDir dir;
    store({{"View/Plot", stored}});
    MainWindow w;
    MainWindowProbe p{w};
    // Only View/Plot was stored, so the log switch keeps its default, on.
    QCOMPARE(p.ui().actionZeige_Plotfenster->isChecked(), shown);
    QCOMPARE(p.ui().widget_Plot->isHidden(), !shown);
    QVERIFY(p.ui().actionZeige_Log_Einstellungen->isChecked());
    QVERIFY(!p.ui().groupBox_Log->isHidden());

    // Choosing the entry turns the plot around.
    p.ui().actionZeige_Plotfenster->trigger();
    // Triggering the action flips both the check mark and the plot's visibility.
    QCOMPARE(p.ui().actionZeige_Plotfenster->isChecked(), !shown);
    QCOMPARE(p.ui().widget_Plot->isHidden(), shown);
}

// A width that does not parse falls to the window's minimum width, below the 700 default, while
// the height of 450 is still applied.
void TestSettings::widthThatIsNoNumber()
{
    TempAppDir dir;
    store({{"Window/Width", "abc"}, {"Window/Height", "450"}});
    MainWindow w;
    // The window is shown and exposed, so the platform has applied its geometry before it is
    // measured.
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(w.width(), w.minimumSize().width());
    QVERIFY(w.width() < 700);
    QCOMPARE(w.height(), 450);
}

void TestSettings::portNameInOtherLetterCase()
{
    // The comparison needs a port the system lists, with letters in its name.
    QString listed;
    // Takes the last listed port whose name changes when upper-cased.
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        if (info.portName().toUpper() != info.portName())
            listed = info.portName();
    if (listed.isEmpty())
        QSKIP("no serial port with letters in its name is listed here");

    TempAppDir dir;
    // Stores the upper-cased name of a port that the system lists in other letter case.
    store({{"System/COMPort", listed.toUpper()}});
    MainWindow w;
    MainWindowProbe p{w};
    // The combo box lists the real name of the port.
    QVERIFY(p.settingsUi().cb_Comport->findText(listed) >= 0);
    // The test expects no attempt to open the upper-cased name: the port has no name, no data is
    // shown, the link box is unticked and no retry is scheduled.
    QVERIFY(!p.port().isOpen());
    QVERIFY(p.port().portName().isEmpty()); // no attempt was made
    QVERIFY(p.ui().te_Data->toPlainText().isEmpty());
    QVERIFY(!p.ui().cb_ComportOk->isChecked());
    QVERIFY(!p.retryTimer().isActive());
}

void TestSettings::positionOffEveryScreen_data()
{
    QTest::addColumn<QPoint>("stored");
    QTest::addColumn<QPoint>("expected");
    // Positions are set against the primary screen's full geometry.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QTest::newRow("on the screen") << QPoint(30, 40) << QPoint(30, 40);
    // Kept because a 700-wide window at x = -200 still reaches x = 500 on the screen.
    QTest::newRow("partly left of it") << QPoint(-200, 40) << QPoint(-200, 40);
    // 50 pixels past the right edge, no part is on the screen, so the window goes back to 0,0.
    QTest::newRow("right of it") << QPoint(screen.right() + 50, 40) << QPoint(0, 0);
    QTest::newRow("below it") << QPoint(30, screen.bottom() + 50) << QPoint(0, 0);
    QTest::newRow("far left and above") << QPoint(-5000, -3000) << QPoint(0, 0);
}

void TestSettings::positionOffEveryScreen()
{
    QFETCH(QPoint, stored);
    QFETCH(QPoint, expected);
    TempAppDir dir;
    store({{"Window/PosX", QString::number(stored.x())}, {"Window/PosY", QString::number(stored.y())}});
    MainWindow w;
    // Checked without showing the window; the size stays at the 700x400 default.
    QCOMPARE(w.pos(), expected);
    QCOMPARE(w.size(), QSize(700, 400));
}

void TestSettings::changesSurviveRestart()
{
    WindowRig rig; // opens the pseudo-terminal named as the start port
    {
        auto p = rig.probe();
        // The pseudo-terminal's path is the selected port at start.
        QCOMPARE(p.settingsUi().cb_Comport->currentText(), rig.pty.path);
        p.ui().actionZeige_Plotfenster->trigger();
        p.ui().actionZeige_Log_Einstellungen->trigger();
        p.settingsUi().te_ServerIp->setText("127.0.0.2");
        p.settingsUi().te_ServerPort->setText("0");
        p.settingsUi().te_ServerInterval->setText("25");
        // Ticking the box starts the server right away.
        p.settingsUi().cb_ServerAktiv->click();
        QVERIFY(p.server().isListening());
        rig.w().move(25, 35);
        rig.w().resize(780, 530);
    }
    // Closing the window writes the settings; the file is read in its own scope, and that
    // QSettings object is gone before the window opens again.
    rig.close();
    {
        QSettings ini(iniPath(), QSettings::IniFormat);
        QCOMPARE(ini.value("System/COMPort").toString(), rig.pty.path);
    }

    // Opens a window again on the same data directory, so it reads what the close wrote.
    rig.open();
    auto p = rig.probe();
    QVERIFY(!p.ui().actionZeige_Plotfenster->isChecked());
    QVERIFY(p.ui().widget_Plot->isHidden());
    QVERIFY(!p.ui().actionZeige_Log_Einstellungen->isChecked());
    QVERIFY(p.ui().groupBox_Log->isHidden());
    QVERIFY(p.settingsUi().cb_ServerAktiv->isChecked());
    QCOMPARE(p.settingsUi().te_ServerIp->text(), QString("127.0.0.2"));
    QCOMPARE(p.settingsUi().te_ServerPort->text(), QString("0"));
    QCOMPARE(p.settingsUi().te_ServerInterval->text(), QString("25"));
    QVERIFY(p.server().isListening()); // started from the stored switch, without a click
    QCOMPARE(rig.w().pos(), QPoint(25, 35));
    QCOMPARE(rig.w().size(), QSize(780, 530));
}

void TestSettings::nothingWrittenWithoutNormalShutdown()
{
    // The file holds only Server/Interval, and its exact bytes are kept for comparison.
    TempAppDir dir;
    store({{"Server/Interval", "30"}});
    const QByteArray before = [] {
        QFile f(iniPath());
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();

    // Built on the heap, so it is destroyed only after the file has been checked.
    auto *w = new MainWindow;
    MainWindowProbe p{*w};
    p.settingsUi().te_ServerInterval->setText("45");
    p.ui().actionZeige_Plotfenster->trigger();
    w->move(60, 70);
    // Lets queued events run, so any writing they would trigger happens before the bytes are
    // compared.
    QCoreApplication::processEvents();
    QFile ini(iniPath());
    QVERIFY(ini.open(QIODevice::ReadOnly));
    // Changes made while the window runs leave the file byte for byte as it was.
    QCOMPARE(ini.readAll(), before);
    ini.close();

    delete w; // the normal end writes everything
    QSettings after(iniPath(), QSettings::IniFormat);
    QCOMPARE(after.value("Server/Interval").toString(), QString("45"));
    QCOMPARE(after.value("View/Plot").toString(), QString("false"));
    QCOMPARE(after.value("Window/PosX").toString(), QString("60"));
    // After the close, all 24 keys are present, as in defaultsWrittenAtClose.
    QCOMPARE(after.allKeys().size(), 24);
}

// A stored size far beyond every screen would make Qt allocate gigabytes for
// the window (and crashed the offscreen platform); it is bounded by the screen.
void TestSettings::sizeBeyondEveryScreen()
{
    TempAppDir dir;
    store({{"Window/Width", "100000"}, {"Window/Height", "100000"}});
    MainWindow w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    QVERIFY(w.width() <= screen.width());
    QVERIFY(w.height() <= screen.height());
    // Wider than the 700 default, so the stored size is used as far as the screen allows rather
    // than being discarded.
    QVERIFY(w.width() > 700);
}

void TestSettings::oversizedWindowEndsUpOnAScreen_data()
{
    QTest::addColumn<QRect>("stored");
    // availableGeometry is used here, the part of the screen left to windows, unlike the full
    // geometry used for positions.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QTest::newRow("huge, at the origin") << QRect(0, 0, 100000, 100000);
    QTest::newRow("huge, further in") << QRect(200, 150, 100000, 100000);
    QTest::newRow("too wide only") << QRect(300, 40, screen.width() + 400, 300);
    QTest::newRow("too high only, left of the screen") << QRect(-250, 100, 760, screen.height() + 1);
    // 100 pixels from the right and bottom edges and 10 pixels larger than the screen, so the
    // window must be both shrunk and moved.
    QTest::newRow("a little too large, near the corner")
        << QRect(screen.right() - 100, screen.bottom() - 100, screen.width() + 10, screen.height() + 10);
}

// A window stored larger than the desktop is made to fit a screen, and moved
// so that all of it is on that screen.
void TestSettings::oversizedWindowEndsUpOnAScreen()
{
    QFETCH(QRect, stored);
    TempAppDir dir;
    store({{"Window/PosX", QString::number(stored.x())}, {"Window/PosY", QString::number(stored.y())},
           {"Window/Width", QString::number(stored.width())}, {"Window/Height", QString::number(stored.height())}});
    MainWindow w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // frameGeometry includes the window decoration, so the whole window, frame and all, must lie
    // within the available area.
    QVERIFY2(screen.contains(w.frameGeometry()),
             qPrintable(QString("window %1,%2 %3x%4 on a screen %5x%6")
                            .arg(w.x()).arg(w.y()).arg(w.width()).arg(w.height())
                            .arg(screen.width()).arg(screen.height())));
    // Frame and all as large as the screen where it was too large; as stored where it fitted.
    if (stored.width() > screen.width())
        QCOMPARE(w.frameGeometry().width(), screen.width());
    else
        QCOMPARE(w.width(), stored.width());
    // A height that fitted is compared on the client area and must equal the stored value exactly.
    if (stored.height() > screen.height())
        QCOMPARE(w.frameGeometry().height(), screen.height());
    else
        QCOMPARE(w.height(), stored.height());
}

void TestSettings::unwritableSettingsFileIsReported()
{
    TempAppDir dir;
    // A directory at the file's name makes writing fail.
    QVERIFY(QDir(dir.dir.path()).mkdir(QFileInfo(iniPath()).fileName())); // a directory where the file should be
    auto *w = new MainWindow;
    // Must be registered before the delete, since the warning comes during destruction; QtTest
    // also fails the test if the expected message never arrives.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Settings could not be written to .*\\.ini$"));
    delete w;
    // The directory is left in place, not replaced by a file.
    QVERIFY(QFileInfo(iniPath()).isDir());
}

namespace {
// At namespace scope because collectWarnings is a plain function and cannot capture.
QStringList warnings;
void collectWarnings(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtWarningMsg)
        warnings << text;
}
} // namespace

void TestSettings::junkFileIsRewrittenWithoutComplaint()
{
    TempAppDir dir;
    {
        QFile junk(iniPath());
        QVERIFY(junk.open(QIODevice::WriteOnly));
        // These bytes are not INI syntax, so reading them yields no usable settings.
        junk.write("\x01\x02 no [ini at all\n=\n[[[\n\xff\xfe");
    }
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collectWarnings);
    // The window is built and destroyed at once, and the destruction writes the settings over the
    // junk.
    delete new MainWindow;
    qInstallMessageHandler(previous);
    // No write warning is allowed, and any collected warnings are printed if one appears.
    QVERIFY2(warnings.filter("Settings could not be written").isEmpty(), qPrintable(warnings.join('\n')));
    QSettings written(iniPath(), QSettings::IniFormat);
    // Defaults were written in place of the junk, so Server/Port reads 5001.
    QCOMPARE(written.value("Server/Port").toString(), QString("5001"));
}

// A FIFO would block the one thread until someone writes to it.
void TestSettings::fifoAtSettingsNameDoesNotBlock()
{
    TempAppDir dir;
    // 0644 gives the FIFO ordinary file permissions; mkfifo returns 0 on success.
    QCOMPARE(mkfifo(QFile::encodeName(iniPath()).constData(), 0644), 0);
    auto *w = new MainWindow;
    // At start the status bar reports that the file could not be opened, and construction returns
    // instead of hanging.
    QCOMPARE(w->statusBar()->currentMessage(), QString("Error opening file"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Settings could not be written to .*\\.ini$"));
    delete w;
    QFileInfo fifo(iniPath());
    // exists but is no regular file: the FIFO is still there and was not replaced by a settings
    // file.
    QVERIFY(!fifo.isFile() && fifo.exists()); // left as it was
}

QTEST_MAIN(TestSettings)
#include "test_settings.moc"
