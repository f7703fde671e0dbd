#pragma once
// Files that grow by whole entries and that nobody but their owner may read:
// each entry is appended with one write, so entries of other threads or
// processes never cut into it.
#include <QByteArray>
#include <QString>

namespace os {

// Makes `folder` (one level) private to its owner: made 0700 when missing; an
// existing one of ours loses every access of others. Any other failure shows
// when a file in it will not open.
void makePrivateFolder(const QString &folder);

// Appends `bytes` to `file` as one unit, making the file (0600) when missing
// and taking others' access away from one that had it. A write the disk cuts
// short is taken back. Raises kesta::InOutError with the system's error text
// when the bytes cannot be written; nothing is written then.
void appendPrivately(const QString &file, const QByteArray &bytes);

} // namespace os
