#pragma once

#include "app/clock.h"
#include "bus/reception_core.h"
#include "net/mqtt_feed.h"
#include "output/history_store.h"

#include <QObject>
#include <QString>
#include <QTextStream>

// What `taralbus --headless` is told on its command line.
struct HeadlessOptions {
    QString port;       // --port: opened instead of the INI's System/COMPort
    QString configFile; // --config: the INI file, only read
    QString recordDir;  // --record: one CSV file per local day in this folder
    QString recordStem = QStringLiteral("taralbus");
    QString dumpFile;   // --dump: the frame dump for the whole run
    QString mqttHost;   // --mqtt HOST[:PORT]: publish to this broker
    QString captureFile; // --capture: every read with its time, a new file
    QString replayFile;  // --replay: a capture fed to the core instead of a port
    QString historyFile; // --history: the history store (else the INI's History/File, else none)
    QString exportYieldFile; // --export-yield: write the daily yield table and exit
};

// The reception core run as a service: no window, no display. It reads the
// INI file (port and forwarding server), records and dumps as told, and
// reports on stderr only what changes: the link state, the server's address,
// a recording that loses rows and writes again.
class HeadlessMonitor : public QObject
{
    Q_OBJECT
public:
    HeadlessMonitor(const HeadlessOptions &options, const Clock &clock, QObject *parent = nullptr);

    // Reads the settings and starts the core. Returns false, with the reason
    // in `error`, when the run cannot go ahead (a folder that cannot be
    // recorded into, a dump file that cannot be made).
    bool start(QString *error);
    // Writes out and closes every file and lets the client go.
    void stop();

    // Writes the daily yield table of the history to options.exportYieldFile.
    bool exportYield(QString *error);

    ReceptionCore core;
    MqttFeed mqtt;
    HistoryStore history;

signals:
    // For the service manager: the text of each link state change.
    void statusChanged(const QString &text);

private:
    void readSettings();
    void reportLink(LinkState state);
    void say(const QString &line);

    HeadlessOptions options;
    QString portName;
    bool serverActive = false;
    QString serverAddress;
    quint16 serverPort = 5001;
    MqttSettings mqttSettings;
    QString historyFile;
    QTextStream err;
};

// The whole headless run: parses the command line (usage errors give exit
// code 2), runs until SIGTERM, SIGINT or SIGHUP, and returns the exit code.
int runHeadless(const QStringList &arguments);
