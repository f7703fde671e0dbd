#include "platform/spreadsheet/SheetFrames.h"

#include "platform/Exception.h"
#include "platform/provider/LittleEndian.h"

namespace spreadsheet {

namespace {

constexpr qsizetype kMaxNameBytes = 1024;   // a sheet name has at most 31 characters
constexpr qsizetype kMaxReasonBytes = 4096; // a reason is a line of text

[[noreturn]] void fail(const QString &reason) { throw kesta::Exception(reason, QStringLiteral("EXlsError")); }

[[noreturn]] void invalid(const char *what) {
    fail(QStringLiteral("读取程序的回答无效(%1)").arg(QString::fromUtf8(what)));
}

kesta::Exception cutShort() {
    return kesta::Exception(QStringLiteral("读取程序的回答无效(不完整)"), QStringLiteral("EXlsError"));
}

QByteArray frame(char tag, const QByteArray &body) {
    QByteArray out;
    out.reserve(5 + body.size());
    out.append(tag);
    provider::put<quint32>(out, quint32(body.size()));
    out.append(body);
    return out;
}

QString utf8(provider::LittleEndianReader &in, qsizetype n) { return QString::fromUtf8(in.bytes(n)); }

} // namespace

QByteArray sheetHeaderFrame(const QString &name, int columns, int rows) {
    QByteArray body;
    provider::put<quint32>(body, quint32(columns));
    provider::put<quint32>(body, quint32(rows));
    body.append(name.toUtf8().left(kMaxNameBytes));
    return frame('S', body);
}

QByteArray sheetRowFrame(const QStringList &cells) {
    QByteArray body;
    for (const QString &cell : cells) {
        const QByteArray text = cell.toUtf8();
        provider::put<quint32>(body, quint32(text.size()));
        body.append(text);
    }
    return frame('R', body);
}

QByteArray sheetEndFrame() { return frame('E', {}); }

QByteArray sheetFailureFrame(const QString &reason) { return frame('F', reason.toUtf8().left(kMaxReasonBytes)); }

SheetText decodeSheetFrames(const QByteArray &answer, qint64 maxCells) {
    provider::LittleEndianReader in(answer, cutShort);
    SheetText sheet;
    bool header = false;
    qint64 rows = 0;
    for (;;) {
        if (in.left() == 0) invalid("不完整");
        const char tag = char(in.get<quint8>());
        const QByteArray frameBody = in.bytes(in.get<quint32>());
        provider::LittleEndianReader body(frameBody, cutShort);
        switch (tag) {
        case 'F': {
            if (in.left() != 0) invalid("失败之后还有数据");
            if (body.left() > kMaxReasonBytes) invalid("原因太长");
            const QString reason = utf8(body, body.left());
            fail(reason.isEmpty() ? QStringLiteral("读取失败") : reason);
        }
        case 'S': {
            if (header) invalid("重复的表头");
            const qint64 columns = body.get<quint32>();
            rows = body.get<quint32>();
            if (body.left() > kMaxNameBytes) invalid("表名太长");
            if (columns > kMaxSheetColumns || rows > kMaxSheetRows || rows * qMax<qint64>(columns, 1) > maxCells)
                fail(QStringLiteral("工作表太大(%1行,%2列),无法读入内存").arg(rows).arg(columns));
            // Every row takes at least its frame's five bytes and four per cell:
            // room is made only for rows the answer can still hold.
            if (rows * (5 + 4 * columns) > in.left()) invalid("不完整");
            sheet.columns = int(columns);
            sheet.name = utf8(body, body.left());
            sheet.rows.reserve(qsizetype(rows));
            header = true;
            break;
        }
        case 'R': {
            if (!header || sheet.rows.size() >= rows) invalid("行数不符");
            QStringList cells;
            cells.reserve(sheet.columns);
            for (int c = 0; c < sheet.columns; ++c) cells.append(utf8(body, body.get<quint32>()));
            if (body.left() != 0) invalid("行的长度不符");
            sheet.rows.append(std::move(cells));
            break;
        }
        case 'E':
            if (!header || sheet.rows.size() != rows || body.left() != 0) invalid("行数不符");
            if (in.left() != 0) invalid("结束之后还有数据");
            return sheet;
        default:
            invalid("未知的帧");
        }
    }
}

} // namespace spreadsheet
