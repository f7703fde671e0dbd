// libgsf pulls in GLib, whose headers use names that Qt defines as macros:
// include them before anything of Qt's.
#include <gsf/gsf-infile.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-utils.h>

#include "platform/spreadsheet/XlsWriter.h"

#include "platform/Exception.h"
#include "platform/os/WholeFile.h"

#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <cstring>
#include <mutex>

namespace spreadsheet {

namespace {

// Record types of the BIFF8 stream.
enum : quint16 {
    // The numbers are the record types that workbookStream writes, each as a two-byte type
    // followed by a two-byte body length.
    kBof = 0x0809,
    kEof = 0x000A,
    kCodePage = 0x0042,
    kWindow1 = 0x003D,
    kDateMode = 0x0022,
    kFont = 0x0031,
    kXf = 0x00E0,
    kStyle = 0x0293,
    kBoundSheet = 0x0085,
    kSst = 0x00FC,
    kExtSst = 0x00FF,
    kContinue = 0x003C,
    kDimensions = 0x0200,
    kWindow2 = 0x023E,
    kLabelSst = 0x00FD,
    kNumber = 0x0203,
};

// The longest record body BIFF8 allows; longer data goes on in CONTINUE records.
constexpr int kMaxRecordData = 8224;

// Cell formats: 15 style formats, then the cell formats the cells use.
constexpr quint16 kXfGeneral = 15;
// Cell formats get their indices in the order writeXf is called, so index 15 is the General cell
// format and index 16 is the one written with number format 1; workbookStream must keep this
// order.
constexpr quint16 kXfInteger = 16;

// Appends values little-endian to a growing byte array. record() frames a body as its type, its
// 16-bit length, then the body, so any body must stay under 65536 bytes or its length wraps.
class Bytes {
public:
    void u8(quint8 v) { b_.append(char(v)); }
    void u16(quint16 v) {
        u8(v & 0xFF);
        u8(v >> 8);
    }
    void u32(quint32 v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    }
    void f64(double v) {
        // Copies the IEEE bits rather than converting the value, then writes the low 32 bits
        // first, as a little-endian double.
        quint64 bits;
        std::memcpy(&bits, &v, sizeof bits);
        u32(quint32(bits));
        u32(quint32(bits >> 32));
    }
    // Writes one 16-bit unit per QChar, so a surrogate pair becomes two units and the counts
    // written beside a string (QString::size) agree with what follows.
    void utf16(const QString &s) {
        for (QChar c : s) u16(c.unicode());
    }
    void raw(const QByteArray &a) { b_.append(a); }
    void record(quint16 type, const Bytes &body) {
        u16(type);
        u16(quint16(body.size()));
        raw(body.b_);
    }
    // Overwrites four bytes that were already written. Used for BOUNDSHEET's sheet offset, which
    // is known only once the whole globals part is written.
    void patch32(qsizetype at, quint32 v) {
        for (int i = 0; i < 4; ++i) b_[at + i] = char((v >> (8 * i)) & 0xFF);
    }
    qsizetype size() const { return b_.size(); }
    const QByteArray &data() const { return b_; }

private:
    QByteArray b_;
};

void writeFont(Bytes &out) {
    Bytes f;
    f.u16(200);    // 10 point, in twentieths
    f.u16(0);      // no attributes
    f.u16(0x7FFF); // automatic colour
    f.u16(400);    // normal weight
    f.u16(0);      // no super- or subscript
    f.u8(0);
    f.u8(0);
    f.u8(0);
    f.u8(0); // underline, family, character set, reserved
    const QString name = QStringLiteral("Arial");
    f.u8(quint8(name.size()));
    // Flag 1: the name's characters follow as 16-bit units, as utf16() writes them.
    f.u8(1);
    f.utf16(name);
    out.record(kFont, f);
}

// One XF record using font 0. `style` makes a style format; otherwise a cell format with number
// format `format`, where 0 is General.
void writeXf(Bytes &out, bool style, quint16 format) {
    Bytes x;
    x.u16(0); // font 0
    x.u16(format);
    x.u16(style ? 0xFFF5 : 0x0001); // locked; a style has no parent
    x.u8(0x20);                     // bottom aligned
    x.u8(0);
    x.u8(0);
    x.u8(style ? 0xF4 : (format ? 0x04 : 0x00)); // which attributes this format sets
    x.u32(0);
    x.u32(0);      // no borders
    x.u16(0x20C0); // default pattern colours
    out.record(kXf, x);
}

// The shared string table, with CONTINUE records where it outgrows one record,
// and the index (EXTSST) that lets a reader find every dsst-th string.
void writeSst(Bytes &out, const QStringList &strings, quint32 totalUses) {
    const int unique = int(strings.size());
    // Doubles dsst until there are at most 1000 buckets, which keeps EXTSST (2 + 8 bytes per
    // bucket) in one record. For 20000 strings: 8 gives 2500 buckets, 16 gives 1250, 32 gives 625,
    // so dsst is 32.
    int dsst = 8;
    while ((unique + dsst - 1) / dsst > 1000) dsst *= 2;
    struct Bucket {
        quint32 streamPos;
        quint16 recordOffset;
    };
    std::vector<Bucket> buckets;

    Bytes rec; // body of the record being filled
    quint16 recType = kSst;
    rec.u32(totalUses);
    rec.u32(quint32(unique));
    // Writes the body under the current type and starts an empty body. Only the first record is
    // SST; every later one is CONTINUE.
    auto flush = [&](quint16 nextType) {
        out.record(recType, rec);
        rec = Bytes();
        recType = nextType;
    };
    for (int i = 0; i < unique; ++i) {
        const QString &s = strings[i];
        // A string that fits in one record starts a new one rather than being
        // split: FreeXL 1.0.6 misreads split strings. Longer strings are split
        // with their header and first character together.
        const qsizetype whole = 3 + 2 * s.size();
        // A string needs its 3-byte header plus 2 bytes per character, or only header plus one
        // character when it can never fit whole. Example: with 8200 bytes used, a 20-character
        // string needs 43 bytes but 24 remain, so a new CONTINUE starts.
        if (kMaxRecordData - rec.size() < (whole <= kMaxRecordData - 1 ? whole : 3 + 2)) flush(kContinue);
        // Taken after any flush, so the bucket points where the string really starts: its absolute
        // stream position (bytes before this record, the 4-byte header, then the offset in the
        // body), and its offset from the record's start.
        if (i % dsst == 0) buckets.push_back({quint32(out.size() + 4 + rec.size()), quint16(4 + rec.size())});
        rec.u16(quint16(s.size()));
        rec.u8(1);
        int done = 0;
        while (done < s.size()) {
            int room = int((kMaxRecordData - rec.size()) / 2);
            // Room is counted in whole characters, so a single odd byte left over also gives 0 and
            // forces a new record.
            if (room == 0) {
                flush(kContinue);
                rec.u8(1); // a string going on in a new record repeats its flags
                room = int((kMaxRecordData - rec.size()) / 2);
            }
            const int n = std::min<int>(room, int(s.size()) - done);
            rec.utf16(s.mid(done, n));
            done += n;
        }
    }
    // Writes the last record. With no strings at all, this is the SST holding only its two counts.
    flush(kContinue);

    Bytes ext;
    ext.u16(quint16(dsst));
    // Each bucket takes 8 bytes: stream position, offset in its record, and a reserved zero.
    for (const Bucket &b : buckets) {
        ext.u32(b.streamPos);
        ext.u16(b.recordOffset);
        ext.u16(0);
    }
    out.record(kExtSst, ext);
}

// workbookStream passes kind 0x0005 for the workbook globals and 0x0010 for the worksheet.
void writeBof(Bytes &out, quint16 kind) {
    Bytes b;
    b.u16(0x0600);
    b.u16(kind);
    b.u16(0x0DBB);
    b.u16(0x07CC);
    b.u32(0);
    b.u32(0x06);
    out.record(kBof, b);
}

// Builds the globals part (BOF through SST and EOF), then the sheet part. Any size or length
// refusal is thrown before a byte is built.
QByteArray workbookStream(const XlsSheet &sheet) {
    if (sheet.rowCount() > kXlsMaxRows)
        throw kesta::InOutError(QStringLiteral("数据共 %1 行，超过 .xls 工作表最多能容纳的 %2 行，未写入文件")
                                    .arg(sheet.rowCount())
                                    .arg(kXlsMaxRows));
    if (sheet.columnCount() > kXlsMaxColumns)
        throw kesta::InOutError(QStringLiteral("数据共 %1 列，超过 .xls 工作表最多能容纳的 %2 列，未写入文件")
                                    .arg(sheet.columnCount())
                                    .arg(kXlsMaxColumns));

    // Strings first: the sheet's cells refer to them by index.
    QStringList strings;
    // Maps each text to its position in `strings`, so repeated texts share one entry. `uses`
    // counts every text cell. Example: cells "a", "b", "a" give strings [a, b] and uses 3.
    QHash<QString, quint32> index;
    quint32 uses = 0;
    for (int r = 0; r < sheet.rowCount(); ++r)
        for (int c = 0; c < sheet.columnCount(); ++c)
            if (auto *s = std::get_if<QString>(&sheet.cell(r, c))) {
                if (s->size() > kXlsMaxTextLength)
                    throw kesta::InOutError(
                        QStringLiteral(
                            "第 %1 行第 %2 列的文字有 %3 个字符，超过 .xls 单元格最多能容纳的 %4 个，未写入文件")
                            .arg(r + 1)
                            .arg(c + 1)
                            .arg(s->size())
                            .arg(kXlsMaxTextLength));
                ++uses;
                if (!index.contains(*s)) {
                    index.insert(*s, quint32(strings.size()));
                    strings.append(*s);
                }
            }

    Bytes wb;
    writeBof(wb, 0x0005);
    {
        Bytes b;
        b.u16(1200);
        wb.record(kCodePage, b);
    } // strings are UTF-16
    {
        Bytes b;
        b.u16(0);
        b.u16(0);
        b.u16(0x3000);
        b.u16(0x2000);
        b.u16(0x0038);
        b.u16(0);
        b.u16(0);
        b.u16(1);
        b.u16(0x0258);
        wb.record(kWindow1, b);
    }
    {
        Bytes b;
        b.u16(0);
        wb.record(kDateMode, b);
    }
    for (int i = 0; i < 4; ++i) writeFont(wb);
    // 15 style formats (indices 0–14) come first, so the next two calls produce indices 15 and 16,
    // matching kXfGeneral and kXfInteger.
    for (int i = 0; i < 15; ++i) writeXf(wb, true, 0);
    writeXf(wb, false, 0); // General
    writeXf(wb, false, 1); // "0": whole numbers show every digit
    {
        Bytes b;
        b.u16(0x8000);
        b.u8(0);
        b.u8(0xFF);
        wb.record(kStyle, b);
    }
    qsizetype sheetPosAt;
    {
        Bytes b;
        b.u32(0); // where the sheet starts: patched below
        b.u8(0);
        b.u8(0);
        b.u8(quint8(sheet.name().size()));
        b.u8(1);
        b.utf16(sheet.name());
        // Offset of the body's first field: the bytes written so far plus the 4-byte record
        // header.
        sheetPosAt = wb.size() + 4;
        wb.record(kBoundSheet, b);
    }
    writeSst(wb, strings, uses);
    wb.record(kEof, Bytes());
    // Only now, after the SST and EOF, is the size of the globals known. That size is where the
    // sheet's BOF starts, so it goes into BOUNDSHEET's first field.
    wb.patch32(sheetPosAt, quint32(wb.size()));

    writeBof(wb, 0x0010);
    {
        // First row 0, one past the last row, first column 0, one past the last column, then a
        // reserved zero.
        Bytes b;
        b.u32(0);
        b.u32(quint32(sheet.rowCount()));
        b.u16(0);
        b.u16(quint16(sheet.columnCount()));
        b.u16(0);
        wb.record(kDimensions, b);
    }
    // Empty (monostate) cells write no record at all.
    for (int r = 0; r < sheet.rowCount(); ++r)
        for (int c = 0; c < sheet.columnCount(); ++c) {
            const XlsSheet::Cell &cell = sheet.cell(r, c);
            if (auto *s = std::get_if<QString>(&cell)) {
                Bytes b;
                b.u16(quint16(r));
                b.u16(quint16(c));
                b.u16(kXfGeneral);
                // The first pass indexed every text, so this lookup always finds its entry.
                b.u32(index.value(*s));
                wb.record(kLabelSst, b);
            } else if (auto *d = std::get_if<double>(&cell)) {
                Bytes b;
                // Whole numbers below 1e15 in magnitude get format "0" and show every digit.
                // Example: 13800138000 gets format 16, while 3.5 gets General. NaN compares
                // unequal to itself, so it also gets General.
                const bool whole = *d == double(qint64(*d)) && std::abs(*d) < 1e15;
                b.u16(quint16(r));
                b.u16(quint16(c));
                b.u16(whole ? kXfInteger : kXfGeneral);
                b.f64(*d);
                wb.record(kNumber, b);
            }
        }
    {
        Bytes b;
        b.u16(0x06B6);
        b.u16(0);
        b.u16(0);
        b.u32(0x40);
        b.u16(0);
        b.u16(0);
        b.u32(0);
        wb.record(kWindow2, b);
    }
    wb.record(kEof, Bytes());
    return wb.data();
}

// Holds a GObject reference for the length of a scope.
template <class T>
struct GRef {
    T *p = nullptr;
    ~GRef() {
        if (p) g_object_unref(p);
    }
};

} // namespace

XlsSheet::XlsSheet(QString name) : name_(std::move(name)) {}

// Grows the rows to row+1 and only that row's cells to column+1, so rows may differ in length
// while columns_ tracks the widest. Example: slot(2,5) on an empty sheet gives 3 rows and a column
// count of 6.
XlsSheet::Cell &XlsSheet::slot(int row, int column) {
    Q_ASSERT(row >= 0 && column >= 0);
    if (row >= int(rows_.size())) rows_.resize(size_t(row) + 1);
    auto &cells = rows_[size_t(row)];
    if (column >= int(cells.size())) cells.resize(size_t(column) + 1);
    columns_ = std::max(columns_, column + 1);
    return cells[size_t(column)];
}

const XlsSheet::Cell &XlsSheet::cell(int row, int column) const {
    // Out-of-range reads return one shared empty cell instead of growing the sheet.
    static const Cell empty;
    if (row < 0 || row >= int(rows_.size())) return empty;
    const auto &cells = rows_[size_t(row)];
    return column >= 0 && column < int(cells.size()) ? cells[size_t(column)] : empty;
}

void XlsSheet::setText(int row, int column, const QString &text) {
    Cell &c = slot(row, column);
    // The slot is still created, so an empty text can extend rowCount and columnCount.
    if (text.isEmpty())
        c = std::monostate{};
    else
        c = text;
}

void XlsSheet::setNumber(int row, int column, double value) { slot(row, column) = value; }

void XlsSheet::setGridText(int row, int column, const QString &text) {
    double v;
    if (readsAsPlainNumber(text, &v))
        setNumber(row, column, v);
    else
        setText(row, column, text);
}

bool readsAsPlainNumber(const QString &text, double *value) {
    // Allows an optional '-', no leading zero except a lone "0", and a fraction that does not end
    // in 0. So "0571" and "3.50" stay text; "-0" is refused just below.
    static const QRegularExpression plain(QStringLiteral("^-?(0|[1-9][0-9]*)(\\.[0-9]*[1-9])?$"));
    if (!plain.match(text).hasMatch() || text == QLatin1String("-0")) return false;
    // Counts significant digits, skipping zeros until the first nonzero one, including zeros after
    // the point: "0.05" counts 1. More than 15 may not read back the same, so "13800138000123456"
    // (17 digits) stays text.
    int digits = 0;
    bool leading = true;
    for (QChar c : text) {
        if (!c.isDigit()) continue;
        if (leading && c == u'0') continue;
        leading = false;
        ++digits;
    }
    if (digits > 15) return false;
    bool ok = false;
    const double v = text.toDouble(&ok);
    if (!ok) return false;
    if (value) *value = v;
    return true;
}

QByteArray xlsFileBytes(const XlsSheet &sheet) {
    // Built first, so a sheet that is too big throws before libgsf is touched.
    const QByteArray stream = workbookStream(sheet);
    static std::once_flag gsfReady;
    std::call_once(gsfReady, [] { gsf_init(); });

    GRef<GsfOutput> memory{gsf_output_memory_new()};
    // Declared after `memory`, so `ole` is released first. The Workbook stream must be closed
    // before the compound file itself is closed.
    GRef<GsfOutfile> ole{gsf_outfile_msole_new(memory.p)};
    if (!ole.p) throw kesta::InOutError(QStringLiteral("无法建立 .xls 文件结构"));
    {
        GRef<GsfOutput> child{gsf_outfile_new_child(ole.p, "Workbook", FALSE)};
        if (!child.p ||
            !gsf_output_write(child.p, size_t(stream.size()), reinterpret_cast<const guint8 *>(stream.constData())) ||
            !gsf_output_close(child.p))
            throw kesta::InOutError(QStringLiteral("无法写入 .xls 工作簿"));
    }
    if (!gsf_output_close(GSF_OUTPUT(ole.p))) throw kesta::InOutError(QStringLiteral("无法写入 .xls 文件结构"));
    auto *bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(memory.p));
    // Copies the bytes out while `memory` is still referenced. It is released when this scope
    // ends.
    return QByteArray(reinterpret_cast<const char *>(bytes), qsizetype(gsf_output_size(memory.p)));
}

void writeXlsFile(const QString &path, const XlsSheet &sheet) {
    const QByteArray bytes = xlsFileBytes(sheet);
    QString why;
    if (!os::writeWholeFile(path, bytes, {}, &why))
        throw kesta::InOutError(QStringLiteral("无法写入文件 %1：%2").arg(path, why))
            .forOperator(QStringLiteral("无法写入文件 %1").arg(path));
}

} // namespace spreadsheet
