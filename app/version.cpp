/*
 * Defines the one version string the program declares in version.h.
 */
#include "version.h"

const QString programVersion = QStringLiteral("V 1.3.3");
