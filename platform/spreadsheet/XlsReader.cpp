#include "platform/spreadsheet/XlsReader.h"

#include "platform/Exception.h"
#include "platform/spreadsheet/SheetFrames.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>

#include <freexl.h>
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-stdio.h>
#include <gsf/gsf-utils.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

namespace spreadsheet {

namespace {

const QString kNotXls = QStringLiteral("不是Excel 97-2003工作簿(.xls)文件");
const QString kDamaged = QStringLiteral("文件不完整或已损坏");
const QString kEncrypted = QStringLiteral("工作簿有密码保护(已加密),请去掉密码后再导入");

[[noreturn]] void fail(const QString &reason) { throw kesta::Exception(reason, QStringLiteral("EXlsError")); }

struct BoundSheet {
    quint32 offset = 0;
    quint8 type = 0; // 0 worksheet, 2 chart, 6 module
    QString name;
};

// What the workbook stream tells beyond FreeXL.
struct WorkbookFacts {
    qsizetype wholeRecords = 0; // where the last whole record of the stream ends
    bool encrypted = false;
    int activeTab = 0;
    QVector<BoundSheet> sheets;
    qint64 cells = 0;                       // over all sheets, from their dimensions
    QHash<quint64, QString> formulaResults; // of the active sheet: (row << 16 | col) -> text
    int activeIndex = -1;                   // index into sheets of the sheet to read
    QHash<quint16, QString> formats;        // number format id -> format text (workbook's own)
    QVector<quint16> xfFormats;             // cell format (XF) index -> number format id
    QHash<quint64, quint16> cellFormats;    // of the active sheet: cell -> number format id
    QVector<std::pair<qsizetype, int>> sst; // the shared string table's records: body offset, size
    QStringList sharedStrings;              // read from them here, not by FreeXL
    QHash<quint64, QString> sharedCells;    // of the active sheet: cell -> its shared string
    QVector<qsizetype> sharedRecords;       // every SST, CONTINUE of it and LABELSST record
};

// The built-in number formats that change how a number reads.
QString builtInFormat(quint16 id) {
    switch (id) {
    case 1:
        return QStringLiteral("0");
    case 2:
        return QStringLiteral("0.00");
    case 3:
        return QStringLiteral("#,##0");
    case 4:
        return QStringLiteral("#,##0.00");
    case 9:
        return QStringLiteral("0%");
    case 10:
        return QStringLiteral("0.00%");
    default:
        return QString();
    }
}

// A number through a plain number format: decimals, thousands separators and
// percent. Any other format (literal text, scientific, fractions, text, several
// sections, dates) reads as a general number.
std::optional<QString> formatNumber(double value, const QString &format) {
    if (format.isEmpty() || format.contains(u';') || !std::isfinite(value)) return std::nullopt;
    QString section = format;
    // Colours in brackets and padding do not change the digits.
    static const QRegularExpression decoration(QStringLiteral(R"(\[[A-Za-z]+\]|_.|\*.)"));
    section.remove(decoration);
    static const QRegularExpression plain(QStringLiteral(R"(^[0#,.%]*[0#][0#,.%]*$)"));
    if (!plain.match(section).hasMatch()) return std::nullopt;
    const bool percent = section.contains(u'%');
    const qsizetype point = section.indexOf(u'.');
    int decimals = 0;
    if (point >= 0) {
        for (qsizetype i = point + 1; i < section.size() && (section[i] == u'0' || section[i] == u'#'); ++i) ++decimals;
    }
    const bool thousands = section.left(point >= 0 ? point : section.size()).contains(u',');
    const double shown = percent ? value * 100 : value;
    QString text = QString::number(shown, 'f', decimals);
    if (thousands) {
        const bool negative = text.startsWith(u'-');
        const qsizetype dot = text.indexOf(u'.');
        qsizetype end = dot >= 0 ? dot : text.size();
        for (qsizetype i = end - 3; i > (negative ? 1 : 0); i -= 3) text.insert(i, u',');
    }
    static const QRegularExpression nonZero(QStringLiteral("[1-9]"));
    if (text.startsWith(u'-') && !text.contains(nonZero)) text.remove(0, 1); // no "-0.00"
    return percent ? text + u'%' : text;
}

QByteArray readWorkbookStream(const QString &path) {
    static std::once_flag init;
    std::call_once(init, [] {
        gsf_init();
        // A damaged container makes libgsf complain on stderr; the caller gets
        // the reason as an error instead.
        g_log_set_handler(
            "libgsf:msole", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
            [](const gchar *, GLogLevelFlags, const gchar *, gpointer) {}, nullptr);
    });
    GError *error = nullptr;
    GsfInput *input = gsf_input_stdio_new(QFile::encodeName(path).constData(), &error);
    if (!input) {
        if (error) g_error_free(error);
        fail(QFile::exists(path) ? QStringLiteral("文件无法打开") : QStringLiteral("文件不存在"));
    }
    GsfInfile *ole = gsf_infile_msole_new(input, &error);
    g_object_unref(input);
    if (!ole) {
        if (error) g_error_free(error);
        // A container that starts right but cannot be read is a damaged workbook.
        QFile file(path);
        const bool container =
            file.open(QIODevice::ReadOnly) && file.read(8) == QByteArray::fromHex("D0CF11E0A1B11AE1");
        fail(container ? kDamaged : kNotXls);
    }
    GsfInput *stream = gsf_infile_child_by_name(ole, "Workbook");
    if (!stream) stream = gsf_infile_child_by_name(ole, "Book");
    if (!stream) {
        g_object_unref(ole);
        fail(kNotXls);
    }
    const gsf_off_t size = gsf_input_size(stream);
    QByteArray data;
    // A stream is made of the file's own sectors: one that claims to be longer
    // than the whole file is damaged, and is not given that much memory.
    if (size > 0 && size <= QFileInfo(path).size()) {
        data.resize(qsizetype(size));
        if (!gsf_input_read(stream, size, reinterpret_cast<guint8 *>(data.data()))) data.clear();
    }
    g_object_unref(stream);
    g_object_unref(ole);
    if (data.isEmpty()) fail(kDamaged);
    return data;
}

class Records {
public:
    explicit Records(const QByteArray &data, qsizetype at = 0) : d_(data), at_(at) {}
    // Moves to the next record; false at the end or at a record cut short.
    bool next() {
        if (at_ + 4 > d_.size()) return false;
        id_ = qFromLittleEndian<quint16>(d_.constData() + at_);
        const quint16 len = qFromLittleEndian<quint16>(d_.constData() + at_ + 2);
        if (at_ + 4 + len > d_.size()) return false;
        body_ = at_ + 4;
        len_ = len;
        at_ = body_ + len;
        return true;
    }
    quint16 id() const { return id_; }
    qsizetype start() const { return body_ - 4; }
    qsizetype bodyOffset() const { return body_; }
    int size() const { return len_; }
    const uchar *body() const { return reinterpret_cast<const uchar *>(d_.constData()) + body_; }
    template <typename T>
    T get(int offset) const {
        return offset + int(sizeof(T)) <= len_ ? qFromLittleEndian<T>(body() + offset) : T(0);
    }

private:
    const QByteArray &d_;
    qsizetype at_;
    qsizetype body_ = 0;
    int len_ = 0;
    quint16 id_ = 0;
};

// A BIFF8 unicode string: flags byte, then 8-bit or 16-bit characters.
QString unicodeChars(const uchar *p, int available, int count, bool wide) {
    const int bytes = wide ? count * 2 : count;
    if (bytes > available) count = wide ? available / 2 : available;
    if (wide) {
        QString s(count, Qt::Uninitialized);
        for (int i = 0; i < count; ++i) s[i] = QChar(qFromLittleEndian<quint16>(p + 2 * i));
        return s;
    }
    return QString::fromLatin1(reinterpret_cast<const char *>(p), count);
}

// The shared string table: its texts run on from the SST record through the
// CONTINUE records after it. A text's characters may break at a record end; the
// next record then starts with a flags byte telling whether the rest is 8-bit
// or 16-bit. Formatting runs and phonetic data may break anywhere.
class SharedStringReader {
public:
    SharedStringReader(const QByteArray &data, const QVector<std::pair<qsizetype, int>> &records)
        : d_(reinterpret_cast<const uchar *>(data.constData())), records_(records) {}

    QStringList read() {
        if (records_.isEmpty() || records_[0].second < 8) fail(kDamaged);
        const quint32 count = qFromLittleEndian<quint32>(d_ + records_[0].first + 4);
        pos_ = 8;
        qint64 total = 0;
        for (const auto &r : records_) total += r.second;
        if (qint64(count) * 3 > total) fail(kDamaged); // every text takes at least three bytes
        QStringList texts;
        texts.reserve(qsizetype(count));
        for (quint32 i = 0; i < count; ++i) {
            const quint16 cch = get<quint16>();
            const quint8 flags = get<quint8>();
            const quint16 runs = flags & 0x08 ? get<quint16>() : 0;
            const quint32 ext = flags & 0x04 ? get<quint32>() : 0;
            bool wide = flags & 0x01;
            QString text;
            text.reserve(cch);
            int remaining = cch;
            while (remaining > 0) {
                if (left() == 0) {
                    nextRecord();
                    if (left() < 1) fail(kDamaged);
                    wide = at()[0] & 0x01;
                    ++pos_;
                }
                const int n = qMin(remaining, wide ? left() / 2 : left());
                if (n == 0) fail(kDamaged); // half a character before the record ends
                text += unicodeChars(at(), left(), n, wide);
                pos_ += wide ? 2 * n : n;
                remaining -= n;
            }
            skip(4 * qint64(runs) + ext);
            texts.append(text);
        }
        return texts;
    }

private:
    int left() const { return records_[record_].second - pos_; }
    const uchar *at() const { return d_ + records_[record_].first + pos_; }
    void nextRecord() {
        if (record_ + 1 >= records_.size()) fail(kDamaged);
        ++record_;
        pos_ = 0;
    }
    template <typename T>
    T get() {
        uchar bytes[sizeof(T)];
        for (uchar &b : bytes) {
            while (left() == 0) nextRecord();
            b = *at();
            ++pos_;
        }
        return qFromLittleEndian<T>(bytes);
    }
    void skip(qint64 n) {
        while (n > 0) {
            while (left() == 0) nextRecord();
            const int step = int(qMin<qint64>(n, left()));
            pos_ += step;
            n -= step;
        }
    }

    const uchar *d_;
    const QVector<std::pair<qsizetype, int>> &records_;
    int record_ = 0;
    int pos_ = 0;
};

QString errorText(quint8 code) {
    switch (code) {
    case 0x00:
        return QStringLiteral("#NULL!");
    case 0x07:
        return QStringLiteral("#DIV/0!");
    case 0x0F:
        return QStringLiteral("#VALUE!");
    case 0x17:
        return QStringLiteral("#REF!");
    case 0x1D:
        return QStringLiteral("#NAME?");
    case 0x24:
        return QStringLiteral("#NUM!");
    default:
        return QStringLiteral("#N/A");
    }
}

void noteFormat(WorkbookFacts &facts, quint16 row, quint16 col, quint16 xf) {
    if (xf < facts.xfFormats.size() && facts.xfFormats[xf] != 0)
        facts.cellFormats.insert((quint64(row) << 16) | col, facts.xfFormats[xf]);
}

void scanSheet(const QByteArray &data, const BoundSheet &sheet, bool biff8, WorkbookFacts &facts, bool active) {
    Records r(data, sheet.offset);
    if (!r.next() || r.id() != 0x0809) return; // not a BOF: FreeXL will say so
    quint64 pendingString = 0;
    bool awaitingString = false;
    while (r.next()) {
        switch (r.id()) {
        case 0x000A: // EOF
            return;
        case 0x0200: { // DIMENSIONS: one past the last row and column used
            const qint64 rows = biff8 ? r.get<quint32>(4) : r.get<quint16>(2);
            const qint64 cols = biff8 ? r.get<quint16>(10) : r.get<quint16>(6);
            // Beyond what the format can hold the record is damaged; a sheet of
            // rows without columns still takes room per row.
            if (rows > kMaxSheetRows || cols > kMaxSheetColumns) fail(kDamaged);
            facts.cells += rows * qMax<qint64>(cols, 1);
            break;
        }
        case 0x00FD: { // LABELSST: a text cell, by its index in the shared string table
            if (r.size() < 10) fail(kDamaged);
            const quint32 index = r.get<quint32>(6);
            if (index >= quint32(facts.sharedStrings.size())) fail(kDamaged);
            if (active)
                facts.sharedCells.insert((quint64(r.get<quint16>(0)) << 16) | r.get<quint16>(2),
                                         facts.sharedStrings[index]);
            facts.sharedRecords.append(r.start());
            break;
        }
        case 0x0203: // NUMBER
        case 0x027E: // RK
            if (active) noteFormat(facts, r.get<quint16>(0), r.get<quint16>(2), r.get<quint16>(4));
            break;
        case 0x00BD: { // MULRK: several RK cells of one row
            if (!active || r.size() < 6) break;
            const quint16 row = r.get<quint16>(0), first = r.get<quint16>(2);
            for (int i = 0; 4 + i * 6 + 6 <= r.size() - 2; ++i)
                noteFormat(facts, row, first + i, r.get<quint16>(4 + i * 6));
            break;
        }
        case 0x0006: { // FORMULA: the result cached by the program that saved it
            if (!active) break;
            noteFormat(facts, r.get<quint16>(0), r.get<quint16>(2), r.get<quint16>(4));
            const quint64 key = (quint64(r.get<quint16>(0)) << 16) | r.get<quint16>(2);
            const uchar *v = r.body() + 6;
            if (r.size() < 14) break;
            if (v[6] == 0xFF && v[7] == 0xFF) {
                switch (v[0]) {
                case 0:
                    awaitingString = true;
                    pendingString = key;
                    break; // text in the STRING record
                case 1:
                    facts.formulaResults.insert(key, v[2] ? QStringLiteral("TRUE") : QStringLiteral("FALSE"));
                    break;
                case 2:
                    facts.formulaResults.insert(key, errorText(v[2]));
                    break;
                default:
                    facts.formulaResults.insert(key, QString());
                    break;
                }
            } else {
                facts.formulaResults.insert(key, numberText(qFromLittleEndian<double>(v)));
            }
            break;
        }
        case 0x0207: // STRING: the text result of the formula before it
            if (awaitingString && r.size() >= 3) {
                const int count = r.get<quint16>(0);
                const QString text = biff8 ? unicodeChars(r.body() + 3, r.size() - 3, count, r.body()[2] & 1)
                                           : unicodeChars(r.body() + 2, r.size() - 2, count, false);
                facts.formulaResults.insert(pendingString, text);
            }
            awaitingString = false;
            break;
        default:
            break;
        }
    }
}

// Whether a string of `count` characters, starting at `at` in the record's
// body, fits in the record: BIFF8 puts a flags byte (bit 0: two bytes a
// character) before the characters, BIFF5 has one byte a character.
bool stringFits(const Records &r, int at, int count, bool biff8) {
    if (!biff8) return at + count <= r.size();
    if (at >= r.size()) return count == 0;
    const bool wide = r.body()[at] & 0x01;
    return at + 1 + count * (wide ? 2 : 1) <= r.size();
}

// Whether a record FreeXL reads is as big as its kind says, every count in it
// fitting inside it: FreeXL trusts them and reads (or frees) past its buffers
// otherwise. Excel writes nothing else. Records it does not read pass.
bool soundForFreexl(const Records &r, bool biff8) {
    const int size = r.size();
    switch (r.id()) {
    case 0x0809:
        return size >= (biff8 ? 16 : 8); // BOF
    case 0x000A:
        return size == 0; // EOF
    case 0x0042:          // CODEPAGE
    case 0x0022:
        return size == 2; // DATEMODE
    case 0x0085:
        return size >= 7 && stringFits(r, 7, r.body()[6], biff8); // BOUNDSHEET
    case 0x041E:                                                  // FORMAT
        return size >= (biff8 ? 4 : 3) && stringFits(r, biff8 ? 4 : 3, biff8 ? r.get<quint16>(2) : r.body()[2], biff8);
    case 0x00E0:
        return size == (biff8 ? 20 : 16); // XF
    case 0x0200:
        return size == (biff8 ? 14 : 10); // DIMENSIONS
    case 0x0203:
        return size == 14; // NUMBER
    case 0x027E:
        return size == 10; // RK
    case 0x00FD:
        return size == 10; // LABELSST
    case 0x0205:
        return size == 8; // BOOLERR
    case 0x0201:
        return size == 6; // BLANK
    case 0x00BD:          // MULRK: 6 bytes a cell
        return size >= 12 && (size - 6) % 6 == 0 && r.get<quint16>(size - 2) == r.get<quint16>(2) + (size - 6) / 6 - 1;
    case 0x00BE: // MULBLANK: 2 bytes a cell
        return size >= 8 && size % 2 == 0 && r.get<quint16>(size - 2) == r.get<quint16>(2) + (size - 6) / 2 - 1;
    case 0x0204: // LABEL
    case 0x00D6: // RSTRING
        return size >= 8 && stringFits(r, 8, r.get<quint16>(6), biff8);
    case 0x0006:
        return size >= 22 && 22 + r.get<quint16>(20) <= size; // FORMULA and its expression
    case 0x0207:
        return size >= 2 && stringFits(r, 2, r.get<quint16>(0), biff8); // STRING
    default:
        return true;
    }
}

// Walks the whole stream as FreeXL does, record after record: one that is
// not sound makes the workbook damaged. Notes where the last whole record
// ends: FreeXL sees nothing but zeros after it.
void vetForFreexl(const QByteArray &data, bool biff8, WorkbookFacts &facts) {
    Records r(data);
    while (r.next()) {
        facts.wholeRecords = r.bodyOffset() + r.size();
        if (!soundForFreexl(r, biff8)) fail(kDamaged);
    }
}

WorkbookFacts scanWorkbook(const QByteArray &data) {
    WorkbookFacts facts;
    Records r(data);
    if (!r.next() || (r.id() != 0x0809 && r.id() != 0x0409 && r.id() != 0x0209 && r.id() != 0x0009)) fail(kNotXls);
    const bool biff8 = r.get<quint16>(0) == 0x0600;
    vetForFreexl(data, biff8, facts);
    bool ended = false;
    bool inSst = false;
    while (r.next()) {
        if (r.id() == 0x000A) {
            ended = true;
            break;
        }
        if (biff8 && (r.id() == 0x00FC || (inSst && r.id() == 0x003C))) { // SST and its CONTINUE records
            if (r.id() == 0x00FC && !facts.sst.isEmpty()) fail(kDamaged);
            inSst = true;
            facts.sst.append({r.bodyOffset(), r.size()});
            facts.sharedRecords.append(r.start());
            continue;
        }
        inSst = false;
        if (r.id() == 0x002F)
            facts.encrypted = true; // FILEPASS
        else if (r.id() == 0x003D)
            facts.activeTab = r.get<quint16>(10); // WINDOW1
        else if (r.id() == 0x00E0)
            facts.xfFormats.append(r.get<quint16>(2)); // XF
        else if (r.id() == 0x041E && r.size() >= 3) {  // FORMAT
            const int count = biff8 ? r.get<quint16>(2) : r.body()[2];
            facts.formats.insert(r.get<quint16>(0),
                                 biff8 && r.size() >= 5
                                     ? unicodeChars(r.body() + 5, r.size() - 5, count, r.body()[4] & 1)
                                     : unicodeChars(r.body() + 3, r.size() - 3, count, false));
        } else if (r.id() == 0x0085 && r.size() >= 8) { // BOUNDSHEET
            BoundSheet s;
            s.offset = r.get<quint32>(0);
            s.type = r.body()[5];
            const int count = r.body()[6];
            s.name = biff8 ? unicodeChars(r.body() + 8, r.size() - 8, count, r.body()[7] & 1)
                           : unicodeChars(r.body() + 7, r.size() - 7, count, false);
            facts.sheets.append(s);
        }
    }
    if (facts.encrypted) fail(kEncrypted);
    if (!ended || facts.sheets.isEmpty()) fail(kDamaged);
    facts.activeIndex =
        facts.activeTab < facts.sheets.size() && facts.sheets[facts.activeTab].type == 0 ? facts.activeTab : -1;
    for (int i = 0; i < facts.sheets.size() && facts.activeIndex < 0; ++i) {
        if (facts.sheets[i].type == 0) facts.activeIndex = i;
    }
    if (facts.activeIndex < 0) fail(QStringLiteral("工作簿中没有数据表"));
    if (!facts.sst.isEmpty()) facts.sharedStrings = SharedStringReader(data, facts.sst).read();
    for (int i = 0; i < facts.sheets.size(); ++i) {
        if (facts.sheets[i].offset >= quint32(data.size())) fail(kDamaged);
        scanSheet(data, facts.sheets[i], biff8, facts, i == facts.activeIndex);
    }
    return facts;
}

QString freexlError(int code) {
    switch (code) {
    case FREEXL_FILE_NOT_FOUND:
        return QStringLiteral("文件不存在或无法打开");
    case FREEXL_INSUFFICIENT_MEMORY:
        return QStringLiteral("内存不足,工作表太大");
    case FREEXL_INVALID_CFBF_HEADER:
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND:
    case FREEXL_BIFF_INVALID_BOF:
        return kNotXls;
    default:
        return kDamaged + QStringLiteral(" (FreeXL %1)").arg(code);
    }
}

// FreeXL gets a copy of the workbook stream in a fresh container written by
// libgsf, never the file itself: its own reading of the container (sector
// chains, directory) trusted crafted files into reading past its buffers.
// Every record in the copy has been vetted above. It misreads a shared
// string table whose texts are longer than one record
// (and then refuses the whole workbook), so in the copy it never sees that
// table: the SST and its CONTINUE records become records it skips, and every
// LABELSST cell an RK cell of the same size. The cells' texts come from the
// table read here. Record sizes stay, so the sheets' offsets hold.
QString writeForFreexl(const QByteArray &stream, const WorkbookFacts &facts, const QString &folder) {
    // The size stays (FreeXL reads a stream under 4096 bytes badly); what
    // follows the last whole record becomes zeros.
    QByteArray copy = stream;
    std::fill(copy.begin() + facts.wholeRecords, copy.end(), '\0');
    for (qsizetype at : facts.sharedRecords) {
        // A sheet's records need not line up with the stream's: only whole
        // records inside the copy are changed.
        if (at + 4 > copy.size()) continue;
        uchar *p = reinterpret_cast<uchar *>(copy.data()) + at;
        if (at + 4 + qFromLittleEndian<quint16>(p + 2) > copy.size()) continue;
        if (qFromLittleEndian<quint16>(p) == 0x00FD) {
            qToLittleEndian<quint16>(0x027E, p);
            qToLittleEndian<quint32>(0, p + 4 + 6); // RK 0; the cell reads its shared string
        } else {
            qToLittleEndian<quint16>(0x0000, p); // no record FreeXL reads
        }
    }
    const QString path = folder + QStringLiteral("/book.xls");
    GError *error = nullptr;
    GsfOutput *file = gsf_output_stdio_new(QFile::encodeName(path).constData(), &error);
    if (!file) {
        if (error) g_error_free(error);
        fail(QStringLiteral("无法写入临时文件"));
    }
    GsfOutfile *ole = gsf_outfile_msole_new(file);
    GsfOutput *child = gsf_outfile_new_child(ole, "Workbook", FALSE);
    const bool written =
        child && gsf_output_write(child, copy.size(), reinterpret_cast<const guint8 *>(copy.constData()));
    if (child) {
        gsf_output_close(child);
        g_object_unref(child);
    }
    gsf_output_close(GSF_OUTPUT(ole));
    g_object_unref(ole);
    if (!gsf_output_is_closed(file)) gsf_output_close(file);
    g_object_unref(file);
    if (!written) fail(QStringLiteral("无法写入临时文件"));
    return path;
}

struct FreexlHandle {
    const void *h = nullptr;
    ~FreexlHandle() {
        if (h) freexl_close(h);
    }
};

} // namespace

QString numberText(double value) {
    if (!std::isfinite(value)) return QStringLiteral("#NUM!");
    if (value == std::floor(value) && std::fabs(value) < 1e15) return QString::number(qint64(value));
    QString s = QString::number(value, 'g', 15);
    if (s.contains(u'e')) {
        // Plain digits where a general cell has room for them.
        const double magnitude = std::fabs(value);
        if (magnitude >= 1e-9 && magnitude < 1e15) {
            s = QString::number(value, 'f', 15 - int(std::floor(std::log10(magnitude))) - 1);
            while (s.endsWith(u'0')) s.chop(1);
            if (s.endsWith(u'.')) s.chop(1);
        }
    }
    return s;
}

SheetText readActiveSheet(const QString &path, qint64 maxCells) {
    const QByteArray stream = readWorkbookStream(path);
    const WorkbookFacts facts = scanWorkbook(stream);
    if (facts.cells > maxCells) {
        fail(QStringLiteral("工作表太大(共%1个单元格,最多%2个),无法读入内存").arg(facts.cells).arg(maxCells));
    }
    const QString wanted = facts.sheets[facts.activeIndex].name;

    QTemporaryDir folder; // outlives the FreeXL handle below
    if (!folder.isValid()) fail(QStringLiteral("无法写入临时文件"));
    const QString readPath = writeForFreexl(stream, facts, folder.path());
    FreexlHandle xls;
    const int rc = freexl_open(QFile::encodeName(readPath).constData(), &xls.h);
    if (rc != FREEXL_OK) fail(freexlError(rc));
    unsigned int password = 0;
    if (freexl_get_info(xls.h, FREEXL_BIFF_PASSWORD, &password) == FREEXL_OK && password != FREEXL_BIFF_PLAIN)
        fail(kEncrypted);
    unsigned int count = 0;
    if (freexl_get_info(xls.h, FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK || count == 0) fail(kDamaged);
    // FreeXL numbers the sheets its own way: find the active one by name.
    int index = -1;
    for (unsigned int i = 0; i < count && index < 0; ++i) {
        const char *name = nullptr;
        if (freexl_get_worksheet_name(xls.h, quint16(i), &name) == FREEXL_OK && name &&
            QString::fromUtf8(name) == wanted)
            index = int(i);
    }
    if (index < 0) index = qMin<int>(facts.activeIndex, int(count) - 1);
    if (freexl_select_active_worksheet(xls.h, quint16(index)) != FREEXL_OK) fail(kDamaged);
    unsigned int rows = 0;
    unsigned short columns = 0;
    if (freexl_worksheet_dimensions(xls.h, &rows, &columns) != FREEXL_OK) fail(kDamaged);
    // Checked before anything is allocated for them; rows count even without columns.
    if (rows > kMaxSheetRows || columns > kMaxSheetColumns) fail(kDamaged);
    if (qint64(rows) * qMax<qint64>(columns, 1) > maxCells) fail(QStringLiteral("工作表太大,无法读入内存"));

    SheetText sheet;
    sheet.name = wanted;
    sheet.columns = columns;
    sheet.rows.resize(rows);
    for (unsigned int r = 0; r < rows; ++r) {
        QStringList &row = sheet.rows[r];
        row.reserve(columns);
        for (unsigned short c = 0; c < columns; ++c) {
            FreeXL_CellValue cell;
            QString text;
            const auto shared = facts.sharedCells.constFind((quint64(r) << 16) | c);
            if (shared != facts.sharedCells.constEnd()) {
                text = *shared;
            } else if (freexl_get_cell_value(xls.h, r, c, &cell) == FREEXL_OK) {
                switch (cell.type) {
                case FREEXL_CELL_INT:
                case FREEXL_CELL_DOUBLE: {
                    const double value =
                        cell.type == FREEXL_CELL_INT ? double(cell.value.int_value) : cell.value.double_value;
                    const auto fmt = facts.cellFormats.constFind((quint64(r) << 16) | c);
                    std::optional<QString> shown;
                    if (fmt != facts.cellFormats.constEnd()) {
                        shown = formatNumber(value, facts.formats.contains(*fmt) ? facts.formats.value(*fmt)
                                                                                 : builtInFormat(*fmt));
                    }
                    text = shown                          ? *shown
                           : cell.type == FREEXL_CELL_INT ? QString::number(cell.value.int_value)
                                                          : numberText(value);
                    break;
                }
                case FREEXL_CELL_TEXT:
                case FREEXL_CELL_SST_TEXT:
                case FREEXL_CELL_DATE:
                case FREEXL_CELL_DATETIME:
                case FREEXL_CELL_TIME:
                    text = QString::fromUtf8(cell.value.text_value);
                    break;
                default:
                    break;
                }
            }
            auto formula = facts.formulaResults.constFind((quint64(r) << 16) | c);
            if (formula != facts.formulaResults.constEnd() && text.isEmpty()) text = *formula;
            row.append(text);
        }
    }
    return sheet;
}

} // namespace spreadsheet
