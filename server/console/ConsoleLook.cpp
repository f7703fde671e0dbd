#include "server/console/ConsoleLook.h"

#include <QApplication>
#include <QFont>
#include <QLibraryInfo>
#include <QTranslator>

namespace norvex {

namespace {

bool loadTranslations() {
    // One translator for the life of the process: the application keeps only a pointer.
    static QTranslator *translator = [] {
        auto *t = new QTranslator(QCoreApplication::instance());
        if (!t->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
            delete t;
            return static_cast<QTranslator *>(nullptr);
        }
        QCoreApplication::installTranslator(t);
        return t;
    }();
    return translator != nullptr;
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
