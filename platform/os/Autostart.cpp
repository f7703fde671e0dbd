#include "platform/os/Autostart.h"

#include "platform/Exception.h"
#include "platform/os/WholeFile.h"

#include <QDir>
#include <QFile>

namespace os {

namespace {

// Desktop-entry Exec quoting: inside double quotes, backslash-escape " ` $ and \,
// then escape every backslash once more for the string-value level.
QString quotedExecArgument(const QString &arg) {
    QString inner;
    for (QChar c : arg) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            inner += QLatin1Char('\\');
        inner += c;
    }
    inner.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    inner.replace(QLatin1Char('%'), QStringLiteral("%%")); // field codes start with '%'
    return QLatin1Char('"') + inner + QLatin1Char('"');
}

} // namespace

QString autostartFolder() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/autostart");
}

QString autostartEntryPath(const QString &name) {
    return autostartFolder() + QLatin1Char('/') + name + QStringLiteral(".desktop");
}

void writeAutostartEntry(const QString &name, const QString &program) {
    if (!QDir().mkpath(autostartFolder()))
        throw kesta::Exception(QStringLiteral("Failed to create the autostart folder %1").arg(autostartFolder()))
            .forOperator(QStringLiteral("无法创建开机自动运行文件夹“%1”").arg(autostartFolder()));
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=%1\n"
                                        "Exec=%2\n"
                                        "Terminal=false\n"
                                        "X-GNOME-Autostart-enabled=true\n")
                             .arg(name, quotedExecArgument(program));
    const QString path = autostartEntryPath(name);
    QString why;
    if (!os::writeWholeFile(path, text.toUtf8(), {}, &why))
        throw kesta::Exception(QStringLiteral("Failed to write %1: %2").arg(path, why))
            .forOperator(QStringLiteral("无法写入开机自动运行项“%1”").arg(path));
}

void deleteAutostartEntry(const QString &name) {
    QFile file(autostartEntryPath(name));
    if (file.exists() && !file.remove())
        throw kesta::Exception(QStringLiteral("Failed to delete %1: %2").arg(file.fileName(), file.errorString()))
            .forOperator(QStringLiteral("无法删除开机自动运行项“%1”").arg(file.fileName()));
}

} // namespace os
