/*
 * Splits a number of rows over the ticked agents. distribute counts the ticked rows and their
 * typed counts, and returns a message when none is ticked or when a manual split's sum differs
 * from the total. Otherwise it gives each ticked row, in grid order, an even or a typed count.
 * computeRuns turns the counts into consecutive 1-based runs, which RowAgentLookup searches to
 * find each row's agent.
 */
#include "server/batch/Distribution.h"

#include <limits>

namespace norvex::batch {

// Every code up to and including the space goes, so tabs, line breaks and other control characters
// are trimmed too.
QString trimControl(const QString &text) {
    qsizetype begin = 0, end = text.size();
    while (begin < end && text.at(begin).unicode() <= 32) ++begin;
    while (end > begin && text.at(end - 1).unicode() <= 32) --end;
    return text.mid(begin, end - begin);
}

// Examples: "+12" gives 12, "-" and "" give 0, " 5" gives 0 because of the blank, and "2147483648"
// gives 0.
qint32 wholeNumberOr0(const QString &text) {
    // Only an optional sign and decimal digits count; blanks, decimals and
    // hexadecimal do not.
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text.at(i) == u'+' || text.at(i) == u'-')) negative = text.at(i++) == u'-';
    if (i == text.size()) return 0;
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < u'0' || c > u'9') return 0;
        value = value * 10 + (c - u'0');
        // Allowing max+1 lets "-2147483648" through to the range test below as the minimum;
        // stopping early keeps long digit strings from overflowing the 64-bit value.
        if (value > qint64(std::numeric_limits<qint32>::max()) + 1) return 0;
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<qint32>::max() || value < std::numeric_limits<qint32>::min()) return 0;
    return static_cast<qint32>(value);
}

DistributionResult distribute(int total, bool even, const std::vector<AgentRowInput> &rows) {
    DistributionResult result;
    int n = 0;
    qint64 sum = 0;
    for (const AgentRowInput &row : rows) {
        // A row whose tick cannot be read counts as unticked.
        if (row.tick.value_or(false)) {
            ++n;
            sum += wholeNumberOr0(row.assigned);
        }
    }
    if (n == 0) {
        result.error = kNoAgentTicked;
        return result;
    }
    // Example: a total of 10 with typed counts 3, 3 and 3 sums to 9 and is refused.
    if (!even && sum != total) {
        result.error = kBadManualCounts;
        return result;
    }
    result.users.resize(n);
    result.assignedCells.resize(rows.size());
    // Example: 10 rows over 3 agents gives base 3 and rest 1, so the counts are 4, 3 and 3 in grid
    // order.
    const int base = total / n, rest = total % n;
    int k = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const AgentRowInput &row = rows[r];
        if (!row.tick.has_value()) continue;
        if (!*row.tick) {
            // Unticked cells are cleared only in the even split; a manual split leaves them, and
            // unreadable rows stay untouched either way.
            if (even) result.assignedCells[r] = QString();
            continue;
        }
        if (k >= n) continue;
        IMPORT_USER &u = result.users[k];
        u.auser = row.key;
        if (even) {
            u.icount = base + (k < rest ? 1 : 0);
            result.assignedCells[r] = QString::number(u.icount);
        } else {
            u.icount = wholeNumberOr0(row.assigned);
        }
        ++k;
    }
    computeRuns(result.users);
    return result;
}

void computeRuns(ImportUserArray &users) {
    for (qsizetype k = 0; k < users.size(); ++k) {
        // Counts 4, 3 and 3 give runs 1–4, 5–7 and 8–10; a count of 0 leaves edcount one below
        // stcount, and the next run starts at the same number.
        users[k].stcount = k == 0 ? 1 : users[k - 1].edcount + 1;
        users[k].edcount = users[k].stcount - 1 + users[k].icount;
    }
}

const QString &RowAgentLookup::agentOf(int row) {
    // The first run holding the row wins; empty runs never match.
    for (const IMPORT_USER &u : users_) {
        if (u.stcount <= row && u.edcount >= row) {
            current_ = u.auser;
            break;
        }
    }
    return current_;
}

} // namespace norvex::batch
