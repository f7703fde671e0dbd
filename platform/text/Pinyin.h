#pragma once
// Pinyin initials: each Chinese character becomes the upper-case first letter of
// its syllable (surnames read as surnames: 曾 Z, 单 S at the start of a name);
// every other character is kept as it is.
#include <QString>

namespace text {

QString pinyinInitials(const QString &s);

} // namespace text
