#pragma once

#include "output/yield.h"

#include <QWidget>

class QCPBars;
class QCustomPlot;
class QMouseEvent;
class QPushButton;

// The "Ertrag" window: the daily yield of the last 31 days and the monthly
// yield of the last 24 months as bar charts, each bar's value on hover, and
// "Exportieren..." for the daily table.
class YieldView : public QWidget
{
    Q_OBJECT
public:
    static constexpr int dayCount = 31;
    static constexpr int monthCount = 24;

    explicit YieldView(QWidget *parent = nullptr);

    // Shows the days and months up to `today` out of `yields`.
    void setYields(const QVector<DayYield> &yields, const QDate &today);

    QCustomPlot *dayPlot = nullptr;
    QCustomPlot *monthPlot = nullptr;
    QPushButton *exportButton = nullptr;
    const QVector<DayYield> &shownDays() const { return days; }
    const QVector<MonthYield> &shownMonths() const { return months; }

    // The hover text for a mouse position on one of the two plots; empty
    // away from a bar.
    QString textAt(const QCustomPlot *plot, const QPointF &position) const;

signals:
    void exportRequested();

private:
    QCustomPlot *makePlot(QCPBars **bars);
    void showHoverText(QCustomPlot *plot, QMouseEvent *event);

    QCPBars *dayBars = nullptr;
    QCPBars *monthBars = nullptr;
    QVector<DayYield> days;
    QVector<MonthYield> months;
};
