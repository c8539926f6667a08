#pragma once

#include <QMetaType>

// What the reception core knows about its link to the bus.
enum class LinkState {
    NoPort,    // the port is not there or cannot be opened; the retry keeps trying
    Silent,    // the port is open, but no good data frame for a while
    Receiving, // good data frames arrive
};
Q_DECLARE_METATYPE(LinkState)

// The state's name on stderr, in the service status and over MQTT:
// "no-port", "silent", "receiving".
inline const char *linkStateName(LinkState state)
{
    switch (state) {
    case LinkState::NoPort:
        return "no-port";
    case LinkState::Silent:
        return "silent";
    case LinkState::Receiving:
        return "receiving";
    }
    return "no-port";
}
