#pragma once

#include <QVector>
#include <array>

// The plot's five temperatures (TSA TW TSV TAM TSE) as points over wall-clock
// seconds, in the shape the plot draws them: full resolution for the last
// day, one-minute minimum and maximum before that, and a NaN point where
// there was no data for longer than a minute, so no line is drawn across it.

constexpr int kPlotTraces = 5;
constexpr double kPlotGapSeconds = 60.0;
constexpr double kPlotFullResolutionSeconds = 24 * 3600.0;
constexpr double kPlotHistorySpanSeconds = 7 * 24 * 3600.0;

using TraceValues = std::array<double, kPlotTraces>;

// A minute is drawn as its minimum a quarter into it and its maximum three
// quarters into it: a peak of a single second stays visible.
constexpr double kMinuteMinimumOffset = 15.0;
constexpr double kMinuteMaximumOffset = 45.0;

struct PlotTraces {
    QVector<double> keys;
    std::array<QVector<double>, kPlotTraces> values;
    int size() const { return keys.size(); }
    bool isEmpty() const { return keys.isEmpty(); }
};

// Collects points in time order and marks each time without data.
class PlotTraceBuilder
{
public:
    void add(double key, const TraceValues &values);
    void addMinute(double minuteStart, const TraceValues &minimum, const TraceValues &maximum);
    PlotTraces take() { return std::move(traces); }

private:
    PlotTraces traces;
    bool any = false;
    double lastKey = 0;
};

// One trace's point, as the plot keeps it.
struct TracePoint {
    double key;
    double value;
};

// Thins points in time order to a minimum and a maximum point per minute; a
// minute with a single point keeps it. A NaN point (a gap) stays a gap
// between the minutes on either side.
QVector<TracePoint> thinToMinutes(const QVector<TracePoint> &points);

// The minute a key lies in, as the key of the minute's start.
double minuteStart(double key);
