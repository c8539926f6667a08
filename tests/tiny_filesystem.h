#pragma once
// A filesystem that fills up: a small tmpfs mounted for one test. Mounting
// needs root; without it the test that needs one is skipped.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/mount.h>
#include <unistd.h>

class TinyFilesystem
{
public:
    explicit TinyFilesystem(int kib)
    {
        mounted = ::mount("tmpfs", QFile::encodeName(dir.path()).constData(), "tmpfs", 0,
                          QByteArray("size=" + QByteArray::number(kib) + "k").constData())
                  == 0;
    }
    ~TinyFilesystem()
    {
        if (mounted)
            ::umount2(QFile::encodeName(dir.path()).constData(), MNT_DETACH);
    }
    bool isMounted() const { return mounted; }
    QString path() const { return dir.path(); }
    QString file(const QString &name) const { return dir.filePath(name); }

    // Takes all the space that is left, in a file that can be given back.
    void fill() const
    {
        QFile filler(file("filler"));
        filler.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
        const QByteArray block(1024, 'x');
        while (filler.write(block) == block.size()) {
        }
        while (filler.write("x", 1) == 1) {
        }
    }
    void giveBack() const { QFile::remove(file("filler")); }

private:
    QTemporaryDir dir;
    bool mounted = false;
};
