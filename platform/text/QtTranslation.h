#pragma once
// Qt's own texts (standard buttons, file dialogs) in Chinese, as the programs'
// own captions are.
class QCoreApplication;

namespace text {

// Installs Qt's Simplified Chinese translation on the application; false when
// the translation files are not installed (the texts stay English).
bool installQtChineseTranslation(QCoreApplication &app);

} // namespace text
