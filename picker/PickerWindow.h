#pragma once
// Ambrel's only window: it asks for one path with the dialog its verb names and
// sends the path to the window whose caption it was given, then closes itself.
#include <QDate>
#include <QStringList>
#include <QWidget>

#include <functional>

class QFileDialog;

namespace ambrel {

// Leading and trailing blanks and control characters removed.
QString trimArgument(const QString &s);

// Today's proposal for a backup file: "yyyy年mm月dd日.bak".
QString backupFileName(const QDate &day);

// The one sender behind all three of the window's reply routines: the path, with
// its terminating zero, to the window titled `caption`; nothing when there is none.
// Waits until that window has handled it.
bool SendPath(const QString &path, const QString &caption);

// The dialog's size, type and date columns in Chinese, whatever the locale (a
// folder reads 文件夹, dates as dateText writes them).
void useChineseDetailColumns(QFileDialog *dialog);
// A file's date as the dialogs show it: the operator's short form.
QString dateText(const QDateTime &t);
// Makes the operator's locale the default one, which the descriptions of file
// types follow: Chinese under a bare C locale too.
void useOperatorLocale();

class TForm4 : public QWidget {
    Q_OBJECT
public:
    // arguments: the command line without the program's own name.
    explicit TForm4(const QStringList &arguments, QWidget *parent = nullptr);

    QFileDialog *SaveDialog1 = nullptr; // backup file
    QFileDialog *OpenDialog1 = nullptr; // backup to restore
    QFileDialog *OpenDialog2 = nullptr; // sheet to import
    QFileDialog *SaveDialog2 = nullptr; // sheet to export

    // Shows the verb's dialog and, on OK, sends the choice.
    void FormCreate();
    void SendSavePath(const QString &path, const QString &caption) { SendPath(path, caption); }
    void SendOpenPath(const QString &path, const QString &caption) { SendPath(path, caption); }
    void SendFolderPath(const QString &path, const QString &caption) { SendPath(path, caption); }

    // The date the backup proposal uses; tests fix it.
    std::function<QDate()> today = [] { return QDate::currentDate(); };

protected:
    void showEvent(QShowEvent *event) override;

private:
    QFileDialog *fileDialog(const char *name, const QString &filter, bool save);
    // Closes whatever the dialog left on the screen (popups, grabs) before the
    // reply blocks.
    void clearScreen();
    QString browseForFolder();

    QStringList arguments_;
};

} // namespace ambrel
