#pragma once
// What the console looks like apart from its windows' layouts: Qt's own texts in
// Chinese, the CJK font that ships with the program's packages, and message
// boxes wide enough for their captions.
#include <QString>

class QFont;

namespace norvex {

// The family of the font the set-up installs (fonts-wqy-microhei). Without it
// every Chinese caption renders as boxes and fallback fonts cut the columns.
inline const QString kShippedFontFamily = QStringLiteral("WenQuanYi Micro Hei");

// Loads Qt's Chinese translations (standard buttons 确定, 取消, 是, 否), makes
// the shipped font the application's and widens every message box to hold its
// caption. Safe to call more than once; returns false when the translations are
// not installed (the buttons then stay English).
bool installConsoleLook();

// The shipped font at a pixel size, for views whose columns are sized to it.
QFont shippedFont(int pixelSize);

} // namespace norvex
