#pragma once
// Where files really are. A folder served to others is checked by what the
// file system resolves (symbolic links followed) and by where an opened file
// really lies, so that a link inside the folder that leads out of it is caught.
#include <QString>

namespace os {

// Whether path lies below folder: both absolute and cleaned, the folder
// without a trailing separator ("/" is the root). The folder itself is not
// inside itself; an empty folder holds nothing.
bool isInside(const QString &path, const QString &folder);

// A folder as the file system resolves it; empty when it is not set or does
// not exist.
QString realFolder(const QString &folder);

// Where an open descriptor really leads, whatever links the name went
// through; empty when that cannot be read.
QString realPathOf(int fd);

// Whether the file behind fd lies inside one of the real folders.
bool opensInside(int fd, const QString &realA, const QString &realB = QString());

// The nearest folder on the way to path that exists, resolved; empty when
// none does.
QString realExistingAncestor(QString path);

// Whether the name leads to a regular file (links followed).
bool isRegularFile(const QString &path);

} // namespace os
