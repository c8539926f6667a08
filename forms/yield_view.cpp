/*
 * Builds a separate window holding two bar charts, daily and monthly yield, plus an export button
 * that only emits exportRequested. The constructor creates each chart through makePlot, which also
 * routes that chart's mouse moves to showHoverText. setYields keeps the sliced days and months and
 * redraws both charts. textAt indexes those slices, so before the first setYields every hover text
 * is empty.
 */
#include "yield_view.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <qcustomplot.h>

#include <cmath>

namespace {
// Labels on every n-th bar only, so that they do not run into each other.
constexpr int kDayLabelStep = 5;
constexpr int kMonthLabelStep = 3;
} // namespace

// Qt::Window makes this a top-level window of its own, even when it has a parent.
YieldView::YieldView(QWidget *parent) : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("yieldView"));
    setWindowTitle(QStringLiteral("Ertrag"));
    resize(700, 560);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Tagesertrag der letzten %1 Tage (kWh)").arg(dayCount), this));
    dayPlot = makePlot(&dayBars);
    dayPlot->setObjectName(QStringLiteral("dayPlot"));
    layout->addWidget(dayPlot, 1);
    layout->addWidget(new QLabel(QStringLiteral("Monatsertrag der letzten %1 Monate (kWh)").arg(monthCount), this));
    monthPlot = makePlot(&monthBars);
    monthPlot->setObjectName(QStringLiteral("monthPlot"));
    layout->addWidget(monthPlot, 1);
    exportButton = new QPushButton(QStringLiteral("Exportieren..."), this);
    exportButton->setObjectName(QStringLiteral("exportButton"));
    layout->addWidget(exportButton, 0, Qt::AlignRight);
    connect(exportButton, &QPushButton::clicked, this, &YieldView::exportRequested);
}

// Bars are 0.8 of a key unit wide, which is what the 0.4 limit in textAt relies on. The lambda
// captures the plot so the hover handler knows which chart was moved over.
QCustomPlot *YieldView::makePlot(QCPBars **bars)
{
    auto *plot = new QCustomPlot(this);
    *bars = new QCPBars(plot->xAxis, plot->yAxis);
    (*bars)->setWidth(0.8);
    (*bars)->setPen(QPen(QColor(200, 120, 0)));
    (*bars)->setBrush(QColor(255, 170, 0));
    plot->yAxis->setLabel(QStringLiteral("kWh"));
    const QFont tickFont(QFont().family(), 8);
    plot->xAxis->setTickLabelFont(tickFont);
    plot->yAxis->setTickLabelFont(tickFont);
    plot->setMouseTracking(true);
    connect(plot, &QCustomPlot::mouseMove, this, [this, plot](QMouseEvent *event) { showHoverText(plot, event); });
    return plot;
}

void YieldView::setYields(const QVector<DayYield> &yields, const QDate &today)
{
    days = lastDays(yields, today, dayCount);
    months = lastMonths(yields, today, monthCount);

    QVector<double> keys, values;
    QSharedPointer<QCPAxisTickerText> dayTicks(new QCPAxisTickerText);
    double highest = 0;
    // With 31 days, (30 - i) % 5 == 0 labels i = 30, 25, …, 5, 0.
    for (int i = 0; i < days.size(); ++i) {
        keys << i;
        values << double(days[i].kwh);
        highest = std::max(highest, values.last());
        // Counted back from today, so today always has its label.
        if ((days.size() - 1 - i) % kDayLabelStep == 0)
            dayTicks->addTick(i, days[i].day.toString(QStringLiteral("dd.MM.")));
    }
    // The keys run 0, 1, 2, … in order, so the data is passed as already sorted.
    dayBars->setData(keys, values, true);
    dayPlot->xAxis->setTicker(dayTicks);
    // Bar 0 spans -0.4 to 0.4, so -0.7 leaves a margin of 0.3; the last bar gets the same margin
    // on its right.
    dayPlot->xAxis->setRange(-0.7, days.size() - 0.3);
    // Gives 10% headroom above the tallest bar; with no data or all zeros the axis stays 0 to 1.
    dayPlot->yAxis->setRange(0, std::max(1.0, highest * 1.1));
    dayPlot->replot();

    keys.clear();
    values.clear();
    highest = 0;
    QSharedPointer<QCPAxisTickerText> monthTicks(new QCPAxisTickerText);
    for (int i = 0; i < months.size(); ++i) {
        keys << i;
        values << double(months[i].kwh);
        highest = std::max(highest, values.last());
        // With 24 months this labels i = 23, 20, …, 2, so the oldest month has no label.
        if ((months.size() - 1 - i) % kMonthLabelStep == 0)
            monthTicks->addTick(i, QDate(months[i].year, months[i].month, 1).toString(QStringLiteral("MM/yy")));
    }
    monthBars->setData(keys, values, true);
    monthPlot->xAxis->setTicker(monthTicks);
    monthPlot->xAxis->setRange(-0.7, months.size() - 0.3);
    monthPlot->yAxis->setRange(0, std::max(1.0, highest * 1.1));
    monthPlot->replot();
}

QString YieldView::textAt(const QCustomPlot *plot, const QPointF &position) const
{
    // Rounds the pointer's key to the nearest bar: key 2.3 hits bar 2, while key 2.45 is 0.45 away
    // and lies in the gap.
    const double key = plot->xAxis->pixelToCoord(position.x());
    const int index = int(std::lround(key));
    // Only over the bar itself (80% of its slot), not in the space between.
    if (std::abs(key - index) > 0.4)
        return {};
    // The bounds check also covers slices that are still empty before setYields.
    if (plot == dayPlot && index >= 0 && index < days.size())
        return dayYieldText(days[index]);
    if (plot == monthPlot && index >= 0 && index < months.size())
        return monthYieldText(months[index]);
    return {};
}

void YieldView::showHoverText(QCustomPlot *plot, QMouseEvent *event)
{
    const QString text = textAt(plot, event->localPos());
    // An empty text hides the tooltip, so moving off a bar clears the last value.
    if (text.isEmpty())
        QToolTip::hideText();
    else
        QToolTip::showText(event->globalPos(), text, plot);
}
