#pragma once
// Widgets the batch tool windows share: the agents grid with its tick boxes,
// the read-only grid of rows (sheet preview, task list), the undialled-task list
// of ticked lines, and the progress panel.
#include "server/batch/Distribution.h"

#include <QAbstractTableModel>
#include <QFrame>
#include <QStringList>
#include <QTableView>
#include <QTableWidget>
#include <QVariantList>

class QLabel;
class QPushButton;

namespace db {
class Connection;
}

namespace norvex::batch {

inline const QString kAgentsStatement = QStringLiteral("select aname,lineid from main.tuser order by lineid");

// A where-clause part with its values for the '?' markers.
struct Condition {
    QString text;
    QVariantList values;
    bool isEmpty() const { return text.isEmpty(); }
};

// The data-aware agents grid: column 0 the indicator, 1 the tick box, 2 the
// account, 3 the line; with counts also 4 "分配数量" (typed) and 5 the tool's count.
// Data row r (from 1) shows agent record r.
class AgentsGrid : public QTableWidget {
    Q_OBJECT
public:
    enum Column { Indicator = 0, Tick = 1, Account = 2, Line = 3, Assigned = 4, Existing = 5 };
    // countHeading empty: the four-column grid without counts.
    explicit AgentsGrid(const QString &countHeading = QString(), QWidget *parent = nullptr);

    // Closes and opens the agents query on the connection and shows its records;
    // an agent listed before keeps its tick. Raises on a database error.
    void reopen(db::Connection &connection);
    void closeQuery() { open_ = false; }
    bool isOpen() const { return open_; }
    int recordCount() const { return rowCount(); }

    // Data rows count from 1. A row without a readable tick gives an empty optional.
    std::optional<bool> tick(int row) const;
    void setTick(int row, bool checked);
    void checkAll();
    void invert();

    QString text(int row, int column) const;
    void setText(int row, int column, const QString &text);

    // The rows as the distribution reads them, keyed by the given column.
    std::vector<AgentRowInput> distributionRows(int keyColumn) const;
    void applyAssignedCells(const std::vector<std::optional<QString>> &cells);

    // "(lineid=?) or (lineid=?)…" over the ticked rows' trimmed lines; empty when none.
    Condition tickedLineCondition() const;

    // For every agent record: runs `sql` with the trimmed key of `keyColumn` bound
    // to its one marker and writes the field "c" into column 5. Only while the
    // agents query is open and holds a record. Raises on a database error.
    void refreshCounts(db::Connection &connection, const QString &sql, int keyColumn);

private:
    bool withCounts_;
    bool open_ = false;
};

// Rows of text behind a read-only grid; cheap to fill with tens of thousands of rows.
class TextRowsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(rows_.size()); }
    int columnCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : columns_; }
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    void setContent(QStringList headings, QVector<QStringList> rows, int columns);
    // Keeps the shape, empties every text.
    void clearTexts();
    const QStringList &headings() const { return headings_; }
    QString cell(int row, int column) const; // data rows from 0
    int dataRows() const { return int(rows_.size()); }

private:
    QStringList headings_;
    QVector<QStringList> rows_;
    int columns_ = 0;
};

// The list of undialled tasks of some lines ("DBAdvGrid4"): id (not shown), name,
// number, the three data fields and the line, with the indicator column first.
class TaskGrid : public QTableView {
    Q_OBJECT
public:
    explicit TaskGrid(QWidget *parent = nullptr);
    // Closes and opens the task query for the condition. Raises on a database error.
    void load(db::Connection &connection, const Condition &condition);
    // Runs the last statement again.
    void reload(db::Connection &connection);
    void closeQuery();
    bool isOpen() const { return open_; }
    int recordCount() const { return int(ids_.size()); }
    // The task id of record p (from 1), as text.
    QString id(int record) const { return ids_.at(record - 1); }
    const QStringList &ids() const { return ids_; }
    TextRowsModel *rows() const { return model_; }
    // The statement of the last load, values bound to its markers.
    const QString &statement() const { return statement_; }

private:
    TextRowsModel *model_;
    QString statement_;
    QVariantList values_;
    QStringList ids_;
    bool open_ = false;
};

// A button of the batch windows: 72 pixels wide, never the default one.
QPushButton *batchButton(QWidget *owner, const char *name, const QString &caption);

// "AdvPanel6", the agents whose tasks a window lists: a caption over the
// four-column agents grid "DBAdvGrid2", with "全选", "反选" and "确定"
// ("Button3", "Button7", "Button8") beside it. What each window sets:
struct AgentPickLook {
    const char *captionName;
    QString caption;
    int height, accountWidth, lineWidth;
};
// Returns the panel; its controls go to the window's members given.
QFrame *makeAgentPickPanel(QWidget *parent, const AgentPickLook &look, QLabel *&caption, AgentsGrid *&grid,
                           QPushButton *&all, QPushButton *&invert, QPushButton *&confirm);

// "AdvPanel7": shown over a grid while a run (or a sheet read) goes on.
class ProgressPanel : public QFrame {
    Q_OBJECT
public:
    explicit ProgressPanel(QWidget *over);
    QLabel *Label2; // "正在处理请稍候"
    QLabel *Label3; // "p/T"
    void showOver();
    void setProgress(int row, int total);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void place();
    QWidget *over_;
};

} // namespace norvex::batch
