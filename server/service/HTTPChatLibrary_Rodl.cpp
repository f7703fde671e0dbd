// The service definition of HTTPChatLibrary as the endpoint serves it.
#include "server/service/HTTPChatLibrary_Intf.h"

#include "platform/text/CodePage.h"

#include <QFile>

QByteArray HTTPChatLibraryRodl() {
    Q_INIT_RESOURCE(HTTPChatLibrary);
    QFile f(QStringLiteral(":/RODLFILE"));
    if (!f.open(QIODevice::ReadOnly)) throw remoting::ROException(QStringLiteral("The resource RODLFILE is missing"));
    QByteArray rodl = f.readAll();
    // Clients read the code page of the AnsiString values from the definition
    // itself: it is the server's setting, not a fixed part of the library.
    const qsizetype library = rodl.indexOf("<Library ");
    const qsizetype end = library < 0 ? -1 : rodl.indexOf('>', library);
    if (end < 0) throw remoting::ROException(QStringLiteral("The resource RODLFILE is not a service definition"));
    rodl.insert(end + 1, QByteArray("\n<CustomAttributes>\n<AnsiCodePage Value=\"") + text::ansiCodeset() +
                             "\" />\n</CustomAttributes>");
    return rodl;
}
