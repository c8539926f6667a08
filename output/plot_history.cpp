/*
 * Builds the plot's traces, with keys in seconds: PlotTraceBuilder appends one point to every
 * trace at a time and breaks the lines with a NaN point across long gaps, while thinToMinutes
 * reduces one point series to a low and a high point per minute, keeping NaN gap markers between
 * the minutes.
 */
#include "plot_history.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

double minuteStart(double key)
{
    // Floors to a multiple of 60, for example 125.5 gives 120.
    return std::floor(key / 60.0) * 60.0;
}

void PlotTraceBuilder::add(double key, const TraceValues &values)
{
    // For example, with lastKey 100 and key 400, if 300 exceeds kPlotGapSeconds then a NaN point
    // at 250 is added to every trace so the line breaks there.
    if (any && key - lastKey > kPlotGapSeconds) {
        traces.keys << (lastKey + key) / 2.0;
        for (QVector<double> &trace : traces.values)
            trace << kNaN;
    }
    traces.keys << key;
    for (int i = 0; i < kPlotTraces; ++i)
        traces.values[i] << values[i];
    any = true;
    lastKey = key;
}

void PlotTraceBuilder::addMinute(double minute, const TraceValues &minimum, const TraceValues &maximum)
{
    // Each minute becomes two points at its fixed offsets, the minimum values first.
    add(minute + kMinuteMinimumOffset, minimum);
    add(minute + kMinuteMaximumOffset, maximum);
}

QVector<TracePoint> thinToMinutes(const QVector<TracePoint> &points)
{
    QVector<TracePoint> thinned;
    bool inMinute = false;
    double minute = 0;
    double low = 0;
    double high = 0;
    int count = 0;
    double onlyKey = 0;
    bool gapPending = false;
    double gapKey = 0;
    // Emits the minute being collected, with a gap marker before it if one was seen.
    const auto closeMinute = [&] {
        if (!inMinute)
            return;
        // A lone point stays as it is: there is nothing to thin.
        const double first = count == 1 ? onlyKey : minute + kMinuteMinimumOffset;
        // The gap goes between the minutes, whatever its own key was.
        if (gapPending && !thinned.isEmpty())
            thinned << TracePoint{(thinned.last().key + first) / 2.0, kNaN};
        gapPending = false;
        thinned << TracePoint{first, low};
        if (count > 1)
            thinned << TracePoint{minute + kMinuteMaximumOffset, high};
        inMinute = false;
    };
    for (const TracePoint &p : points) {
        // A NaN ends the current minute and marks a gap; several NaNs in a row leave only one
        // marker.
        if (std::isnan(p.value)) {
            closeMinute();
            gapPending = true;
            gapKey = p.key;
            continue;
        }
        // For example, points at 61 (5), 90 (3) and 130 (4) give minute 60 a low of 3 and a high
        // of 5, while 130 starts minute 120 and stays at key 130 if it is alone.
        const double m = minuteStart(p.key);
        if (inMinute && m != minute)
            closeMinute();
        if (!inMinute) {
            inMinute = true;
            minute = m;
            low = high = p.value;
            count = 1;
            onlyKey = p.key;
        } else {
            low = std::min(low, p.value);
            high = std::max(high, p.value);
            ++count;
        }
    }
    closeMinute();
    // A gap at the end stays too: the points after these come from elsewhere.
    if (gapPending && !thinned.isEmpty())
        thinned << TracePoint{std::max(gapKey, thinned.last().key), kNaN};
    return thinned;
}
