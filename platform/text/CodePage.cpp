/*
 * Converts between QString and bytes in a named code page through ICU, and keeps one process-wide
 * "ANSI" code page. That code page starts as the locale's codeset when it can hold Chinese text,
 * otherwise UTF-8, and setAnsiCodeset can replace it. encodeAs/decodeAs substitute for what a code
 * page lacks and return empty on failure; the checked variants stop at the first failing character
 * and throw ConvertError with its position. Code page names are made canonical by ICU and
 * interned, so every pointer handed out stays valid for the process. Each conversion opens its own
 * converter; only the atomic current-code-page pointer is shared.
 */
#include "platform/text/CodePage.h"

#include "platform/Exception.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <atomic>
#include <clocale>
#include <langinfo.h>
#include <locale.h>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace text {

namespace {

struct ConverterCloser {
    void operator()(UConverter *c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// Returns null when ICU does not know the name.
ConverterPtr openExactly(const char *codeset) {
    UErrorCode status = U_ZERO_ERROR;
    ConverterPtr cnv(ucnv_open(codeset, &status));
    if (U_FAILURE(status)) cnv.reset();
    return cnv;
}

ConverterPtr openConverter(const char *codeset, bool checked) {
    ConverterPtr cnv = openExactly(codeset);
    // An unknown name falls back to UTF-8 without complaint. This is why holdsChinese checks the
    // name with openExactly first.
    if (!cnv) cnv = openExactly("UTF-8");
    UErrorCode status = U_ZERO_ERROR;
    // STOP callbacks make an unmappable character fail the whole conversion instead of being
    // replaced.
    if (checked) {
        ucnv_setFromUCallBack(cnv.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
        // ICU calls do nothing when their status already holds a failure, so it is reset between
        // the two calls.
        status = U_ZERO_ERROR;
        ucnv_setToUCallBack(cnv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    } else {
        // Windows replaces what a code page lacks by '?'; ICU's own choice for some
        // converters is the control character SUB, which would be invisible in a log.
        ucnv_setSubstChars(cnv.get(), "?", 1, &status);
    }
    return cnv;
}

// Names handed out by ansiCodeset() live as long as the process.
const char *intern(const std::string &name) {
    static std::mutex m;
    static std::set<std::string> names;
    std::lock_guard lock(m);
    // Inserting a name already held returns the existing node. std::set nodes never move, so each
    // c_str() stays valid.
    return names.insert(name).first->c_str();
}

// ICU's canonical name, so that the documents and the service definition read
// "UTF-8" or "GBK" whatever spelling the locale or the setting used.
std::string canonicalName(const char *codeset) {
    // Returns empty only when ICU does not know the name. Otherwise it prefers the MIME name, then
    // the IANA name, then ICU's own name.
    ConverterPtr cnv = openExactly(codeset);
    if (!cnv) return std::string();
    UErrorCode status = U_ZERO_ERROR;
    const char *name = ucnv_getName(cnv.get(), &status);
    if (U_FAILURE(status) || !name) return codeset;
    const char *standard = ucnv_getStandardName(name, "MIME", &status);
    if (U_SUCCESS(status) && standard) return standard;
    status = U_ZERO_ERROR;
    standard = ucnv_getStandardName(name, "IANA", &status);
    return (U_SUCCESS(status) && standard) ? standard : name;
}

std::atomic<const char *> &current() {
    // Set once, on first use; function-local static initialisation is thread-safe.
    static std::atomic<const char *> codeset{codesetForLocale(localeCodeset())};
    return codeset;
}

QString characterText(const QString &s, qsizetype at) {
    // Joins a surrogate pair into one code point, then pads the hex to at least four digits: 'é'
    // reads U+00E9.
    const char32_t c = (at + 1 < s.size() && s.at(at).isHighSurrogate() && s.at(at + 1).isLowSurrogate())
                           ? QChar::surrogateToUcs4(s.at(at), s.at(at + 1))
                           : s.at(at).unicode();
    return QStringLiteral("U+%1").arg(QString::number(uint(c), 16).toUpper(), 4, QLatin1Char('0'));
}

} // namespace

// Keeps the locale's codeset only when ICU knows it and it can encode the test text. A locale
// reporting ANSI_X3.4-1968 (ASCII) therefore yields "UTF-8".
const char *codesetForLocale(const char *locale) {
    const std::string name = canonicalName(locale);
    if (!name.empty() && holdsChinese(name.c_str())) return intern(name);
    return intern("UTF-8");
}

const char *localeCodeset() {
    // newlocale instead of setlocale(LC_ALL, ""): the same answer without
    // changing the process's locale behind the program's back.
    static const char *name = [] {
        // The name nl_langinfo reports for the plain C locale, used when the environment's locale
        // cannot be loaded.
        std::string result = "ANSI_X3.4-1968";
        if (locale_t loc = newlocale(LC_ALL_MASK, "", locale_t(nullptr))) {
            if (const char *cs = nl_langinfo_l(CODESET, loc); cs && *cs) result = cs;
            freelocale(loc);
        }
        return intern(result);
    }();
    return name;
}

bool holdsChinese(const char *codeset) {
    // An unknown name returns false here, because encodeChecked would otherwise fall back to UTF-8
    // and pass.
    if (!openExactly(codeset)) return false;
    try {
        // Common simplified characters and one of each further CJK block a site meets.
        encodeChecked(QStringLiteral("中文坐席张三"), codeset);
        return true;
    } catch (const kesta::Exception &) {
        return false;
    }
}

const char *ansiCodeset() { return current().load(); }

void setAnsiCodeset(const QString &name) {
    const QByteArray wanted = name.trimmed().toLatin1();
    // A blank name goes back to the locale's default rather than being refused.
    if (wanted.isEmpty()) {
        current().store(codesetForLocale(localeCodeset()));
        return;
    }
    const std::string canonical = canonicalName(wanted.constData());
    if (canonical.empty())
        throw kesta::ConvertError(QStringLiteral("Unknown code page \"%1\"").arg(name.trimmed()))
            .forOperator(QStringLiteral("未知的代码页“%1”").arg(name.trimmed()));
    if (!holdsChinese(canonical.c_str()))
        throw kesta::ConvertError(
            QStringLiteral("The code page \"%1\" cannot hold Chinese text; use UTF-8 or GBK").arg(name.trimmed()))
            .forOperator(QStringLiteral("代码页“%1”不能保存中文，请使用 UTF-8 或 GBK").arg(name.trimmed()));
    current().store(intern(canonical));
}

QByteArray encodeAs(const QString &s, const char *codeset) {
    if (s.isEmpty()) return QByteArray();
    ConverterPtr cnv = openConverter(codeset, false);
    // Sized for the worst case, so one call converts everything. On failure the result is empty,
    // the same as for empty input.
    const int32_t capacity = UCNV_GET_MAX_BYTES_FOR_STRING(s.size(), ucnv_getMaxCharSize(cnv.get()));
    QByteArray out(capacity, Qt::Uninitialized);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucnv_fromUChars(cnv.get(), out.data(), capacity, reinterpret_cast<const UChar *>(s.utf16()),
                                      int32_t(s.size()), &status);
    if (U_FAILURE(status)) return QByteArray();
    out.truncate(n);
    return out;
}

QString decodeAs(const QByteArray &bytes, const char *codeset) {
    if (bytes.isEmpty()) return QString();
    ConverterPtr cnv = openConverter(codeset, false);
    // Every input byte yields at most two UTF-16 units (a surrogate pair).
    const int32_t capacity = int32_t(bytes.size()) * 2 + 2;
    QString out(capacity, Qt::Uninitialized);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucnv_toUChars(cnv.get(), reinterpret_cast<UChar *>(out.data()), capacity, bytes.constData(),
                                    int32_t(bytes.size()), &status);
    if (U_FAILURE(status)) return QString();
    out.truncate(n);
    return out;
}

QByteArray encodeChecked(const QString &s, const char *codeset) {
    if (s.isEmpty()) return QByteArray();
    ConverterPtr cnv = openConverter(codeset, true);
    const int32_t capacity = UCNV_GET_MAX_BYTES_FOR_STRING(s.size(), ucnv_getMaxCharSize(cnv.get()));
    QByteArray out(capacity, Qt::Uninitialized);
    // Character by character, so the error can name the first one that fails.
    const UChar *source = reinterpret_cast<const UChar *>(s.utf16());
    const UChar *sourceEnd = source + s.size();
    char *target = out.data();
    UErrorCode status = U_ZERO_ERROR;
    // flush=true ends the input here, so a trailing half of a character also counts as a failure.
    ucnv_fromUnicode(cnv.get(), &target, out.data() + capacity, &source, sourceEnd, nullptr, true, &status);
    if (U_FAILURE(status)) {
        // ICU has consumed the offending unit; step back over it (and its pair).
        qsizetype at = qsizetype(source - reinterpret_cast<const UChar *>(s.utf16())) - 1;
        if (at > 0 && s.at(at).isLowSurrogate() && s.at(at - 1).isHighSurrogate()) --at;
        if (at < 0) at = 0;
        throw kesta::ConvertError(QStringLiteral("The character %1 at position %2 cannot be held in the code page %3")
                                      .arg(characterText(s, at))
                                      .arg(at + 1)
                                      .arg(QString::fromLatin1(codeset)));
    }
    out.truncate(target - out.data());
    return out;
}

QString decodeChecked(const QByteArray &bytes, const char *codeset) {
    if (bytes.isEmpty()) return QString();
    ConverterPtr cnv = openConverter(codeset, true);
    const int32_t capacity = int32_t(bytes.size()) * 2 + 2;
    QString out(capacity, Qt::Uninitialized);
    const char *source = bytes.constData();
    UChar *target = reinterpret_cast<UChar *>(out.data());
    UErrorCode status = U_ZERO_ERROR;
    ucnv_toUnicode(cnv.get(), &target, target + capacity, &source, bytes.constData() + bytes.size(), nullptr, true,
                   &status);
    if (U_FAILURE(status)) {
        char bad[8];
        int8_t len = sizeof bad;
        UErrorCode s2 = U_ZERO_ERROR;
        ucnv_getInvalidChars(cnv.get(), bad, &len, &s2);
        // ICU has consumed the bad sequence, so subtracting its length points at where it starts.
        // Example: source at 6 after a 2-byte bad sequence gives 4, reported as position 5.
        const qsizetype at = qsizetype(source - bytes.constData()) - (U_SUCCESS(s2) ? len : 0);
        throw kesta::ConvertError(QStringLiteral("The bytes at position %1 are not text in the code page %2")
                                      .arg(qMax<qsizetype>(at, 0) + 1)
                                      .arg(QString::fromLatin1(codeset)));
    }
    out.truncate(target - reinterpret_cast<UChar *>(out.data()));
    return out;
}

// Each call reads the current code page, so a setAnsiCodeset between calls changes later results.
QByteArray toAnsi(const QString &s) { return encodeAs(s, ansiCodeset()); }

QString fromAnsi(const QByteArray &bytes) { return decodeAs(bytes, ansiCodeset()); }

QByteArray toAnsiChecked(const QString &s) { return encodeChecked(s, ansiCodeset()); }

QString fromAnsiChecked(const QByteArray &bytes) { return decodeChecked(bytes, ansiCodeset()); }

} // namespace text
