#pragma once
// The frame the batch tool windows share: a modal dialog with the console's
// connection and log, the progress panel over its centre grid, the action loop,
// and the guard that keeps a run from starting twice or outliving its window.
// DistributingDialog adds the agents panel and the distribution of rows.
#include "platform/os/CopyData.h"
#include "platform/spreadsheet/SheetProcess.h"
#include "server/batch/BatchWidgets.h"
#include "server/batch/BatchWriter.h"
#include "server/batch/Distribution.h"

#include <QDialog>

#include <functional>

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace db {
class Connection;
}

namespace norvex::batch {

// What the tools need of the console.
struct BatchEnvironment {
    db::Connection *connection = nullptr;          // the console's connection
    std::function<void(const QString &)> writeLog; // the daily log
    QString programDir;                            // with a trailing '/'
    int batchSize = 4000;                          // rows per commit of a run
    QString title;                                 // the program's title, its message boxes' caption
    // The program that reads sheets apart from the console (empty: the one
    // beside the running program), and the limits it runs under.
    QString sheetReader;
    spreadsheet::SheetReaderLimits sheetReaderLimits;
};

class BatchToolDialog;

// A plain message box with the program's title and an OK button, over a tool.
void showMessage(const QString &text, BatchToolDialog *tool);
// The error report of a handler that let an error through.
void showError(const QString &text, BatchToolDialog *tool);
// Yes/No question with the program's title; true on Yes.
bool askYesNo(const QString &text, BatchToolDialog *tool);

// Handed to a row step: runs its statements, remembers the last one composed
// and counts the rows done.
class RowContext {
public:
    explicit RowContext(BatchWriter &writer) : writer_(writer) {}
    // Writes; raises on failure. countDone: the row counts as done once it succeeded.
    void write(Statement statement, bool countDone = true);
    QSqlQuery read(Statement statement);
    QSqlQuery &readPrepared(Statement statement);
    // What the run writes into a DATETIME column for `t` (storedDateTime).
    QString dateTimeValue(const QDateTime &t) const { return storedDateTime(writer_.database(), t); }
    int done() const { return done_; }
    const Statement &last() const { return last_; }

private:
    BatchWriter &writer_;
    Statement last_;
    int done_ = 0;
};

class BatchToolDialog : public QDialog {
    Q_OBJECT
public:
    BatchToolDialog(const BatchEnvironment &environment, QWidget *parent = nullptr);
    ~BatchToolDialog() override;

    const BatchEnvironment &environment() const { return env_; }
    db::Connection &connection() const { return *env_.connection; }
    // True while an action loop or a sheet read goes on.
    bool running() const { return running_; }

    // The path picker's reply to this window (the copy-data message's text).
    virtual void HandleCopyData(const QString &path);

    // The progress panel over the centre grid (null until setCentre).
    ProgressPanel *AdvPanel7 = nullptr;

    // Where the path picker's replies arrive, addressed by the window's caption.
    os::CopyDataReceiver CopyData;

    // Starts the path picker with a verb and this window's caption; waits for nothing.
    void startPathPicker(const QString &verb);

    // What a message box shows of an error: its text for the operator, else
    // `fallback`; the error's detail goes to the log.
    QString reportedText(const std::exception &e, const QString &fallback);

    // Runs work on another thread with the progress panel up, the window alive,
    // and returns when it is done; its error is raised here.
    void runInBackground(const std::function<void()> &work);

protected:
    struct ActionSpec {
        int total = 0;         // T, taken when the loop starts
        ImportUserArray users; // a copy: the distribution may change meanwhile
        bool lookupAgents = true;
        QString logPrefix;
        bool logStatement = true; // the failing statement follows the message
        QString summaryPrefix, summarySuffix;
        std::function<void(int row)> beforeLookup; // optional, before the agent of the row
        std::function<void(int row, const QString &agent, RowContext &context)> rowStep;
    };
    // The frame of an action loop; returns the rows done. Shows the summary.
    int runAction(const ActionSpec &spec);

    // Runs a handler: refused while a run goes on (unless allowed), and an error
    // it lets through is shown in a message box.
    void handler(const std::function<void()> &fn, bool allowWhileRunning = false);
    // Connects a button to a handler.
    void onClick(QPushButton *button, const std::function<void()> &fn, bool allowWhileRunning = false);

    // Listens for the path picker's replies under the window's caption (set the
    // caption first); each reply runs HandleCopyData before the picker is answered.
    void listenForReplies();

    // Puts the progress panel over this widget.
    void setCentre(QWidget *centre);

    // At every showing and at closing (not for a hide while running).
    virtual void FormShow() {}
    virtual void FormClose() {}

    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void done(int result) override;

private:
    void closeIfAsked();
    BatchEnvironment env_;
    bool running_ = false;
    bool stopRequested_ = false;
    bool closeAfterRun_ = false;
};

// Texts and columns a distributing tool supplies.
struct DistributingTexts {
    QString caption;
    QString hint;          // two lines joined by "\r\n"
    QString countHeading;  // column 5
    QString rowsText;      // "读取数据数量：" (followed by T)
    QString actionCaption; // Button1
    int keyColumn = AgentsGrid::Line;
    QString countStatement; // one '?' for the trimmed key of keyColumn
    QSize clientSize{476, 640};
};

class DistributingDialog : public BatchToolDialog {
    Q_OBJECT
public:
    DistributingDialog(const BatchEnvironment &environment, const DistributingTexts &texts, QWidget *parent = nullptr);

    QLabel *Label1;    // hint, red
    QFrame *AdvPanel5; // the lower panel
    QLabel *Label4, *Label5;
    AgentsGrid *DBAdvGrid1;
    QCheckBox *CheckBox1;
    QPushButton *Button4, *Button5, *Button6, *Button1, *Button2;

    // This tool's distribution; it stays with the window between its showings.
    ImportUserArray ImportUsers;

    // Column 5 from the tool's count statement.
    void RefreshPendingCounts();

    void Button4Click();
    void Button5Click();
    void Button6Click();
    void Button2Click();
    virtual void Button1Click() = 0;

protected:
    // The rows between the hint and the centre grid.
    QVBoxLayout *topArea() const { return topArea_; }
    void setCentreWidget(QWidget *centre);
    void setRowsText(int count);

    // The rows the tool has now (T) and its guard: a message when there are none.
    virtual int rowsAvailable() const = 0;
    virtual QString rowsGuard() const = 0;
    // The tool's part of FormShow, after the label and before the agents query.
    virtual void resetTool() {}

    // The frame with the common closing steps: Button1 disabled, counts refreshed.
    int runDistributedAction(const ActionSpec &spec);

    void FormShow() override;
    void FormClose() override;

    const DistributingTexts texts_;

private:
    QVBoxLayout *topArea_;
    QVBoxLayout *centreArea_;
};

} // namespace norvex::batch
