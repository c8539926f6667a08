/*
 * Builds the status bar's text for a link state.
 */
#include "link_state_text.h"

QString linkStateText(LinkState state, qint64 silentMs)
{
    switch (state) {
    case LinkState::Receiving:
        return QStringLiteral("Empfang");
    case LinkState::Silent:
        // Negative times show as 0; 9999 ms shows as 9 s.
        return QStringLiteral("Keine Daten seit %1 s").arg(qMax<qint64>(0, silentMs) / 1000);
    case LinkState::NoPort:
        break;
    }
    return QStringLiteral("Port nicht verfügbar");
}
