/*
 * Implements the value scramblers, process termination by executable name, pinyin initials and the
 * profile lookup. Scrambling turns each character's low byte, exclusive-or'd with an eight-entry
 * table, into two hex digits. UnscrambleConfigValue reverses table B for characters up to 0xFF.
 * killByName walks a process snapshot and terminates the matching processes of the same user.
 * GetPinyinInitials converts through the locale encoding and trims to the library's buffer size.
 */
#include "server/host/ServerUtilities.h"

#include "norvex_settings.h"
#include "platform/Exception.h"
#include "platform/os/Processes.h"
#include "platform/os/ProfileDir.h"
#include "platform/text/AsciiCase.h"
#include "platform/text/CodePage.h"
#include "platform/text/Pinyin.h"

#include <array>
#include <cstdint>

#include <unistd.h>

namespace norvex {

namespace {

constexpr qsizetype kPinyinResultMax = 255; // the library's 256-byte buffer, less its zero

QString scramble(const QString &s, const std::array<std::uint8_t, 8> &table) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    QString out;
    out.reserve(s.size() * 2);
    for (qsizetype i = 0; i < s.size(); ++i) {
        // Only the low 8 bits take part, so a character above 0xFF does not come back unchanged.
        // The table index is the position modulo 8, so position 9 uses entry 1.
        const unsigned v = (s[i].unicode() & 0xFFu) ^ table[size_t(i % 8)];
        out += QLatin1Char(kHex[v >> 4]);
        out += QLatin1Char(kHex[v & 0xF]);
    }
    return out;
}

int hexDigit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') return u - u'0';
    if (u >= u'A' && u <= u'F') return u - u'A' + 10;
    if (u >= u'a' && u <= u'f') return u - u'a' + 10;
    return -1;
}

QString fileNamePart(const QString &path) { return path.mid(path.lastIndexOf(u'/') + 1); }

} // namespace

QString ScramblePassword(const QString &s) { return scramble(s, settings::kScrambleTableA); }

QString ScrambleConfigValue(const QString &s) { return scramble(s, settings::kScrambleTableB); }

QString UnscrambleConfigValue(const QString &s) {
    const qsizetype n = s.size() / 2;
    QString out;
    out.reserve(n);
    for (qsizetype k = 0; k < n; ++k) {
        // Pairs are read from the start. For "4A7", n is 1 and the trailing '7' is never looked
        // at.
        const int hi = hexDigit(s[2 * k]), lo = hexDigit(s[2 * k + 1]);
        if (hi < 0 || lo < 0)
            throw kesta::ConvertError(QStringLiteral("'%1' is not a valid integer value").arg(s.mid(2 * k, 2)))
                .forOperator(QStringLiteral("配置文件中保存的数据库用户或密码已损坏，无法读出"));
        out += QChar(char16_t((hi << 4 | lo) ^ settings::kScrambleTableB[size_t(k % 8)]));
    }
    return out;
}

namespace {
bool killByName(const QString &name, bool ownExecutableOnly) {
    const uid_t me = ::getuid();
    const pid_t parent = ::getppid();
    bool result = false;
    for (const os::ProcessEntry &p : os::processSnapshot()) {
        // The file-name part or the whole path may match, so a process at "/opt/app/x" matches
        // both "x" and "/opt/app/x".
        if (!text::sameTextAscii(fileNamePart(p.exePath), name) && !text::sameTextAscii(p.exePath, name)) continue;
        // Never another user's process, nor the one that started us.
        if (p.uid != me || p.pid == parent) continue;
        if (ownExecutableOnly && !os::runsOwnExecutable(p.pid)) continue;
        // When this is our own process the walk, and the program, end here.
        result = os::terminateProcess(p.pid);
    }
    return result;
}
} // namespace

bool KillProcessByName(const QString &name) { return killByName(name, false); }

bool KillOwnProcessesByName(const QString &name) { return killByName(name, true); }

QByteArray GetPinyinInitials(const QByteArray &ansi) {
    // Bytes after the first zero are dropped, as a C string would end there.
    const qsizetype zero = ansi.indexOf('\0');
    const QString initials = text::pinyinInitials(text::fromAnsi(zero < 0 ? ansi : ansi.left(zero)));
    QByteArray out = text::toAnsi(initials);
    if (out.size() <= kPinyinResultMax) return out;
    // Too long for the result buffer: keep whole characters while they fit.
    out.clear();
    // Rebuilds the result one code point at a time. A character that takes two bytes in the locale
    // encoding is either kept whole or left out, never split.
    const QList<uint> cps = initials.toUcs4();
    for (const uint cp : cps) {
        const char32_t c = cp;
        const QByteArray one = text::toAnsi(QString::fromUcs4(&c, 1));
        if (out.size() + one.size() > kPinyinResultMax) break;
        out += one;
    }
    return out;
}

QString GetUserProfileDir() { return os::userProfileDir(); }

} // namespace norvex
