#pragma once

#include <qcustomplot.h>

// Date-time ticks whose labels never run into each other: the step is the
// shortest of the usual clock and calendar steps (seconds, minutes, hours,
// days, weeks, months, years) that keeps neighbouring labels a gap apart on
// the axis's present width, so a wide plot gets more labels and a narrow one
// fewer.
class SpacedDateTimeTicker : public QCPAxisTickerDateTime
{
public:
    explicit SpacedDateTimeTicker(QCPAxis *axis);

    // Pixels the widest label of the current format takes, plus the gap.
    int labelSpacing() const;
    // The axis width the last ticks were chosen for. The plot lays its axes
    // out after it has chosen the ticks, so after a resize this may lag one
    // replot behind (see keepTicksApart).
    int widthUsed() const { return usedWidth; }

protected:
    double getTickStep(const QCPRange &range) override;

private:
    QCPAxis *axis;
    int usedWidth = 0;
    // The spacing measured for this font and format: measuring shapes text,
    // which is too dear to do at every redraw.
    mutable QFont measuredFont;
    mutable QString measuredFormat;
    mutable int measuredSpacing = 0;
};

// Gives the plot's time axis a SpacedDateTimeTicker with `format`, and
// replots once more when a new size left the ticks chosen for the old one.
void keepTicksApart(QCustomPlot *plot, const QString &format);
