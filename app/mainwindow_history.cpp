// The main window's share of the history: the store beside the settings
// file, the plot's past at start, the yield view and its export.
#include "app/app_paths.h"
#include "app/mainwindow.h"
#include "forms/yield_view.h"
#include "output/safe_file.h"
#include "ui_mainwindow.h"

#include <QDir>
#include <QFileDialog>
#include <qcustomplot.h>

#include <algorithm>
#include <cmath>

void MainWindow::openHistory()
{
    connect(&history, &HistoryStore::notice, this, &MainWindow::showHistoryNotice);
    connect(&core, &ReceptionCore::displayStep, &history, &HistoryStore::append);

    // A relative name is taken from the settings file's directory.
    const QString file = settings->value(QStringLiteral("History/File"), HistoryStore::defaultFileName()).toString();
    history.open(QDir(appDataDir()).absoluteFilePath(file));
    loadPlotHistory();

    auto *yieldAction = ui->menuDatei->addAction(QStringLiteral("Ertrag"));
    yieldAction->setObjectName(QStringLiteral("actionErtrag"));
    connect(yieldAction, &QAction::triggered, this, &MainWindow::showYield);
}

void MainWindow::loadPlotHistory()
{
    // After a clock set back the newest rows may lie ahead of the clock; they
    // are shown all the same.
    const qint64 endMs = std::max(clock.wallMs(), history.newestRowMs());
    plotFullResolutionFrom = minuteStart(double(endMs) / 1000.0 - kPlotFullResolutionSeconds);
    const PlotTraces traces = history.loadPlot(endMs);
    if (traces.isEmpty())
        return;

    double lowest = 0, highest = 0;
    bool anyValue = false;
    for (int g = 0; g < kPlotTraces; ++g) {
        QVector<QCPGraphData> points(traces.size());
        for (int i = 0; i < traces.size(); ++i)
            points[i] = QCPGraphData(traces.keys[i], traces.values[g][i]);
        ui->customPlot->graph(g)->data()->set(points, true);
    }
    // "Fit Samples" follows the collector, as for live points.
    for (double tsa : traces.values[0]) {
        if (std::isnan(tsa))
            continue;
        lowest = anyValue ? std::min(lowest, tsa) : tsa;
        highest = anyValue ? std::max(highest, tsa) : tsa;
        anyValue = true;
    }
    keyRangeLower = std::min(keyRangeLower, traces.keys.first());
    keyRangeUpper = std::max(keyRangeUpper, traces.keys.last());
    plotHistoryEnd = traces.keys.last();
    xFit();
    if (anyValue) {
        valueRangeLower = lowest - 5;
        valueRangeUpper = highest + 5;
        yFit();
    }
}

void MainWindow::showHistoryNotice(const QString &message)
{
    statusBar()->showMessage(message);
}

void MainWindow::showYield()
{
    if (!yieldView) {
        yieldView = new YieldView(this);
        connect(yieldView, &YieldView::exportRequested, this, &MainWindow::exportYield);
    }
    yieldView->setYields(history.dayYields(), QDateTime::fromMSecsSinceEpoch(clock.wallMs()).date());
    yieldView->show();
    yieldView->raise();
}

void MainWindow::exportYield()
{
    const QString path = QFileDialog::getSaveFileName(yieldView, QStringLiteral("Ertrag exportieren"),
                                                      appDataFile(QStringLiteral("Ertrag.CSV")),
                                                      QStringLiteral("CSV (*.CSV *.csv)"));
    if (!path.isEmpty() && !writeYieldFile(path))
        statusBar()->showMessage(QStringLiteral("Error writing file"));
}

bool MainWindow::writeYieldFile(const QString &path)
{
    QFile file;
    return openRegularFile(file, path, FileOpen::CreateOrTruncate)
           && appendWhole(file, yieldCsv(history.dayYields())) == WriteOutcome::Written;
}
