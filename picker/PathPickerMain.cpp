// Ambrel: one path dialog, at most one reply, then the end.
#include "picker/PickerWindow.h"
#include "platform/text/QtTranslation.h"

#include <QApplication>

#include <clocale>

int main(int argc, char **argv) {
    std::setlocale(LC_ALL, "");
    QApplication app(argc, argv);
    text::installQtChineseTranslation(app);
    ambrel::useOperatorLocale();
    QStringList arguments = QApplication::arguments();
    arguments.removeFirst();
    ambrel::TForm4 form(arguments);
    form.FormCreate();
    form.showMinimized();
    return QApplication::exec();
}
