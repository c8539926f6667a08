#pragma once

#include "app/clock.h"
#include "app/version.h"
#include "bus/reception_core.h"
#include "net/mqtt_feed.h"
#include "output/history_store.h"
#include "ui_setting.h"

#include <QMainWindow>
#include <QSerialPort>
#include <QSettings>

class QCustomPlot;
class QLabel;
class YieldView;

namespace Ui {
class MainWindow;
}


// The port opened when the settings file names none.
QString defaultPortName();

// What the command line and the tests hand to the window.
struct StartOptions {
    // A serial device named on the command line: listed after the enumerated
    // ports and opened at start instead of the stored port.
    QString port;
    const Clock *clock = &Clock::system();
    // False while a replay feeds the window: no port is opened at start.
    bool openPort = true;
};

class CaptureReplay;

// The window on top of the reception core. It owns the core and makes all
// connections in its constructor; its slots call into the core, and what the
// core reports reaches the panel, the plot and the status bar. The window's
// part of each subsystem is in app/mainwindow_<subsystem>.cpp, its settings
// file in app/settings_store.cpp.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    explicit MainWindow(const StartOptions &options, QWidget *parent = nullptr);
    ~MainWindow() override;

    bool eventFilter(QObject *watched, QEvent *event) override;

    // Writes every read to a new capture file; false, with the reason, when it cannot.
    bool startCapture(const QString &path, QString *error);
    // Shows a capture as it was received, at `speed` times its pace. The
    // window must have been made on the replay's clock.
    void replay(CaptureReplay &replayer, double speed);
protected:
    void showEvent(QShowEvent *event) override;

private slots:
    void enumeratePorts();
    void openPort(QString name);
    void readPort();
    void start();
    void stop();
    void setupCustomPlot(QCustomPlot *customPlot);
    void xFit();
    void yFit();
    void serverStart(bool startStop);
    void portError(QSerialPort::SerialPortError error);
    void portTimeoutHandler();
    void debugOutputChecked(bool checked);

private:
    friend struct MainWindowProbe; // the tests' view of the window's state

    // The link's open and its failure, in the panel and the "Comport ok" light.
    void showPortOpened();
    void showPortNotAvailable();
    // What the core reports at a display step and after every data frame.
    void showDisplayStep(const DisplayStep &step);
    void followDataFrame(const Measurement &m, double now);
    // Live value panel.
    void updatePanel(const Measurement &m, const PacketCounters &counters);
    void setPanelGreyed(bool greyed);
    // Link state field in the status bar.
    void showLinkState();
    // Plot.
    void addPlotPoints(double now, const Measurement &m);
    void followValueRange(const Measurement &m);
    void followTimeRange(double now);
    void thinPlotPoints(double now);
    // History: the store, the plot's past and the yield view.
    void openHistory();
    void loadPlotHistory();
    void showHistoryNotice(const QString &message);
    void showYield();
    void exportYield();
    bool writeYieldFile(const QString &path);
    void fitPlotToData();
    // Recording.
    void showRecordingIdle();
    void showRecordingButtons(bool recording);
    void reportRecordingError(const QString &message);
    // Frame dump.
    void reportDumpError(const QString &message);
    // Forwarding server.
    void showServerStatus();
    // MQTT publisher: started with the dialog's fields when "MQTT aktiv" is ticked.
    void mqttStart(bool startStop);
    MqttSettings mqttSettingsFromDialog() const;
    void showMqttSettingsInDialog(const MqttSettings &stored);
    void showMqttStatus(bool connected, const QString &reason);
    // Settings file.
    void loadSettings();
    void saveSettings();

    Ui::MainWindow *ui;
    QDialog *settingsDialog;
    Ui::Setting settingsUi;
    QSettings *settings = nullptr;
    // False when something other than a regular file sits at the settings
    // file's name: it is then neither read nor written.
    bool settingsFileUsable = true;
    QString settingsFilePath;
    // Set when the stored size was larger than the desktop: the window is
    // fitted onto a screen again when it is shown, its frame included.
    bool fitOntoScreenWhenShown = false;
    const Clock &clock;
    bool openPortAtStart = true;
    qint32 csvFileNumber = 1;
    double keyRangeLower = 0;
    double keyRangeUpper = 0;
    double valueRangeLower = 200.0;
    double valueRangeUpper = -100.0;
    QLabel *serverStatusLabel = nullptr;
    QLabel *mqttStatusLabel = nullptr;
    // The [MQTT] keys the dialog has no field for (client id, keepalive).
    MqttSettings storedMqtt;


    // Plot points before this key are one-minute minima and maxima.
    double plotFullResolutionFrom = 0;
    // The last point from the store, until the first live point follows it.
    double plotHistoryEnd = 0;
    YieldView *yieldView = nullptr;
    QLabel *linkStateLabel = nullptr;
    bool panelGreyed = false;

    ReceptionCore core;
    HistoryStore history;
    MqttFeed mqtt{core};
};
