/*
 * Builds the widgets the batch windows share and fills them from the database. AgentsGrid shows
 * one table row per record of the agents statement, and its callers address these rows from 1. Its
 * tick boxes feed tickedLineCondition, whose Condition TaskGrid::load turns into the task query.
 * distributionRows and applyAssignedCells carry the typed counts to the distribution and back.
 * TaskGrid keeps the task ids apart from the shown text, index for index with the rows of its
 * TextRowsModel. ProgressPanel sits centred over another widget and follows it when that widget
 * moves or resizes.
 */
#include "server/batch/BatchWidgets.h"

#include "platform/db/Connection.h"
#include "platform/db/Query.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSqlRecord>
#include <QVBoxLayout>

#include <utility>

namespace norvex::batch {

namespace {

// Leaves out ItemIsEditable, so the grid's AllEditTriggers can only edit cells made without this
// helper, such as the typed Assigned cells.
QTableWidgetItem *readOnlyItem(const QString &text = QString()) {
    auto *item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return item;
}

// The NUL separator keeps ("ab", "c") and ("a", "bc") apart, which plain concatenation would
// merge.
QString agentIdentity(const QString &account, const QString &line) { return account + QChar(0) + line; }

} // namespace

QPushButton *batchButton(QWidget *owner, const char *name, const QString &caption) {
    auto *b = new QPushButton(caption, owner);
    b->setObjectName(QString::fromLatin1(name));
    b->setFixedWidth(72);
    // With autoDefault off, pressing Enter in the dialog does not click this button.
    b->setAutoDefault(false);
    return b;
}

// The grid is built with an empty count heading, so it always has the four columns without counts.
// The window's widths for account and line replace the defaults.
QFrame *makeAgentPickPanel(QWidget *parent, const AgentPickLook &look, QLabel *&caption, AgentsGrid *&grid,
                           QPushButton *&all, QPushButton *&invert, QPushButton *&confirm) {
    auto *frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("AdvPanel6"));
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFixedHeight(look.height);
    auto *panel = new QVBoxLayout(frame);
    panel->setContentsMargins(6, 4, 6, 4);
    panel->setSpacing(4);
    caption = new QLabel(look.caption, frame);
    caption->setObjectName(QString::fromLatin1(look.captionName));
    panel->addWidget(caption);
    auto *body = new QHBoxLayout;
    grid = new AgentsGrid(QString(), frame);
    grid->setObjectName(QStringLiteral("DBAdvGrid2"));
    grid->setColumnWidth(AgentsGrid::Account, look.accountWidth);
    grid->setColumnWidth(AgentsGrid::Line, look.lineWidth);
    body->addWidget(grid, 1);
    auto *buttons = new QVBoxLayout;
    all = batchButton(frame, "Button3", QStringLiteral("全选"));
    invert = batchButton(frame, "Button7", QStringLiteral("反选"));
    confirm = batchButton(frame, "Button8", QStringLiteral("确定"));
    for (QPushButton *b : {all, invert, confirm}) buttons->addWidget(b);
    buttons->addStretch(1);
    body->addLayout(buttons);
    panel->addLayout(body, 1);
    return frame;
}

AgentsGrid::AgentsGrid(const QString &countHeading, QWidget *parent)
    : QTableWidget(parent), withCounts_(!countHeading.isEmpty()) {
    QStringList headings{QString(), QStringLiteral("选择"), QStringLiteral("坐席帐号"), QStringLiteral("坐席号码")};
    if (withCounts_) headings << QStringLiteral("分配数量") << countHeading;
    setColumnCount(int(headings.size()));
    setHorizontalHeaderLabels(headings);
    verticalHeader()->hide();
    verticalHeader()->setDefaultSectionSize(20);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setMinimumSectionSize(10);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::AllEditTriggers);
    setWordWrap(false);
    const int widths[] = {20, 40, 87, 78, 61, 72};
    // widths has six entries, one for each column of the widest grid, so both the four- and
    // six-column grids stay within the array.
    for (int c = 0; c < columnCount(); ++c) setColumnWidth(c, widths[c]);
}

void AgentsGrid::reopen(db::Connection &connection) {
    QHash<QString, bool> ticks;
    // Ticks are read before the rows are cleared, keyed by account and line. If two rows share a
    // key, the later row's tick wins.
    for (int r = 1; r <= rowCount(); ++r) {
        if (auto t = tick(r)) ticks.insert(agentIdentity(text(r, Account), text(r, Line)), *t);
    }
    // open_ goes false before the query runs. If db::exec raises, the grid stays closed with its
    // old rows.
    open_ = false;
    QSqlQuery q = db::exec(connection, kAgentsStatement);
    QVector<QPair<QString, QString>> agents;
    while (q.next()) agents.append({q.value(0).toString(), q.value(1).toString()});
    setRowCount(0);
    setRowCount(int(agents.size()));
    for (int i = 0; i < agents.size(); ++i) {
        auto *indicator = readOnlyItem();
        indicator->setBackground(palette().button());
        setItem(i, Indicator, indicator);
        auto *box = new QTableWidgetItem;
        box->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
        // An agent missing from the old rows looks up as false and starts unticked.
        box->setCheckState(ticks.value(agentIdentity(agents[i].first, agents[i].second)) ? Qt::Checked : Qt::Unchecked);
        setItem(i, Tick, box);
        setItem(i, Account, readOnlyItem(agents[i].first));
        setItem(i, Line, readOnlyItem(agents[i].second));
        if (withCounts_) {
            // This item gets default flags and stays editable, unlike the read-only cells around
            // it.
            setItem(i, Assigned, new QTableWidgetItem);
            setItem(i, Existing, readOnlyItem());
        }
    }
    open_ = true;
}

std::optional<bool> AgentsGrid::tick(int row) const {
    // Row r from 1 maps to table row r - 1. An out-of-range row or a missing cell gives a null
    // item and so an empty optional.
    const QTableWidgetItem *box = item(row - 1, Tick);
    if (!box || !(box->flags() & Qt::ItemIsUserCheckable)) return std::nullopt;
    return box->checkState() == Qt::Checked;
}

void AgentsGrid::setTick(int row, bool checked) {
    if (QTableWidgetItem *box = item(row - 1, Tick)) box->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

void AgentsGrid::checkAll() {
    for (int r = 1; r <= rowCount(); ++r) setTick(r, true);
}

void AgentsGrid::invert() {
    for (int r = 1; r <= rowCount(); ++r) {
        // Rows with no readable tick are left alone instead of being ticked.
        if (auto t = tick(r)) setTick(r, !*t);
    }
}

QString AgentsGrid::text(int row, int column) const {
    const QTableWidgetItem *cell = item(row - 1, column);
    return cell ? cell->text() : QString();
}

void AgentsGrid::setText(int row, int column, const QString &value) {
    if (QTableWidgetItem *cell = item(row - 1, column)) cell->setText(value);
}

std::vector<AgentRowInput> AgentsGrid::distributionRows(int keyColumn) const {
    std::vector<AgentRowInput> rows;
    rows.reserve(std::size_t(rowCount()));
    // One entry per row, in row order. On a grid without counts the Assigned cell does not exist,
    // so its text comes back empty.
    for (int r = 1; r <= rowCount(); ++r) rows.push_back({tick(r), text(r, keyColumn), text(r, Assigned)});
    return rows;
}

void AgentsGrid::applyAssignedCells(const std::vector<std::optional<QString>> &cells) {
    // Index i writes row i + 1 and stops at the shorter of the list and the grid. An empty
    // optional leaves its cell unchanged.
    for (std::size_t i = 0; i < cells.size() && int(i) < rowCount(); ++i) {
        if (cells[i]) setText(int(i) + 1, Assigned, *cells[i]);
    }
}

Condition AgentsGrid::tickedLineCondition() const {
    Condition c;
    for (int r = 1; r <= rowCount(); ++r) {
        // An unreadable tick counts as unticked.
        if (!tick(r).value_or(false)) continue;
        // For example, ticked rows 1 and 3 give "(lineid=?) or (lineid=?)", with the two lines in
        // values in row order.
        c.text += c.text.isEmpty() ? QStringLiteral("(lineid=?)") : QStringLiteral(" or (lineid=?)");
        c.values << trimControl(text(r, Line));
    }
    return c;
}

void AgentsGrid::refreshCounts(db::Connection &connection, const QString &sql, int keyColumn) {
    // Runs one query per row. It does nothing while the agents are being refilled or when the grid
    // is empty.
    if (!open_ || rowCount() == 0) return;
    for (int r = 1; r <= rowCount(); ++r) {
        QSqlQuery q = db::exec(connection, sql, {trimControl(text(r, keyColumn))});
        // Only the first record's "c" is used; no record clears the cell. On a grid without counts
        // there is no Existing cell, so setText does nothing.
        setText(r, Existing, q.next() ? q.record().value(QStringLiteral("c")).toString() : QString());
    }
}

QVariant TextRowsModel::data(const QModelIndex &index, int role) const {
    // Only display text is served. cell turns out-of-range indexes into empty text.
    if (role != Qt::DisplayRole || !index.isValid()) return {};
    return cell(index.row(), index.column());
}

QVariant TextRowsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal)
        return QAbstractTableModel::headerData(section, orientation, role);
    // Sections past the end of the headings show empty.
    return section < headings_.size() ? headings_.at(section) : QString();
}

// The reset brackets make attached views drop what they hold of the old rows. columns is
// independent of the heading count, and rows shorter than it show empty cells.
void TextRowsModel::setContent(QStringList headings, QVector<QStringList> rows, int columns) {
    beginResetModel();
    headings_ = std::move(headings);
    rows_ = std::move(rows);
    columns_ = columns;
    endResetModel();
}

// Row count and column count stay, so views keep their shape with blank text.
void TextRowsModel::clearTexts() {
    beginResetModel();
    for (QString &h : headings_) h.clear();
    for (QStringList &row : rows_) {
        for (QString &t : row) t.clear();
    }
    endResetModel();
}

QString TextRowsModel::cell(int row, int column) const {
    if (row < 0 || row >= rows_.size()) return {};
    const QStringList &r = rows_.at(row);
    return column >= 0 && column < r.size() ? r.at(column) : QString();
}

TaskGrid::TaskGrid(QWidget *parent) : QTableView(parent), model_(new TextRowsModel(this)) {
    setModel(model_);
    // Column 0 is the blank indicator, followed by the six task fields. The task id is not shown
    // and is kept in ids_.
    model_->setContent({QString(), QStringLiteral("姓名"), QStringLiteral("号码"), QStringLiteral("数据1"),
                        QStringLiteral("数据2"), QStringLiteral("数据3"), QStringLiteral("执行坐席")},
                       {}, 7);
    verticalHeader()->hide();
    verticalHeader()->setDefaultSectionSize(20);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setMinimumSectionSize(10);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setWordWrap(false);
    // Every column in view beside the scroll bar of the tools' windows, the
    // numbers and the line in full; the line's column takes what is left.
    const int widths[] = {14, 58, 100, 84, 66, 56, 56};
    for (int c = 0; c < 7; ++c) setColumnWidth(c, widths[c]);
    horizontalHeader()->setStretchLastSection(true);
}

void TaskGrid::load(db::Connection &connection, const Condition &condition) {
    // The condition is wrapped in its own parentheses so an "or" chain stays under the calljg
    // filter, giving "(calljg=8) and ((lineid=?) or (lineid=?))". The values are kept so reload
    // can run the same query again.
    statement_ = QStringLiteral("Select id,callname,callnumber,address,ots,ots2,lineid   from main.calltask "
                                "where (calljg=8) and (") +
                 condition.text + u')';
    values_ = condition.values;
    reload(connection);
}

void TaskGrid::reload(db::Connection &connection) {
    // Clearing first keeps ids_[i] matched to model row i. If exec then raises, the grid stays
    // closed and empty.
    closeQuery();
    QSqlQuery q = db::exec(connection, statement_, values_);
    QVector<QStringList> rows;
    while (q.next()) {
        ids_ << q.value(0).toString();
        QStringList row{QString()};
        // Query column 0 (id) goes to ids_, and columns 1–6 go to model columns 1–6 behind the
        // blank indicator.
        for (int c = 1; c <= 6; ++c) row << q.value(c).toString();
        rows.append(row);
    }
    model_->setContent(model_->headings(), std::move(rows), 7);
    open_ = true;
}

void TaskGrid::closeQuery() {
    open_ = false;
    ids_.clear();
    model_->setContent(model_->headings(), {}, 7);
}

// Parenting to over's parent makes the panel a sibling that raise can lift above over. It also
// lets place use over's geometry in the panel's own coordinates.
ProgressPanel::ProgressPanel(QWidget *over) : QFrame(over->parentWidget()), over_(over) {
    setObjectName(QStringLiteral("AdvPanel7"));
    setFrameShape(QFrame::Box);
    setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(this);
    Label2 = new QLabel(QStringLiteral("正在处理请稍候"), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setStyleSheet(QStringLiteral("color: red;"));
    Label3 = new QLabel(QStringLiteral("0/0"), this);
    Label3->setObjectName(QStringLiteral("Label3"));
    for (QLabel *l : {Label2, Label3}) {
        l->setAlignment(Qt::AlignCenter);
        layout->addWidget(l);
    }
    setFixedSize(220, 70);
    // The filter re-centres the panel each time over is resized or moved.
    over_->installEventFilter(this);
    hide();
}

void ProgressPanel::showOver() {
    place();
    show();
    raise();
}

void ProgressPanel::setProgress(int row, int total) {
    Label3->setText(QString::number(row) + u'/' + QString::number(total));
}

bool ProgressPanel::eventFilter(QObject *watched, QEvent *event) {
    if (watched == over_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) place();
    return QFrame::eventFilter(watched, event);
}

void ProgressPanel::place() {
    const QRect g = over_->geometry();
    // For example, over at x 10, y 20, 400×300 puts the 220×70 panel at (10 + 90, 20 + 115) =
    // (100, 135).
    move(g.x() + (g.width() - width()) / 2, g.y() + (g.height() - height()) / 2);
}

} // namespace norvex::batch
