#pragma once

#include <QString>

// The version shown in the title, the about dialog and --version.
extern const QString programVersion;
