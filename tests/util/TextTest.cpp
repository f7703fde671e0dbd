/*
 * Tests for the text helpers: ASCII-only case folding and search, code page conversion that either
 * replaces or refuses what it cannot convert, locale date-time text without a zone, and pinyin
 * initials. Most tests are tables whose rows run through the function, with the input streamed
 * into the failure message. CodesetGuard resets the process-wide code page after a test that sets
 * it. errorOf turns a kesta::Exception into "Class: message" text, so tests compare the error
 * text.
 */
#include "platform/text/AsciiCase.h"
#include "platform/text/CodePage.h"
#include "platform/text/LocaleText.h"
#include "platform/text/Pinyin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform/Exception.h"

namespace {

TEST(AsciiCase, OnlyTheLettersAToZFold) {
    const struct {
        const char *a, *b;
        bool same;
    } cases[] = {
        {"Content-Length", "content-LENGTH", true},
        {"Bin", "bin", true},
        {"Bin", "Bin/", false},
        {"@[`{", "`{@[", false},      // the characters beside A-Z and a-z do not fold
        {"é", "É", false},            // accented letters match exactly
        {"\xE2\x84\xAA", "k", false}, // the Kelvin sign is no k
        {"", "", true},
    };
    for (const auto &c : cases) {
        // Each row goes through both the string_view and the QString overloads, so the two must
        // agree on every case.
        EXPECT_EQ(text::sameTextAscii(std::string_view(c.a), std::string_view(c.b)), c.same) << c.a << " " << c.b;
        EXPECT_EQ(text::sameTextAscii(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.same) << c.a << " " << c.b;
        // Ordered as compared: neither comes first exactly when they are the same.
        EXPECT_EQ(!text::lessAscii(c.a, c.b) && !text::lessAscii(c.b, c.a), c.same) << c.a << " " << c.b;
    }
    // Traced: in "gzip, Chunked" the 'C' is at index 6 (g0 z1 i2 p3 ,4 space5), and it matches 'c'
    // by folding.
    EXPECT_EQ(text::findAscii("gzip, Chunked", "chunked"), 6u);
    EXPECT_EQ(text::findAscii("gzip", "chunked"), std::string_view::npos);
    // The needle starts with CRLF, so non-letters must match exactly while the letters fold: '\r'
    // sits at index 12 after the 12 characters of "HTTP/1.1 200".
    EXPECT_EQ(text::findAscii("HTTP/1.1 200\r\nContent-LENGTH: 5", "\r\ncontent-length:"), 12u);
}

TEST(CodePage, ConvertsWithReplacementNeverFailing) {
    EXPECT_EQ(text::encodeAs(QStringLiteral("张三a"), "GBK"), QByteArray("\xD5\xC5\xC8\xFD"
                                                                         "a"));
    EXPECT_EQ(text::decodeAs(QByteArray("\xD5\xC5\xC8\xFD"
                                        "a"),
                             "GBK"),
              QStringLiteral("张三a"));
    // What the code page lacks becomes '?', as with the Windows conversion.
    EXPECT_EQ(text::encodeAs(QStringLiteral("aé中"), "ISO-8859-1"), QByteArray("a\xE9?"));
    // An invalid UTF-8 byte decodes to U+FFFD, and the letters around it are kept.
    EXPECT_EQ(text::decodeAs(QByteArray("a\xFF"
                                        "b"),
                             "UTF-8"),
              QStringLiteral("a\uFFFDb"));
    // Empty input gives empty output rather than an error.
    EXPECT_TRUE(text::encodeAs(QString(), "GBK").isEmpty());

    // The locale's encoding (C.UTF-8 in the test run) is what toAnsi uses.
    EXPECT_STREQ(text::ansiCodeset(), "UTF-8");
    EXPECT_EQ(text::toAnsi(QStringLiteral("登录")), QStringLiteral("登录").toUtf8());
    EXPECT_EQ(text::fromAnsi(QStringLiteral("登录").toUtf8()), QStringLiteral("登录"));
}

TEST(LocaleText, DateAndLongTimeWithoutZone) {
    // The single-digit month, day, hour and minute show each locale's padding: zh_CN writes
    // "09:05:07", en_US writes "9:05:07", and de_DE writes "08.04.17".
    const QDateTime at(QDate(2017, 4, 8), QTime(9, 5, 7));
    struct Case {
        const char *locale, *expected;
    };
    const Case cases[] = {
        {"zh_CN", "2017/4/8 09:05:07"}, // zone in front: "t HH:mm:ss"
        {"en_US", "4/8/17 9:05:07 AM"}, // zone behind: "h:mm:ss AP t"
        {"de_DE", "08.04.17 09:05:07"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(text::dateTimeText(at, QLocale(QString::fromUtf8(c.locale))), QString::fromUtf8(c.expected))
            << c.locale;

    // A bare C or POSIX locale writes English words ("8 Apr 2017"): the
    // operator reads the Chinese dates of every other screen instead.
    const Case users[] = {
        {"C", "2017/4/8 09:05:07"},
        {"POSIX", "2017/4/8 09:05:07"},
        {"en_US", "4/8/17 9:05:07 AM"},
        {"de_DE", "08.04.17 09:05:07"},
    };
    for (const Case &c : users)
        EXPECT_EQ(text::dateTimeText(at, text::operatorLocale(QLocale(QString::fromUtf8(c.locale)))),
                  QString::fromUtf8(c.expected))
            << c.locale;

    // The zone letters go together with the space before them.
    EXPECT_EQ(text::withoutTimeZone(QStringLiteral("'at' HH:mm tttt")), QStringLiteral("'at' HH:mm"));
    // Here the zone letter comes first, so the space after it is the one dropped.
    EXPECT_EQ(text::withoutTimeZone(QStringLiteral("HH'h't mm")), QStringLiteral("HH'h'mm"));
    // A t inside a quoted literal is text, not a zone letter, and the doubled quote inside the
    // literal does not end it.
    EXPECT_EQ(text::withoutTimeZone(QStringLiteral("h 'o''t' t")), QStringLiteral("h 'o''t'"));
}

TEST(Pinyin, InitialsOfChineseOthersKept) {
    struct Case {
        const char *in, *out;
    };
    // The same character reads differently by position: 单 gives S at the start of a name but D
    // later on.
    const Case cases[] = {
        {"张三abc", "ZSabc"},     {"单田芳", "STF"}, // surname reading at the start of a name
        {"曾小单", "ZXD"},        {"中国人民银行", "ZGRMYX"},
        {"阿姨", "AY"},           // toned first letter comes out plain
        {"李 四，12", "L S，12"}, // blanks, full-width punctuation and digits stay
        {"Été", "Été"},           {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(text::pinyinInitials(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

} // namespace

namespace {

// Restores the code page chosen from the locale when a test changed it.
struct CodesetGuard {
    // An empty setting returns to the code page chosen from the locale, as the last steps of
    // SiteSettingChoosesGbk confirm.
    ~CodesetGuard() { text::setAnsiCodeset(QString()); }
};

// Returns empty when f returns normally; any exception that is not a kesta::Exception propagates
// and fails the test.
QString errorOf(const std::function<void()> &f) {
    try {
        f();
    } catch (const kesta::Exception &e) {
        return e.className() + QStringLiteral(": ") + e.message();
    }
    return QString();
}

TEST(CodePage, WithoutALocaleThatHoldsChineseTheCodePageIsUtf8) {
    const struct {
        const char *locale, *expected;
    } cases[] = {
        {"ANSI_X3.4-1968", "UTF-8"}, // no locale at all: C / POSIX
        {"ISO-8859-1", "UTF-8"},     {"UTF-8", "UTF-8"},           {"utf8", "UTF-8"}, {"GBK", "GBK"},
        {"GB18030", "GB18030"},      {"no-such-codeset", "UTF-8"},
    };
    // Only GBK and GB18030 are kept; every other codeset, an unknown one or the "utf8" spelling
    // included, maps to "UTF-8".
    for (const auto &c : cases) EXPECT_STREQ(text::codesetForLocale(c.locale), c.expected) << c.locale;
}

TEST(CodePage, SiteSettingChoosesGbkAndRefusesWhatCannotHoldChinese) {
    CodesetGuard guard;
    // The lower-case name is accepted and reported back as "GBK".
    text::setAnsiCodeset(QStringLiteral("gbk"));
    EXPECT_STREQ(text::ansiCodeset(), "GBK");
    EXPECT_EQ(text::toAnsiChecked(QStringLiteral("张三")), QByteArray("\xD5\xC5\xC8\xFD"));

    EXPECT_EQ(errorOf([] { text::setAnsiCodeset(QStringLiteral("ISO-8859-1")); }),
              QStringLiteral("EConvertError: The code page \"ISO-8859-1\" cannot hold Chinese text; use UTF-8 or GBK"));
    EXPECT_EQ(errorOf([] { text::setAnsiCodeset(QStringLiteral("Klingon-8")); }),
              QStringLiteral("EConvertError: Unknown code page \"Klingon-8\""));
    // Both refusals above leave the earlier GBK choice in place.
    EXPECT_STREQ(text::ansiCodeset(), "GBK"); // a refused setting changes nothing

    text::setAnsiCodeset(QString());
    EXPECT_STREQ(text::ansiCodeset(), "UTF-8");
}

// Positions are 1-based: "ab" puts the emoji at 3, and in "ok\xC3(" the broken sequence starts at
// byte 3.
TEST(CodePage, CheckedConversionsRefuseInsteadOfReplacing) {
    const QString emoji = QStringLiteral("ab\U0001F600");
    const struct {
        std::function<void()> convert;
        const char *error; // empty: converts
    } cases[] = {
        {[&] { text::encodeChecked(emoji, "GBK"); },
         "EConvertError: The character U+1F600 at position 3 cannot be held in the code page GBK"},
        {[] { text::encodeChecked(QStringLiteral("中é"), "ISO-8859-1"); },
         "EConvertError: The character U+4E2D at position 1 cannot be held in the code page ISO-8859-1"},
        {[] { text::decodeChecked(QByteArray("ok\xC3("), "UTF-8"); },
         "EConvertError: The bytes at position 3 are not text in the code page UTF-8"},
        {[] { text::decodeChecked(QByteArray("\xD5\xC5\x81\x20"), "GBK"); },
         "EConvertError: The bytes at position 3 are not text in the code page GBK"},
        {[&] { EXPECT_EQ(text::decodeChecked(text::encodeChecked(emoji, "UTF-8"), "UTF-8"), emoji); }, ""},
        {[] { EXPECT_EQ(text::encodeChecked(QString(QLatin1Char('a')) + QChar(0xD800), "UTF-8"), QByteArray()); },
         "EConvertError: The character U+D800 at position 2 cannot be held in the code page UTF-8"},
    };
    // An empty error in a row means the conversion must not throw; the round-trip row then checks
    // its own result inside the lambda.
    for (const auto &c : cases) EXPECT_EQ(errorOf(c.convert), QString::fromUtf8(c.error)) << c.error;
}

} // namespace
