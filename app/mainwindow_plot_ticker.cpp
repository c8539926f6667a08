// The time axis's ticks for the main window's plot.
#include "app/plot_ticker.h"

#include <QFontMetrics>

#include <cmath>

namespace {

// The widest a label of `format` can be in `font`: every digit of a sample
// label replaced by the widest digit. The width is that of the text block
// the plot draws (lines centred over each other).
int widestLabel(const QFont &font, const QString &format)
{
    const QFontMetrics metrics(font);
    QChar widestDigit = QLatin1Char('0');
    for (char c = '0'; c <= '9'; ++c)
        if (metrics.horizontalAdvance(QLatin1Char(c)) > metrics.horizontalAdvance(widestDigit))
            widestDigit = QLatin1Char(c);
    QString sample = QDateTime(QDate(2000, 12, 28), QTime(23, 59, 58)).toString(format);
    for (QChar &c : sample)
        if (c.isDigit())
            c = widestDigit;
    return metrics.boundingRect(0, 0, 0, 0, Qt::TextDontClip | Qt::AlignHCenter, sample).width();
}

} // namespace

SpacedDateTimeTicker::SpacedDateTimeTicker(QCPAxis *axis) : axis(axis) {}

int SpacedDateTimeTicker::labelSpacing() const
{
    const QFont font = axis->tickLabelFont();
    if (measuredSpacing == 0 || font != measuredFont || dateTimeFormat() != measuredFormat) {
        // A gap of a third of a label between labels, so they read as
        // separate and the axis does not look crowded.
        const int width = widestLabel(font, dateTimeFormat());
        measuredSpacing = width + qMax(width / 3, QFontMetrics(font).height());
        measuredFont = font;
        measuredFormat = dateTimeFormat();
    }
    return measuredSpacing;
}

double SpacedDateTimeTicker::getTickStep(const QCPRange &range)
{
    usedWidth = axis->axisRect()->width();
    // Neighbouring ticks must lie at least this far apart in seconds. The
    // labels show whole seconds, so a shorter step would repeat a label.
    const double minimumStep = qMax(1.0, range.size() * labelSpacing() / qMax(1, usedWidth));

    // Steps a reader counts in. Ticks a day or more apart are put at the same
    // time of day, which a change to or from summer time moves by an hour;
    // ticks a month apart on the same day of the month, which months of 28 to
    // 31 days move by up to three days. Each step is judged by its shortest.
    constexpr double minute = 60, hour = 3600, day = 86400, month = 30.4375 * day, year = 12 * month;
    static const double steps[] = {1,        2,        5,          10,          15,          30,      minute,
                                   2 * minute, 5 * minute, 10 * minute, 15 * minute, 30 * minute, hour, 2 * hour,
                                   3 * hour, 6 * hour, 12 * hour, day,        2 * day,     3 * day, 4 * day,
                                   7 * day,  14 * day, month,     2 * month,  3 * month,   6 * month, year};
    const auto shortest = [&](double step) {
        return step >= month ? step * 28 * day / month : step >= day ? step - hour : step;
    };
    double step = 0;
    for (double candidate : steps)
        if (shortest(candidate) >= minimumStep) {
            step = candidate;
            break;
        }
    if (step == 0) {
        // Years: 1, 2 or 5 times a power of ten, a year counted as its shortest.
        const double years = minimumStep / (365 * day);
        const double power = std::pow(10.0, std::floor(std::log10(years)));
        const double mantissa = years / power;
        step = (mantissa <= 1 ? 1 : mantissa <= 2 ? 2 : mantissa <= 5 ? 5 : 10) * power * year;
    }
    mDateStrategy = step >= month ? dsUniformDayInMonth : step >= day ? dsUniformTimeInDay : dsNone;
    return step;
}

void keepTicksApart(QCustomPlot *plot, const QString &format)
{
    QSharedPointer<SpacedDateTimeTicker> ticker(new SpacedDateTimeTicker(plot->xAxis));
    ticker->setDateTimeFormat(format);
    ticker->setDateTimeSpec(Qt::LocalTime);
    plot->xAxis->setTicker(ticker);
    const QWeakPointer<SpacedDateTimeTicker> used = ticker;
    QObject::connect(plot, &QCustomPlot::afterLayout, plot, [plot, used] {
        const QSharedPointer<SpacedDateTimeTicker> current = used.toStrongRef();
        if (current && plot->xAxis->ticker() == current && current->widthUsed() != plot->xAxis->axisRect()->width())
            plot->replot(QCustomPlot::rpQueuedReplot);
    });
}
