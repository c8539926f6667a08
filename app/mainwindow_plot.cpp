// The main window's plot of the five temperatures over wall-clock time.
#include "app/mainwindow.h"
#include "output/plot_history.h"
#include "app/plot_ticker.h"
#include "ui_mainwindow.h"

#include <qcustomplot.h>

#include <limits>

namespace {

// Points older than this are dropped, so a monitor left running for months
// keeps a steady memory size. Dropping waits for an hour's worth of surplus,
// so it happens in batches rather than on every point.
constexpr double kPlotHistorySeconds = 7 * 24 * 3600.0;
constexpr double kPlotDropBatchSeconds = 3600.0;

struct GraphStyle {
    const char *name;
    Qt::GlobalColor colour;
};
constexpr GraphStyle kGraphs[] = {
    {"TSA", Qt::red}, {"TW", Qt::blue}, {"TSV", Qt::yellow}, {"TMA", Qt::black}, {"TSE", Qt::green},
};

// The legend goes in a row of its own above the curves. Inside the axis
// rectangle it would cover the newest values, on the right where the curves
// grow, or whatever corner the temperatures happen to pass through.
void placeLegendAbove(QCustomPlot *plot, const QFont &font)
{
    QCPLegend *legend = plot->legend;
    legend->setVisible(true);
    legend->setFont(font);
    // One short row: small line samples, little room around the names.
    legend->setIconSize(QSize(14, 8));
    legend->setIconTextPadding(4);
    legend->setBorderPen(Qt::NoPen);
    legend->setBrush(Qt::NoBrush);
    legend->setMargins(QMargins(0, 0, 0, 0));
    legend->setColumnSpacing(8);
    for (int i = 0; i < legend->itemCount(); ++i)
        legend->item(i)->setMargins(QMargins(2, 1, 2, 1));
    legend->setFillOrder(QCPLegend::foColumnsFirst);
    // The row: the legend as narrow as its entries, on the left, and an empty
    // cell that takes the rest of the width.
    auto *row = new QCPLayoutGrid;
    plot->plotLayout()->insertRow(0);
    plot->plotLayout()->addElement(0, 0, row);
    row->addElement(0, 0, legend); // takes it out of the axis rectangle
    row->addElement(0, 1, new QCPLayoutElement(plot));
    row->setColumnStretchFactor(0, 0.001);
    // As low as its entries, the rest of the height for the curves.
    plot->plotLayout()->setRowStretchFactor(0, 0.001);
}

} // namespace

void MainWindow::setupCustomPlot(QCustomPlot *customPlot)
{
    QPen pen;
    for (const GraphStyle &style : kGraphs) {
        customPlot->addGraph();
        customPlot->graph()->setName(QString::fromLatin1(style.name));
        pen.setColor(style.colour);
        customPlot->graph()->setLineStyle(QCPGraph::lsLine);
        customPlot->graph()->setPen(pen);
    }

    // The two-line date-time labels are wide: the ticker spaces them by the
    // axis's width, so they stay apart however narrow the window.
    keepTicksApart(customPlot, QStringLiteral("dd.MM.yyyy\nhh:mm:ss"));

    const QFont tickFont(QFont().family(), 8);
    customPlot->xAxis->setTickLabelFont(tickFont);
    customPlot->yAxis->setTickLabelFont(tickFont);
    // Tick steps are chosen automatically by the tickers.

    customPlot->xAxis->setLabel(QStringLiteral("Zeit"));
    customPlot->yAxis->setLabel(QStringLiteral("°C"));
    customPlot->yAxis->setRange(0, 15);
    placeLegendAbove(customPlot, tickFont);
    customPlot->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom | QCP::iSelectPlottables);
}

void MainWindow::xFit()
{
    ui->customPlot->xAxis->setRange(keyRangeLower, keyRangeUpper);
    ui->customPlot->replot();
}

void MainWindow::yFit()
{
    ui->customPlot->yAxis->setRange(valueRangeLower, valueRangeUpper);
    ui->customPlot->replot();
}

// A double-click fits both axes to every curve shown: the automatic range
// follows the collector only, so the other temperatures can leave the view.
void MainWindow::fitPlotToData()
{
    QCustomPlot *plot = ui->customPlot;
    bool anyPoints = false;
    for (int i = 0; i < plot->graphCount(); ++i)
        anyPoints = anyPoints || (plot->graph(i)->visible() && !plot->graph(i)->data()->isEmpty());
    if (!anyPoints)
        return;
    plot->xAxis->rescale(true);
    plot->yAxis->rescale(true);
    // A little room above and below, so no curve runs along the frame.
    const QCPRange values = plot->yAxis->range();
    const double room = qMax(values.size() * 0.05, 0.5);
    plot->yAxis->setRange(values.lower - room, values.upper + room);
    plot->replot();
}

// The temperature range follows the collector, with 5 K to spare.
void MainWindow::followValueRange(const Measurement &m)
{
    bool rangeChanged = false;
    if (m.tsa > valueRangeUpper) {
        valueRangeUpper = m.tsa + 5;
        rangeChanged = true;
    }
    if (valueRangeLower > m.tsa) {
        valueRangeLower = m.tsa - 5;
        rangeChanged = true;
    }
    if (rangeChanged)
        yFit();
}

// The time range grows in steps of 10 s; the plot is redrawn for every frame.
void MainWindow::followTimeRange(double now)
{
    const bool plotShown = ui->actionZeige_Plotfenster->isChecked();
    if (now > keyRangeUpper) {
        keyRangeUpper += 10;
        if (plotShown)
            xFit();
    } else if (plotShown) {
        ui->customPlot->replot();
    }
}

void MainWindow::addPlotPoints(double now, const Measurement &m)
{
    // The program was not running, or the bus was silent, since the last
    // point from the store: no line across that time.
    if (plotHistoryEnd > 0 && now - plotHistoryEnd > kPlotGapSeconds) {
        for (int i = 0; i < 5; ++i)
            ui->customPlot->graph(i)->addData((plotHistoryEnd + now) / 2.0, std::numeric_limits<double>::quiet_NaN());
    }
    plotHistoryEnd = 0;

    const double values[] = {m.tsa, m.tw, m.tsv, m.tam, m.tse};
    for (int i = 0; i < 5; ++i)
        ui->customPlot->graph(i)->addData(now, values[i]);
    thinPlotPoints(now);

    if (now - keyRangeLower > kPlotHistorySeconds + kPlotDropBatchSeconds) {
        for (int i = 0; i < 5; ++i)
            ui->customPlot->graph(i)->data()->removeBefore(now - kPlotHistorySeconds);
        // "Fit Time" then starts at the oldest point kept. After a pause in the
        // traffic longer than the history that is the point just added, and the
        // end of the range, which follows the clock by at most 10 s a frame, may
        // still lie before it; it is then put 10 s after the start, as at
        // program start.
        keyRangeLower = ui->customPlot->graph(0)->data()->constBegin()->key;
        keyRangeUpper = qMax(keyRangeUpper, keyRangeLower + 10);
    }
}

// Points older than a day become one-minute minima and maxima, an hour's
// worth at a time: seven days then take a sixth of the memory and redraw
// several times faster, and no peak is lost.
void MainWindow::thinPlotPoints(double now)
{
    if (now - plotFullResolutionFrom <= kPlotFullResolutionSeconds + kPlotDropBatchSeconds)
        return;
    const double cutoff = minuteStart(now - kPlotFullResolutionSeconds);
    for (int g = 0; g < 5; ++g) {
        QSharedPointer<QCPGraphDataContainer> data = ui->customPlot->graph(g)->data();
        const auto from = data->findBegin(plotFullResolutionFrom, false);
        const auto to = data->findBegin(cutoff, false);
        QVector<TracePoint> full;
        full.reserve(int(to - from));
        for (auto it = from; it != to; ++it)
            full << TracePoint{it->key, it->value};
        const QVector<TracePoint> thinned = thinToMinutes(full);

        QVector<QCPGraphData> rebuilt;
        rebuilt.reserve(int(from - data->constBegin()) + thinned.size() + int(data->constEnd() - to));
        for (auto it = data->constBegin(); it != from; ++it)
            rebuilt << *it;
        for (const TracePoint &p : thinned)
            rebuilt << QCPGraphData(p.key, p.value);
        for (auto it = to; it != data->constEnd(); ++it)
            rebuilt << *it;
        data->set(rebuilt, true);
    }
    plotFullResolutionFrom = cutoff;
}
