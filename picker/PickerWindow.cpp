#include "picker/PickerWindow.h"

#include "platform/os/CopyData.h"
#include "platform/text/LocaleText.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFont>
#include <QGuiApplication>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>

namespace ambrel {

namespace {

// Qt's own dialog names a folder "Folder" and a small file's size "bytes" in
// every language (its Chinese texts lack those words), and writes the dates
// of its detail view as the user's locale does, in English words under a bare
// C locale. These columns read as the rest of the dialog and the console do.
class DetailColumns : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;
    QVariant data(const QModelIndex &index, int role) const override {
        auto *files = qobject_cast<QFileSystemModel *>(sourceModel());
        if (role == Qt::DisplayRole && files && index.isValid()) {
            const QModelIndex source = mapToSource(index);
            switch (index.column()) {
            case kSizeColumn:
                if (files->isDir(source)) break;
                return sizeText(files->size(source));
            case kTypeColumn:
                if (files->isDir(source)) return QStringLiteral("文件夹");
                break;
            case kDateColumn:
                return dateText(files->lastModified(source));
            default:
                break;
            }
        }
        return QIdentityProxyModel::data(index, role);
    }

private:
    static constexpr int kSizeColumn = 1, kTypeColumn = 2, kDateColumn = 3;
    static QString sizeText(qint64 bytes) {
        if (bytes < 1024) return QStringLiteral("%1 字节").arg(bytes);
        return text::operatorLocale().formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat);
    }
};

} // namespace

QString dateText(const QDateTime &t) { return text::operatorLocale().toString(t, QLocale::ShortFormat); }

void useChineseDetailColumns(QFileDialog *dialog) {
    dialog->setProxyModel(new DetailColumns(dialog));
    // The date column holds a whole date and time in the Chinese form.
    if (auto *details = dialog->findChild<QTreeView *>(QStringLiteral("treeView"))) {
        const QString widest = dateText(QDateTime(QDate(2000, 12, 28), QTime(23, 58)));
        details->header()->resizeSection(
            3, details->fontMetrics().horizontalAdvance(widest) +
                   2 * details->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, details->header()) + 8);
    }
}

void useOperatorLocale() { QLocale::setDefault(text::operatorLocale()); }

QString trimArgument(const QString &s) {
    qsizetype first = 0, last = s.size();
    while (first < last && s.at(first).unicode() <= 0x20) ++first;
    while (last > first && s.at(last - 1).unicode() <= 0x20) --last;
    return s.mid(first, last - first);
}

QString backupFileName(const QDate &day) {
    return QStringLiteral("%1年%2月%3日.bak")
        .arg(day.year(), 4, 10, QLatin1Char('0'))
        .arg(day.month(), 2, 10, QLatin1Char('0'))
        .arg(day.day(), 2, 10, QLatin1Char('0'));
}

bool SendPath(const QString &path, const QString &caption) {
    // No time limit: the asking window's handler may run a whole backup or
    // import; the wait ends when it answers or its program goes away.
    return os::sendCopyData(caption, os::kPathReplyWParam, os::kPathReplyDwData, os::copyDataFromText(path), -1);
}

TForm4::TForm4(const QStringList &arguments, QWidget *parent) : QWidget(parent), arguments_(arguments) {
    setObjectName(QStringLiteral("Form4"));
    setWindowTitle(QStringLiteral("Send"));
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(11);
    setFont(font);
    resize(127, 51);
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect r(QPoint(0, 0), size());
        r.moveCenter(screen->availableGeometry().center());
        move(r.topLeft());
    }
    setWindowState(Qt::WindowMinimized);

    SaveDialog1 = fileDialog("SaveDialog1", QStringLiteral("数据库备份文件（*.bak）"), true);
    OpenDialog1 = fileDialog("OpenDialog1", QStringLiteral("数据库备份文件（*.bak）"), false);
    OpenDialog2 = fileDialog("OpenDialog2", QStringLiteral("EXECL文件（*.xls）"), false);
    SaveDialog2 = fileDialog("SaveDialog2", QStringLiteral("Execl文件（*.xls）"), true);
}

QFileDialog *TForm4::fileDialog(const char *name, const QString &description, bool save) {
    // No title of its own: the dialog keeps the toolkit's caption for its kind
    // ("打开", "另存为"), as the common dialogs did. An empty title would show
    // the program's name instead.
    auto *d = new QFileDialog(this);
    d->setObjectName(QString::fromLatin1(name));
    d->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    d->setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    // Qt's own dialog everywhere, so the behaviour does not depend on the desktop.
    // The filter shows only its description, as the common dialog did; the
    // pattern in brackets is what Qt reads.
    d->setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::HideNameFilterDetails);
    const QString pattern = description.section(u'（', 1).section(u'）', 0, 0);
    d->setNameFilter(description + QStringLiteral(" (") + pattern + QLatin1Char(')'));
    useChineseDetailColumns(d);
    return d;
}

QString TForm4::browseForFolder() {
    QFileDialog d(this);
    d.setObjectName(QStringLiteral("FolderBrowser"));
    d.setWindowTitle(QStringLiteral("请指定文件夹"));
    d.setFileMode(QFileDialog::Directory);
    d.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::ShowDirsOnly);
    useChineseDetailColumns(&d);
    // Folders of the file system only, and no button for new ones.
    if (auto *newFolder = d.findChild<QToolButton *>(QStringLiteral("newFolderButton"))) newFolder->hide();
    if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return {};
    return d.selectedFiles().constFirst();
}

void TForm4::clearScreen() {
    // The reply waits until the asking window has done its job (a whole backup
    // or import) and that window then shows its own message box: nothing of
    // the dialog may stay meanwhile. A completion popup left open would keep
    // the keyboard and mouse grabbed, and nobody could reach that box.
    while (QWidget *popup = QApplication::activePopupWidget()) {
        popup->close();
        if (popup->isVisible()) popup->hide();
    }
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible()) w->hide();
    if (QWidget *grabber = QWidget::mouseGrabber()) grabber->releaseMouse();
    if (QWidget *grabber = QWidget::keyboardGrabber()) grabber->releaseKeyboard();
    // Hand the unmapping and ungrabbing to the window system before blocking.
    QCoreApplication::processEvents();
}

void TForm4::FormCreate() {
    const QString verb = trimArgument(arguments_.value(0));
    const QString caption = trimArgument(arguments_.value(1));
    auto chosen = [this](QFileDialog *d) {
        const QString path = d->exec() == QDialog::Accepted && !d->selectedFiles().isEmpty()
                                 ? d->selectedFiles().constFirst()
                                 : QString();
        clearScreen();
        return path;
    };
    // Each verb tested on its own; at most one matches.
    if (verb == QLatin1String("getbackdir")) {
        SaveDialog1->selectFile(backupFileName(today()));
        const QString path = chosen(SaveDialog1);
        if (!path.isEmpty()) SendSavePath(path, caption);
    }
    if (verb == QLatin1String("openfile")) {
        const QString path = chosen(OpenDialog1);
        if (!path.isEmpty()) SendOpenPath(path, caption);
    }
    if (verb == QLatin1String("iopenfile")) {
        const QString path = chosen(OpenDialog2);
        if (!path.isEmpty()) SendOpenPath(path, caption);
    }
    if (verb == QLatin1String("getfiledir")) {
        const QString path = browseForFolder();
        clearScreen();
        if (!path.isEmpty()) SendFolderPath(path, caption);
    }
    if (verb == QLatin1String("savexls")) {
        const QString path = chosen(SaveDialog2);
        if (!path.isEmpty()) SendSavePath(path, caption);
    }
}

void TForm4::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // The window's whole life is its creation: once shown it closes, and with it
    // the program.
    QTimer::singleShot(0, this, &QWidget::close);
}

} // namespace ambrel
