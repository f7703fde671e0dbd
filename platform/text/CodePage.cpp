#include "platform/text/CodePage.h"

#include <unicode/ucnv.h>

#include <clocale>
#include <langinfo.h>
#include <locale.h>
#include <memory>
#include <string>

namespace text {

namespace {

struct ConverterCloser {
    void operator()(UConverter *c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

ConverterPtr openConverter(const char *codeset)
{
    UErrorCode status = U_ZERO_ERROR;
    ConverterPtr cnv(ucnv_open(codeset, &status));
    if (U_FAILURE(status) || !cnv) {
        status = U_ZERO_ERROR;
        cnv.reset(ucnv_open("UTF-8", &status));
    }
    // Windows replaces what a code page lacks by '?'; ICU's own choice for some
    // converters is the control character SUB, which would be invisible in a log.
    status = U_ZERO_ERROR;
    ucnv_setSubstChars(cnv.get(), "?", 1, &status);
    return cnv;
}

} // namespace

const char *ansiCodeset()
{
    // newlocale instead of setlocale(LC_ALL, ""): the same answer without
    // changing the process's locale behind the program's back.
    static const std::string name = [] {
        std::string result = "UTF-8";
        if (locale_t loc = newlocale(LC_ALL_MASK, "", locale_t(nullptr))) {
            if (const char *cs = nl_langinfo_l(CODESET, loc); cs && *cs) result = cs;
            freelocale(loc);
        }
        return result;
    }();
    return name.c_str();
}

QByteArray encodeAs(const QString &s, const char *codeset)
{
    if (s.isEmpty()) return QByteArray();
    ConverterPtr cnv = openConverter(codeset);
    const int32_t capacity = UCNV_GET_MAX_BYTES_FOR_STRING(s.size(), ucnv_getMaxCharSize(cnv.get()));
    QByteArray out(capacity, Qt::Uninitialized);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucnv_fromUChars(cnv.get(), out.data(), capacity,
                                      reinterpret_cast<const UChar *>(s.utf16()), int32_t(s.size()), &status);
    if (U_FAILURE(status)) return QByteArray();
    out.truncate(n);
    return out;
}

QString decodeAs(const QByteArray &bytes, const char *codeset)
{
    if (bytes.isEmpty()) return QString();
    ConverterPtr cnv = openConverter(codeset);
    // Every input byte yields at most two UTF-16 units (a surrogate pair).
    const int32_t capacity = int32_t(bytes.size()) * 2 + 2;
    QString out(capacity, Qt::Uninitialized);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucnv_toUChars(cnv.get(), reinterpret_cast<UChar *>(out.data()), capacity,
                                    bytes.constData(), int32_t(bytes.size()), &status);
    if (U_FAILURE(status)) return QString();
    out.truncate(n);
    return out;
}

QByteArray toAnsi(const QString &s) { return encodeAs(s, ansiCodeset()); }

QString fromAnsi(const QByteArray &bytes) { return decodeAs(bytes, ansiCodeset()); }

} // namespace text
