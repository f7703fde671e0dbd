#pragma once
// In place of the registry's per-user run key: XDG autostart entries
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart), one file per name.
#include <QString>

namespace os {

QString autostartFolder();
QString autostartEntryPath(const QString &name);

// Writes (or rewrites) the entry so that the session starts `program` at login.
// Raises kesta::Exception when the entry cannot be written.
void writeAutostartEntry(const QString &name, const QString &program);
// Removes the entry; a missing entry is not an error.
void deleteAutostartEntry(const QString &name);

} // namespace os
