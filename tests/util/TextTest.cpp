#include "platform/text/CodePage.h"
#include "platform/text/LocaleText.h"
#include "platform/text/Pinyin.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(CodePage, ConvertsWithReplacementNeverFailing)
{
    EXPECT_EQ(text::encodeAs(QStringLiteral("张三a"), "GBK"), QByteArray("\xD5\xC5\xC8\xFD" "a"));
    EXPECT_EQ(text::decodeAs(QByteArray("\xD5\xC5\xC8\xFD" "a"), "GBK"), QStringLiteral("张三a"));
    // What the code page lacks becomes '?', as with the Windows conversion.
    EXPECT_EQ(text::encodeAs(QStringLiteral("aé中"), "ISO-8859-1"), QByteArray("a\xE9?"));
    EXPECT_EQ(text::decodeAs(QByteArray("a\xFF" "b"), "UTF-8"), QStringLiteral("a\uFFFDb"));
    EXPECT_TRUE(text::encodeAs(QString(), "GBK").isEmpty());

    // The locale's encoding (C.UTF-8 in the test run) is what toAnsi uses.
    EXPECT_STREQ(text::ansiCodeset(), "UTF-8");
    EXPECT_EQ(text::toAnsi(QStringLiteral("登录")), QStringLiteral("登录").toUtf8());
    EXPECT_EQ(text::fromAnsi(QStringLiteral("登录").toUtf8()), QStringLiteral("登录"));
}

TEST(LocaleText, DateAndLongTimeWithoutZone)
{
    const QDateTime at(QDate(2017, 4, 8), QTime(9, 5, 7));
    struct Case { const char *locale, *expected; };
    const Case cases[] = {
        {"zh_CN", "2017/4/8 09:05:07"},     // zone in front: "t HH:mm:ss"
        {"en_US", "4/8/17 9:05:07 AM"},     // zone behind: "h:mm:ss AP t"
        {"de_DE", "08.04.17 09:05:07"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(text::dateTimeText(at, QLocale(QString::fromUtf8(c.locale))), QString::fromUtf8(c.expected))
            << c.locale;

    EXPECT_EQ(text::withoutTimeZone(QStringLiteral("'at' HH:mm tttt")), QStringLiteral("'at' HH:mm"));
    EXPECT_EQ(text::withoutTimeZone(QStringLiteral("HH'h't mm")), QStringLiteral("HH'h'mm"));
    EXPECT_EQ(text::withoutTimeZone(QStringLiteral("h 'o''t' t")), QStringLiteral("h 'o''t'"));
}

TEST(Pinyin, InitialsOfChineseOthersKept)
{
    struct Case { const char *in, *out; };
    const Case cases[] = {
        {"张三abc", "ZSabc"},
        {"单田芳", "STF"},          // surname reading at the start of a name
        {"曾小单", "ZXD"},
        {"中国人民银行", "ZGRMYX"},
        {"阿姨", "AY"},             // toned first letter comes out plain
        {"李 四，12", "L S，12"},   // blanks, full-width punctuation and digits stay
        {"Été", "Été"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(text::pinyinInitials(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

} // namespace
