#include "server/console/ConsoleLook.h"

#include "platform/text/QtTranslation.h"

#include <QApplication>
#include <QFont>

namespace norvex {

namespace {

bool loadTranslations() {
    // One translator for the life of the process: the application keeps only a pointer.
    static const bool loaded = text::installQtChineseTranslation(*QCoreApplication::instance());
    return loaded;
}

} // namespace

bool installConsoleLook() {
    QFont font = QApplication::font();
    font.setFamilies({kShippedFontFamily});
    QApplication::setFont(font);
    return loadTranslations();
}

QFont shippedFont(int pixelSize) {
    QFont font(kShippedFontFamily);
    font.setPixelSize(pixelSize);
    return font;
}

} // namespace norvex
