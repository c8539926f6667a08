#pragma once

#include "bus/frame_synchronizer.h"
#include "bus/measurement.h"

#include <QMetaType>

// What the reception core hands its consumers at a display step (at most one
// a second): the values of the data frame that triggered it, when it was
// received, and the data frame counts at that moment.
struct DisplayStep {
    Measurement values;
    qint64 wallMs = 0;           // receive time, wall clock, ms since the epoch
    PacketCounters dataCounters; // good and bad data frames so far
};
Q_DECLARE_METATYPE(DisplayStep)
