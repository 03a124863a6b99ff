#pragma once
// Changes to a local file that leave its size and write time as a listing saw them: what only
// its status-change time, or its content, can tell.

#include <QtCore/QByteArray>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <QtCore/QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SyncTest {

// Saves data over the file in place (the same inode, at the same size) and puts its write time
// back to the nanosecond: only the status-change time shows the save. That time is waited on to
// move past the one the run listed, which a coarse clock may stamp again within its tick.
inline bool saveInPlaceKeepingTime(const QString &path, const QByteArray &data)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat listed;
    if (::lstat(name.constData(), &listed) != 0 || listed.st_size != data.size())
        return false;
    const int fd = ::open(name.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    const bool written = fd >= 0 && ::write(fd, data.constData(), size_t(data.size())) == data.size();
    if (fd < 0 || ::close(fd) != 0 || !written)
        return false;
    const struct timespec times[2] = {listed.st_atim, listed.st_mtim};
    struct stat now;
    for (QDeadlineTimer deadline(10000); !deadline.hasExpired();) {
        if (::utimensat(AT_FDCWD, name.constData(), times, AT_SYMLINK_NOFOLLOW) != 0 || ::lstat(name.constData(), &now) != 0)
            return false;
        if (now.st_ctim.tv_sec != listed.st_ctim.tv_sec || now.st_ctim.tv_nsec != listed.st_ctim.tv_nsec)
            return now.st_ino == listed.st_ino && now.st_size == listed.st_size && now.st_mtim.tv_sec == listed.st_mtim.tv_sec
                && now.st_mtim.tv_nsec == listed.st_mtim.tv_nsec;
    }
    return false;
}

// A chmod: the content and write time stay, the status-change time moves.
inline bool changeMode(const QString &path)
{
    struct stat st;
    const QByteArray name = QFile::encodeName(path);
    return ::lstat(name.constData(), &st) == 0 && ::chmod(name.constData(), (st.st_mode & 07777) ^ S_IRGRP) == 0;
}

}
