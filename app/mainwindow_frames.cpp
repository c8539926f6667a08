// The main window's share of the data frame handling: the core runs the
// steps; the window shows what they report.
#include "app/mainwindow.h"
#include "ui_mainwindow.h"

#include <qcustomplot.h>

void MainWindow::readPort()
{
    core.readPort();
}

void MainWindow::showDisplayStep(const DisplayStep &step)
{
    updatePanel(step.values, step.dataCounters);
    if (ui->actionZeige_Plotfenster->isChecked())
        addPlotPoints(double(step.wallMs) / 1000.0, step.values);
}

void MainWindow::followDataFrame(const Measurement &m, double now)
{
    followValueRange(m);
    followTimeRange(now);
}
