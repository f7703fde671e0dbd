#pragma once
// How the batch tools hand numbered rows to the agents the administrator ticked:
// the distribution record, the even and the manual split with its sum check,
// the runs of row numbers, and the row-to-agent lookup. No widgets here, so the
// rules can be tested (and timed) on their own.
#include <QString>
#include <QVector>

#include <optional>
#include <vector>

namespace norvex::batch {

// One ticked agent of a distribution.
struct IMPORT_USER {
    QString auser;      // the agent's key: line number or account, as the grid shows it
    qint32 icount = 0;  // rows assigned
    qint32 stcount = 0; // first row number of the run (rows count from 1)
    qint32 edcount = 0; // last row number; stcount - 1 is an empty run
};
using ImportUserArray = QVector<IMPORT_USER>;

// Removes leading and trailing characters with codes 0 to 32.
QString trimControl(const QString &text);

// The text read as a whole decimal number (optional sign, digits only); 0 when it
// does not hold one or does not fit 32 bits.
qint32 wholeNumberOr0(const QString &text);

// One data row of the agents grid as the distribution reads it.
struct AgentRowInput {
    std::optional<bool> tick; // empty: the row has no tick box that can be read
    QString key;              // the tool's key column, as shown
    QString assigned;         // the "分配数量" cell
};

struct DistributionResult {
    QString error; // non-empty: the message to show; nothing else applies
    ImportUserArray users;
    // New text of the "分配数量" cell per row; empty optional: leave the cell alone.
    std::vector<std::optional<QString>> assignedCells;
};

inline const QString kNoAgentTicked = QStringLiteral("请选择要导入的坐席");
inline const QString kBadManualCounts = QStringLiteral("请正确设置分配数量");

// The distribution of `total` rows over the ticked rows: even split when `even`,
// else the typed counts, whose sum must equal total.
DistributionResult distribute(int total, bool even, const std::vector<AgentRowInput> &rows);

// Fills stcount and edcount from the counts, in array order.
void computeRuns(ImportUserArray &users);

// Row number to agent key. A row that no run holds keeps the agent found for the
// row before it (an empty key before the first match).
class RowAgentLookup {
public:
    explicit RowAgentLookup(ImportUserArray users) : users_(std::move(users)) {}
    const QString &agentOf(int row);

private:
    ImportUserArray users_;
    QString current_;
};

} // namespace norvex::batch
