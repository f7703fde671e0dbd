/*
 * Holds the out-of-line parts of the shared value model: GUID text, conversion between date-times
 * and a day count, stream byte access and assignment, array search, field-read error wrapping, and
 * the class and exception registries. A stream that refers to a file span loads it into data_ the
 * first time bytes() runs and then drops the span, so every later read, write and size works on
 * memory. Both registries are function-local statics guarded by the one mutex g_regMutex.
 */
#include "platform/remoting/Types.h"

#include "platform/remoting/FileBytes.h"
#include "platform/text/AsciiCase.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QTimeZone>

#include <cmath>
#include <mutex>

namespace remoting {

QString guidText(const QUuid &id) { return id.toString(QUuid::WithBraces).toUpper(); }

QUuid parseGuid(const QString &text) {
    static const QRegularExpression re(
        QStringLiteral("^\\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\}$"));
    if (!re.match(text).hasMatch())
        throw kesta::ConvertError(QStringLiteral("'%1' is not a valid GUID value").arg(text));
    return QUuid::fromString(text);
}

namespace {
const QDate kEpoch(1899, 12, 30);
constexpr qint64 kMsPerDay = 86400000;
} // namespace

// An invalid date-time gives 0.0, the epoch itself. Example: 1899-12-29 18:00 gives days -1 and
// frac 0.75, so the result is -1.75.
double toDayCount(const QDateTime &local) {
    if (!local.isValid()) return 0.0;
    const QDateTime l = local.toLocalTime();
    const qint64 days = kEpoch.daysTo(l.date());
    const double frac = l.time().msecsSinceStartOfDay() / double(kMsPerDay);
    // The day count's fraction is always the time of day, also before the epoch.
    return days >= 0 ? days + frac : days - frac;
}

QDateTime fromDayCount(double v) {
    // NaN, infinities and magnitudes above 3.0e6 days are refused before any arithmetic.
    if (!std::isfinite(v) || std::fabs(v) > 3.0e6)
        throw kesta::ConvertError(QStringLiteral("Invalid date-time value %1").arg(v));
    // The whole part is truncated toward zero and the fraction is taken unsigned, mirroring
    // toDayCount. Example: -1.75 gives days -1 and 64800000 ms, so 1899-12-29 18:00.
    const double whole = std::trunc(v);
    double frac = std::fabs(v - whole);
    qint64 ms = std::llround(frac * kMsPerDay);
    qint64 days = static_cast<qint64>(whole);
    // Rounding can reach a full day; it carries one day away from zero. Example: 2.9999999999
    // rounds to 86400000 ms, so ms becomes 0 and days 3.
    if (ms >= kMsPerDay) {
        ms -= kMsPerDay;
        days += v >= 0 ? 1 : -1;
    }
    return QDateTime(kEpoch.addDays(days), QTime::fromMSecsSinceStartOfDay(int(ms)));
}

void Persistent::Assign(const Persistent *source) {
    throw kesta::ConvertError(QStringLiteral("Cannot assign a %1 to a %2.")
                                  .arg(source ? source->className() : QStringLiteral("nil"), className()));
}

const QByteArray &TROBinaryMemoryStream::bytes() const {
    // bytes() is const but fills the mutable data_ and drops the span, so the file stretch is read
    // at most once.
    if (span_) {
        data_ = span_->read();
        span_.reset();
    }
    return data_;
}

qint64 TROBinaryMemoryStream::size() const { return span_ ? span_->size() : data_.size(); }

void TROBinaryMemoryStream::Assign(const Persistent *source) {
    // Only another stream is accepted: its bytes are copied, loading its span if needed, and this
    // one is rewound. Any other source reaches the generic refusal, which throws.
    if (auto *s = dynamic_cast<const TROBinaryMemoryStream *>(source)) {
        if (s == this) return;
        data_ = s->bytes();
        span_.reset();
        pos_ = 0;
        return;
    }
    Persistent::Assign(source);
}

void TROBinaryMemoryStream::write(const QByteArray &b) {
    // Loads any file span first so the write edits memory.
    bytes();
    if (pos_ == data_.size()) {
        data_.append(b);
    } else {
        // Overwrites from pos_, growing when the write runs past the end. Example: 4 bytes, pos_
        // 2, writing 3 resizes to 5 and leaves pos_ at 5.
        if (pos_ + b.size() > data_.size()) data_.resize(pos_ + b.size());
        std::copy(b.begin(), b.end(), data_.begin() + pos_);
    }
    pos_ += b.size();
}

QByteArray TROBinaryMemoryStream::read(qint64 n) {
    bytes();
    // n is clamped to what remains, so a negative n reads nothing. Example: size 10, pos_ 8,
    // read(5) gives 2 bytes.
    n = std::clamp<qint64>(n, 0, data_.size() - pos_);
    QByteArray r = data_.mid(pos_, n);
    pos_ += n;
    return r;
}

void TROBinaryMemoryStream::copyFrom(TROBinaryMemoryStream &source) {
    // Copying from itself keeps the bytes and only moves to the end.
    if (&source == this) {
        pos_ = bytes().size();
        return;
    }
    data_ = source.bytes();
    span_.reset();
    pos_ = data_.size();
    // source.bytes() has already loaded the source's span, so its data_ size is its full length.
    source.pos_ = source.data_.size();
}

void TROComplexType::Assign(const Persistent *source) {
    // Any wire type passes and nothing is copied here.
    if (dynamic_cast<const TROComplexType *>(source)) return;
    Persistent::Assign(source);
}

void TROArray::Assign(const Persistent *source) { TROComplexType::Assign(source); }

QString outOfBounds(int index) { return QStringLiteral("Array index out of bounds (%1).").arg(index); }

int TROArray::GetIndex(const QString &propertyName, const QVariant &value, int start, SearchOptions options) const {
    const int n = Count();
    // A linear scan from max(start, 0); elements that are null or lack the property are skipped.
    // Without soIgnoreCase the QVariant values must compare equal.
    for (int i = std::max(start, 0); i < n; ++i) {
        const TROComplexType *e = GetItemRef(i);
        if (!e) continue;
        const QVariant v = e->propertyValue(propertyName);
        if (!v.isValid()) continue;
        if (options & soIgnoreCase) {
            // Only the letters a to z fold; every other character must match exactly.
            if (text::sameTextAscii(v.toString(), value.toString())) return i;
        } else if (v == value) {
            return i;
        }
    }
    return -1;
}

TROComplexType *TROArray::Search(const QString &propertyName, const QVariant &value, int start,
                                 SearchOptions options) const {
    const int i = GetIndex(propertyName, value, start, options);
    return i < 0 ? nullptr : GetItemRef(i);
}

void rethrowFieldReadError(const QString &field) {
    // Must run inside a catch handler, since it rethrows the exception being handled. Only
    // kesta::Exception is wrapped; any other exception propagates unchanged.
    try {
        throw;
    } catch (const kesta::Exception &e) {
        throw ROException(QStringLiteral("Exception \"%1\" with message \"%2\" happens during reading field \"%3\".")
                              .arg(e.className(), e.message(), field));
    }
}

namespace {
template <class T, class Read>
void readThrough(const QString &name, T &field, Read &&read) {
    // The read works on a copy and the field is assigned only after success.
    T v = field;
    try {
        read(v);
    } catch (...) {
        rethrowFieldReadError(name);
    }
    field = std::move(v);
}
} // namespace

void readElement(Serializer &s, const QString &name, QString &field) {
    readThrough(name, field, [&](QString &v) { s.ReadUnicodeString(name, v, -1, -1); });
}

void readElement(Serializer &s, const QString &name, QByteArray &field) {
    readThrough(name, field, [&](QByteArray &v) { s.ReadAnsiString(name, v, -1, -1); });
}

void readElement(Serializer &s, const QString &name, std::unique_ptr<Binary> &field) {
    Binary *v = field.get();
    try {
        s.ReadBinary(name, v, -1);
    } catch (...) {
        rethrowFieldReadError(name);
    }
    // A different stream handed back replaces the field and destroys the old one; null empties the
    // field. An error leaves the field as it was.
    if (v != field.get()) field.reset(v);
}

namespace {
std::mutex g_regMutex;
QHash<QString, const TypeInfo *> &classes() {
    static QHash<QString, const TypeInfo *> h;
    return h;
}
QSet<QString> &exceptionClasses() {
    // The platform's own class is known to every client; others are registered by the client.
    static QSet<QString> s{QStringLiteral("EROException")};
    return s;
}
} // namespace

void RegisterROClass(const TypeInfo &t) {
    std::lock_guard l(g_regMutex);
    // Keyed in lower case so lookups ignore case; registering the same name again replaces the
    // earlier entry.
    classes().insert(t.name.toLower(), &t);
}

void UnregisterROClass(const TypeInfo &t) {
    std::lock_guard l(g_regMutex);
    auto it = classes().find(t.name.toLower());
    // Removes the entry only if it still points to this very TypeInfo, so unregistering a replaced
    // class keeps the newer one.
    if (it != classes().end() && it.value() == &t) classes().erase(it);
}

const TypeInfo *FindROClass(const QString &name) {
    std::lock_guard l(g_regMutex);
    return classes().value(name.toLower(), nullptr);
}

void RegisterExceptionClass(const QString &className) {
    std::lock_guard l(g_regMutex);
    // Exception class names, unlike wire classes, match with case.
    exceptionClasses().insert(className);
}

bool IsExceptionClassRegistered(const QString &className) {
    std::lock_guard l(g_regMutex);
    return exceptionClasses().contains(className);
}

} // namespace remoting
