#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// The program's own files (recordings, the frame dump, the settings file) live
// in a directory other people and programs can put things into. These helpers
// open only regular files: a symbolic link at the file's name is never
// followed for a file that is created or emptied, and a FIFO or device there
// is refused at once instead of blocking the one thread the bus runs on.

enum class FileOpen {
    CreateNew,        // fails when anything exists at the name
    CreateOrTruncate, // an existing regular file is emptied
    CreateOrAppend,   // an existing regular file is continued at its end
};

// Opens `path` for writing into `file` (unbuffered: each write reaches the
// system at once). On failure the file stays closed and false is returned.
bool openRegularFile(QFile &file, const QString &path, FileOpen how);

// True when anything exists at `path`, a dangling symbolic link included.
bool nameTaken(const QString &path);

// True when `path` is a regular file, or nothing (a FIFO, a device or a
// directory at the name is not something to read the settings from).
bool isRegularOrAbsent(const QString &path);

// True when `relativeName` is a relative name that stays inside `dir` after
// resolving "..", and the folder it names is not a link that leads outside.
bool staysInside(const QString &dir, const QString &relativeName);

// Why a write failed, as far as the recorders need to know.
enum class WriteOutcome { Written, DiskFull, Failed };

// Appends `bytes` to an open file as a whole or not at all: after a short or
// failed write the file is cut back to its length before the call, so it
// holds only whole rows or records. A full disk (or quota) is told apart from
// other failures; a file size limit counts as an other failure.
WriteOutcome appendWhole(QFile &file, const QByteArray &bytes);
