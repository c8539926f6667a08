#include "safe_file.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool openRegularFile(QFile &file, const QString &path, FileOpen how)
{
    file.close();
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (how == FileOpen::CreateNew)
        flags |= O_EXCL;
    const QByteArray native = QFile::encodeName(path);
    int fd;
    do {
        fd = ::open(native.constData(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;

    // A FIFO opened without a reader fails above (ENXIO); one with a reader,
    // or a device, gets here: only a regular file is ours to write.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)
        || (how == FileOpen::CreateOrTruncate && ::ftruncate(fd, 0) != 0)) {
        ::close(fd);
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (how == FileOpen::CreateOrAppend)
        ::lseek(fd, 0, SEEK_END);

    file.setFileName(path);
    const QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Unbuffered
                                     | (how == FileOpen::CreateOrAppend ? QIODevice::Append : QIODevice::NotOpen);
    if (!file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

bool nameTaken(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

bool isRegularOrAbsent(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

bool staysInside(const QString &dir, const QString &relativeName)
{
    if (QDir::isAbsolutePath(relativeName))
        return false;
    const QString base = QDir::cleanPath(dir);
    const QString full = QDir::cleanPath(base + QLatin1Char('/') + relativeName);
    if (!full.startsWith(base + QLatin1Char('/')))
        return false;
    // A sub-folder that is a symbolic link to elsewhere leads outside too.
    const QString folder = QFileInfo(full).absolutePath();
    const QString realBase = QFileInfo(base).canonicalFilePath();
    const QString realFolder = QFileInfo(folder).canonicalFilePath();
    if (realFolder.isEmpty())
        return true; // a folder that does not exist: the open fails anyway
    return realFolder == realBase || realFolder.startsWith(realBase + QLatin1Char('/'));
}

WriteOutcome appendWhole(QFile &file, const QByteArray &bytes)
{
    const int fd = file.handle();
    if (fd < 0)
        return WriteOutcome::Failed;
    const off_t before = ::lseek(fd, 0, SEEK_END);
    if (before < 0)
        return WriteOutcome::Failed;
    const char *data = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n > 0) {
            data += n;
            left -= n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        const int error = n < 0 ? errno : ENOSPC;
        // Cutting back frees what the partial write took, so it works on a full disk.
        if (::ftruncate(fd, before) == 0)
            ::lseek(fd, before, SEEK_SET);
        return (error == ENOSPC || error == EDQUOT) ? WriteOutcome::DiskFull : WriteOutcome::Failed;
    }
    return WriteOutcome::Written;
}
