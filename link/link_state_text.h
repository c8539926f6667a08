#pragma once

#include "link/link_state.h"

#include <QString>

// The link state as the window's status bar says it: "Empfang",
// "Keine Daten seit N s" (N whole seconds since the last good data frame, or
// since the port was opened) and "Port nicht verfügbar".
QString linkStateText(LinkState state, qint64 silentMs);

