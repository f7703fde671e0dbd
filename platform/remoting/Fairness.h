#pragma once
// Whom a full table lets go. Items belong to groups (the sessions of an
// account, the remembered logins of an address); room is made in the group
// that holds the most, from its oldest item, one item at a time. A group that
// floods the table pays for itself before a quiet one loses anything, and no
// group can push out another's items without first holding fewer than it.
#include <algorithm>
#include <cstddef>
#include <queue>
#include <utility>
#include <vector>

namespace remoting {

// Each group lists its items as (time of last use, handle). Returns up to
// count handles, each time from the group that holds the most items at that
// moment (between equals, the one whose oldest item is the oldest) and of it
// the oldest item.
template <class Time, class Handle>
std::vector<Handle> takeFromTheLargest(std::vector<std::vector<std::pair<Time, Handle>>> groups, std::size_t count) {
    for (auto &g : groups)
        std::sort(g.begin(), g.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    struct Top {
        std::size_t left; // items the group still holds
        Time oldest;      // the oldest of them
        std::size_t group;
    };
    auto before = [](const Top &a, const Top &b) { return a.left != b.left ? a.left < b.left : b.oldest < a.oldest; };
    std::priority_queue<Top, std::vector<Top>, decltype(before)> largest(before);
    std::vector<std::size_t> next(groups.size(), 0);
    for (std::size_t g = 0; g < groups.size(); ++g)
        if (!groups[g].empty()) largest.push({groups[g].size(), groups[g].front().first, g});
    std::vector<Handle> taken;
    while (taken.size() < count && !largest.empty()) {
        Top t = largest.top();
        largest.pop();
        auto &items = groups[t.group];
        taken.push_back(std::move(items[next[t.group]++].second));
        if (--t.left > 0) {
            t.oldest = items[next[t.group]].first;
            largest.push(t);
        }
    }
    return taken;
}

} // namespace remoting
