#include "platform/text/Pinyin.h"

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <QHash>
#include <QStringList>

#include <memory>
#include <mutex>

namespace text {

namespace {

// Creating a transliterator costs milliseconds, so it is made once; one lock
// keeps its use safe from any thread.
struct Transliteration {
    std::mutex lock;
    std::unique_ptr<icu::Transliterator> names;
    // Runs of Chinese characters already read: a batch of contacts repeats the
    // same names and name parts, and each reading costs tens of microseconds.
    QHash<QString, QString> runs;
    static constexpr qsizetype kMaxRuns = 20000;
    Transliteration() {
        UErrorCode status = U_ZERO_ERROR;
        names.reset(icu::Transliterator::createInstance(icu::UnicodeString(u"Han-Latin/Names; Latin-ASCII"),
                                                        UTRANS_FORWARD, status));
        if (U_FAILURE(status)) names.reset();
    }
};

Transliteration &transliteration() {
    static Transliteration t;
    return t;
}

bool isHan(char32_t cp) {
    UErrorCode status = U_ZERO_ERROR;
    return uscript_getScript(UChar32(cp), &status) == USCRIPT_HAN && U_SUCCESS(status);
}

QString transliterate(icu::Transliterator &t, const QString &s) {
    icu::UnicodeString u(reinterpret_cast<const UChar *>(s.utf16()), int32_t(s.size()));
    t.transliterate(u);
    return QString(reinterpret_cast<const QChar *>(u.getBuffer()), u.length());
}

// The initial of one transliterated syllable, or the character itself when the
// library has no reading for it.
QString initialOf(const QString &syllable, const QString &original) {
    if (!syllable.isEmpty()) {
        const QChar c = syllable.front();
        if (c.unicode() < 0x80 && c.isLetter()) return QString(c.toUpper());
    }
    return original;
}

} // namespace

QString pinyinInitials(const QString &s) {
    Transliteration &tr = transliteration();
    const std::lock_guard<std::mutex> guard(tr.lock);

    QString out;
    out.reserve(s.size());
    const QList<uint> cps = s.toUcs4();
    qsizetype i = 0;
    while (i < cps.size()) {
        if (!tr.names || !isHan(cps[i])) {
            out += QString::fromUcs4(reinterpret_cast<const char32_t *>(&cps[i]), 1);
            ++i;
            continue;
        }
        // A run of Chinese characters goes through in one piece so that a name's
        // first character gets its surname reading.
        qsizetype j = i;
        while (j < cps.size() && isHan(cps[j])) ++j;
        QStringList chars;
        for (qsizetype k = i; k < j; ++k) chars << QString::fromUcs4(reinterpret_cast<const char32_t *>(&cps[k]), 1);
        const QString run = chars.join(QString());
        auto known = tr.runs.constFind(run);
        if (known == tr.runs.cend()) {
            QString initials;
            const QStringList syllables = transliterate(*tr.names, run).split(u' ', Qt::SkipEmptyParts);
            if (syllables.size() == chars.size()) {
                for (qsizetype k = 0; k < chars.size(); ++k) initials += initialOf(syllables[k], chars[k]);
            } else {
                // The run did not come back one syllable per character: read each alone.
                for (const QString &c : chars) initials += initialOf(transliterate(*tr.names, c).trimmed(), c);
            }
            if (tr.runs.size() >= Transliteration::kMaxRuns) tr.runs.clear();
            known = tr.runs.insert(run, initials);
        }
        out += *known;
        i = j;
    }
    return out;
}

} // namespace text
