#pragma once
// Shared pieces of the window tests: access to the window's state and a data
// directory of their own (the clock and the pseudo-terminal are in core_support.h).

#include "app/app_paths.h"
#include "app/mainwindow.h"
#include "core_support.h"
#include "ui_mainwindow.h"

#include <QLabel>
#include <QTemporaryDir>

struct MainWindowProbe {
    MainWindow &w;
    Ui::MainWindow &ui() { return *w.ui; }
    Ui::Setting &settingsUi() { return w.settingsUi; }
    ReceptionCore &core() { return w.core; }
    QSerialPort &port() { return w.core.link.port; }
    const QFile &csvFile() { return w.core.recorder.currentFile(); }
    QTimer &retryTimer() { return w.core.link.retryTimer; }
    Server &server() { return w.core.server; }
    double &keyRangeLower() { return w.keyRangeLower; }
    double &keyRangeUpper() { return w.keyRangeUpper; }
    double &valueRangeLower() { return w.valueRangeLower; }
    double &valueRangeUpper() { return w.valueRangeUpper; }
    PacketCounters dataCounters() const { return w.core.synchronizer.counters(FrameKind::SyncFC3E); }
    PacketCounters counters(FrameKind kind) const { return w.core.synchronizer.counters(kind); }
    QString retryPortName() const { return w.core.link.retryName(); }
    HistoryStore &history() { return w.history; }
    YieldView *yieldView() { return w.yieldView; }
    double plotFullResolutionFrom() const { return w.plotFullResolutionFrom; }
    QLabel *linkStateLabel() const { return w.linkStateLabel; }
};

// Points the data directory at a fresh temporary directory for one test.
struct TempAppDir {
    QTemporaryDir dir;
    TempAppDir() { setAppDataDir(dir.path()); }
    QString file(const QString &name) const { return dir.filePath(name); }
};
