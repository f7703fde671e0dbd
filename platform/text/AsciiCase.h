#pragma once
// Comparisons that ignore the case of the letters A-Z only, as the agents'
// identifiers, executable names, endpoint paths and HTTP header names are
// compared: every other character, accented and Chinese letters included,
// must match exactly. For text (UTF-16) and for bytes (UTF-8, ASCII).
#include <QStringView>

#include <algorithm>
#include <string_view>

namespace text {

constexpr char16_t foldAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; }
constexpr char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

inline bool sameTextAscii(QStringView a, QStringView b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](QChar x, QChar y) {
               return foldAscii(x.unicode()) == foldAscii(y.unicode());
           });
}

inline bool sameTextAscii(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return foldAscii(x) == foldAscii(y); });
}

// Orders as sameTextAscii compares (for maps keyed by header names).
inline bool lessAscii(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(foldAscii(x)) < static_cast<unsigned char>(foldAscii(y));
    });
}

// Where needle first stands in hay, case aside; npos when nowhere.
inline std::size_t findAscii(std::string_view hay, std::string_view needle) {
    const auto at = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                                [](char x, char y) { return foldAscii(x) == foldAscii(y); });
    return at == hay.end() && !needle.empty() ? std::string_view::npos : std::size_t(at - hay.begin());
}

} // namespace text
