#include "server/console/ConsoleLook.h"

#include "platform/text/QtTranslation.h"

#include <QApplication>
#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

namespace norvex {

namespace {

bool loadTranslations() {
    // One translator for the life of the process: the application keeps only a pointer.
    static const bool loaded = text::installQtChineseTranslation(*QCoreApplication::instance());
    return loaded;
}

// A message box sizes itself for its text, and the window manager elides a
// caption its title bar cannot hold: every box of the program is made wide
// enough for its caption, set in bold as title bars set it, beside the bar's
// icon and buttons.
class CaptionRoom : public QObject {
public:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Show) {
            if (auto *box = qobject_cast<QMessageBox *>(watched)) makeRoom(*box);
        }
        return false;
    }

private:
    static void makeRoom(QMessageBox &box) {
        auto *grid = qobject_cast<QGridLayout *>(box.layout());
        if (!grid || box.property("captionRoom").toBool()) return;
        box.setProperty("captionRoom", true);
        QFont bold = box.font();
        bold.setBold(true);
        const QFontMetrics fm(bold);
        const int width = fm.horizontalAdvance(box.windowTitle()) + 6 * fm.height();
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                      grid->columnCount());
    }
};

} // namespace

bool installConsoleLook() {
    QFont font = QApplication::font();
    font.setFamilies({kShippedFontFamily});
    QApplication::setFont(font);
    static CaptionRoom captionRoom;
    static const bool filtering = [] {
        QCoreApplication::instance()->installEventFilter(&captionRoom);
        return true;
    }();
    Q_UNUSED(filtering);
    return loadTranslations();
}

QFont shippedFont(int pixelSize) {
    QFont font(kShippedFontFamily);
    font.setPixelSize(pixelSize);
    return font;
}

} // namespace norvex
