#include "platform/ini/IniFile.h"

#include "platform/Exception.h"
#include "platform/os/WholeFile.h"
#include "platform/text/CodePage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace ini {

namespace {

const QByteArray kUtf8Bom("\xEF\xBB\xBF");

bool sameName(const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

bool isBlank(QChar c) { return c == u' ' || c == u'\t'; }

QString trimBlanks(QStringView s) {
    qsizetype b = 0, e = s.size();
    while (b < e && isBlank(s[b])) ++b;
    while (e > b && isBlank(s[e - 1])) --e;
    return s.mid(b, e - b).toString();
}

// The one lock per file that serialises this process's writers of it.
std::mutex &writeLockFor(const QString &file) {
    static std::mutex registryLock;
    static std::map<QString, std::unique_ptr<std::mutex>> locks;
    const std::lock_guard<std::mutex> guard(registryLock);
    auto &slot = locks[file];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

// The file the writes go to: through a symbolic link to its target (a rename
// would replace the link), under the canonical folder so that every spelling
// of the path shares one lock.
QString writeTarget(const QString &path) {
    QFileInfo fi(path);
    if (fi.isSymLink()) fi = QFileInfo(fi.symLinkTarget());
    const QString dir = QFileInfo(fi.absolutePath()).canonicalFilePath();
    return dir.isEmpty() ? fi.absoluteFilePath() : dir + u'/' + fi.fileName();
}

enum class ReadResult { Ok, Missing, Failed };

ReadResult readAll(const QString &path, QByteArray &data) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return f.exists() ? ReadResult::Failed : ReadResult::Missing;
    data = f.readAll();
    return f.error() == QFileDevice::NoError ? ReadResult::Ok : ReadResult::Failed;
}

} // namespace

// The file as lines of raw bytes: lines nobody changes are written back byte for
// byte, whatever they hold.
struct IniFile::Document {
    QList<QByteArray> lines;
    QByteArray eol = "\n";
    bool utf8 = false;

    static Document parse(QByteArray data) {
        Document d;
        if (data.startsWith(kUtf8Bom)) {
            d.utf8 = true;
            data.remove(0, kUtf8Bom.size());
        }
        const qsizetype firstLf = data.indexOf('\n');
        if (firstLf > 0 && data.at(firstLf - 1) == '\r') d.eol = "\r\n";
        if (data.isEmpty()) return d;
        d.lines = data.split('\n');
        if (data.endsWith('\n')) d.lines.removeLast();
        for (QByteArray &l : d.lines)
            if (l.endsWith('\r')) l.chop(1);
        return d;
    }

    QByteArray serialise() const {
        QByteArray out;
        if (utf8) out += kUtf8Bom;
        for (const QByteArray &l : lines) out += l + eol;
        return out;
    }

    QString decode(const QByteArray &raw) const { return utf8 ? QString::fromUtf8(raw) : text::fromAnsi(raw); }
    QByteArray encode(const QString &s) const { return utf8 ? s.toUtf8() : text::toAnsi(s); }

    // The section name of a header line, or nothing.
    std::optional<QString> sectionOf(qsizetype i) const {
        const QString t = trimBlanks(decode(lines[i]));
        if (!t.startsWith(u'[')) return std::nullopt;
        qsizetype close = t.indexOf(u']');
        if (close < 0) close = t.size();
        return trimBlanks(QStringView(t).mid(1, close - 1));
    }

    // Key and value of an entry line, or nothing.
    std::optional<std::pair<QString, QString>> entryOf(qsizetype i) const {
        const QString t = decode(lines[i]);
        const qsizetype eq = t.indexOf(u'=');
        if (eq < 0) return std::nullopt;
        const QString key = trimBlanks(QStringView(t).left(eq));
        if (key.startsWith(u';')) return std::nullopt;
        return std::make_pair(key, trimBlanks(QStringView(t).mid(eq + 1)));
    }

    // Header line of the first section of that name, or -1.
    qsizetype findSection(const QString &section) const {
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (auto s = sectionOf(i); s && sameName(*s, section)) return i;
        return -1;
    }

    // One past the last line of the section whose header is at `header`.
    qsizetype sectionEnd(qsizetype header) const {
        qsizetype i = header + 1;
        while (i < lines.size() && !sectionOf(i)) ++i;
        return i;
    }

    qsizetype findKey(qsizetype header, const QString &key) const {
        if (header < 0) return -1;
        const qsizetype end = sectionEnd(header);
        for (qsizetype i = header + 1; i < end; ++i)
            if (auto e = entryOf(i); e && sameName(e->first, key)) return i;
        return -1;
    }
};

IniFile::IniFile(QString path) : path_(std::move(path)) {}

QString IniFile::readString(const QString &section, const QString &key, const QString &defaultValue) const {
    QByteArray data;
    if (readAll(path_, data) != ReadResult::Ok) return defaultValue;
    const Document d = Document::parse(data);
    const qsizetype line = d.findKey(d.findSection(section), key);
    return line < 0 ? defaultValue : d.entryOf(line)->second;
}

int IniFile::readInteger(const QString &section, const QString &key, int defaultValue) const {
    return parseInteger(readString(section, key, QString()), defaultValue);
}

bool IniFile::readBool(const QString &section, const QString &key, bool defaultValue) const {
    return readInteger(section, key, defaultValue ? 1 : 0) != 0;
}

bool IniFile::sectionExists(const QString &section) const {
    QByteArray data;
    if (readAll(path_, data) != ReadResult::Ok) return false;
    return Document::parse(data).findSection(section) >= 0;
}

bool IniFile::valueExists(const QString &section, const QString &key) const {
    QByteArray data;
    if (readAll(path_, data) != ReadResult::Ok) return false;
    const Document d = Document::parse(data);
    return d.findKey(d.findSection(section), key) >= 0;
}

namespace {

kesta::Exception writeError(const QString &path) {
    return kesta::IniFileError(QStringLiteral("Unable to write to %1").arg(path))
        .forOperator(QStringLiteral("无法写入配置文件“%1”").arg(QDir::toNativeSeparators(path)));
}

} // namespace

void IniFile::modify(const std::function<bool(Document &)> &change) {
    const QString target = writeTarget(path_);
    const std::lock_guard<std::mutex> guard(writeLockFor(target));
    QByteArray data;
    // A file that exists but cannot be read must not be replaced by the one key.
    if (readAll(target, data) == ReadResult::Failed) throw writeError(path_);
    Document d = Document::parse(data);
    if (!change(d)) return;
    // A new file is the owner's only (it may hold passwords); a folder we may
    // not create files in, holding the file, gets the file rewritten in place.
    if (!os::writeWholeFile(target, d.serialise(), {.ownerOnly = true, .inPlaceFallback = true}))
        throw writeError(path_);
}

void IniFile::writeString(const QString &section, const QString &key, const QString &value) {
    // A line break would end the entry early and smuggle further lines into the
    // file; such a value cannot be stored.
    const auto hasBreak = [](const QString &s) { return s.contains(u'\n') || s.contains(u'\r'); };
    if (section.isEmpty() || key.isEmpty() || hasBreak(section) || hasBreak(key) || hasBreak(value))
        throw writeError(path_);
    modify([&](Document &d) {
        qsizetype header = d.findSection(section);
        if (header < 0) {
            d.lines.append(d.encode(u'[' + section + u']'));
            d.lines.append(d.encode(key + u'=' + value));
            return true;
        }
        if (const qsizetype line = d.findKey(header, key); line >= 0) {
            d.lines[line] = d.encode(d.entryOf(line)->first + u'=' + value);
            return true;
        }
        // New keys go after the section's last non-blank line.
        qsizetype at = d.sectionEnd(header);
        while (at > header + 1 && d.lines[at - 1].trimmed().isEmpty()) --at;
        d.lines.insert(at, d.encode(key + u'=' + value));
        return true;
    });
}

void IniFile::writeInteger(const QString &section, const QString &key, int value) {
    writeString(section, key, QString::number(value));
}

void IniFile::writeBool(const QString &section, const QString &key, bool value) {
    writeString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

void IniFile::deleteKey(const QString &section, const QString &key) {
    if (!QFileInfo::exists(path_)) return;
    modify([&](Document &d) {
        const qsizetype line = d.findKey(d.findSection(section), key);
        if (line < 0) return false;
        d.lines.removeAt(line);
        return true;
    });
}

void IniFile::eraseSection(const QString &section) {
    if (!QFileInfo::exists(path_)) return;
    modify([&](Document &d) {
        const qsizetype header = d.findSection(section);
        if (header < 0) return false;
        d.lines.remove(header, d.sectionEnd(header) - header);
        return true;
    });
}

int parseInteger(const QString &text, int defaultValue) {
    const QString s = trimBlanks(text);
    qsizetype i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
    int base = 10;
    if (s.mid(i, 2).compare(u"0x", Qt::CaseInsensitive) == 0) {
        base = 16;
        i += 2;
    } else if (i < s.size() && s[i] == u'$') {
        base = 16;
        ++i;
    }
    if (i >= s.size()) return defaultValue;
    quint64 v = 0;
    for (; i < s.size(); ++i) {
        const char16_t c = s[i].unicode();
        int digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            return defaultValue;
        v = v * base + quint64(digit);
        if (v > 0xFFFFFFFFull) return defaultValue;
    }
    if (base == 16) {
        // Hexadecimal fills the 32 bits: $FFFFFFFF is -1.
        const auto bits = quint32(v);
        return negative ? int(0u - bits) : int(bits);
    }
    if (negative) return v <= 0x80000000ull ? int(-qint64(v)) : defaultValue;
    return v <= 0x7FFFFFFFull ? int(v) : defaultValue;
}

} // namespace ini
