#pragma once
// Files written whole: the bytes go to a copy beside the file, which takes its
// place only once every byte is on disk. A crash, a kill or a full disk
// meanwhile leaves the old file as it was (and makes no new one).
#include <QByteArray>
#include <QString>

namespace os {

struct WholeFileOptions {
    // A file that does not exist yet is made readable by its owner only, from
    // its first byte on. An existing file always keeps its mode.
    bool ownerOnly = false;
    // A folder we may not create files in, holding a file we may write: that
    // file is rewritten in place (then a crash can leave it part-written).
    bool inPlaceFallback = false;
};

// False when the file could not be written, with the system's reason in *error.
bool writeWholeFile(const QString &path, const QByteArray &bytes, const WholeFileOptions &options = {},
                    QString *error = nullptr);

} // namespace os
