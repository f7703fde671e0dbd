/*
 * Counts failed password checks per client address and per account within a sliding minute, and
 * decides whether a new check may start. begin() refuses a check on failures alone, or else waits
 * under mutex_ for room beside the checks already under way and registers the new one as pending.
 * The Attempt it returns ends through end() or through its own destructor; both take the pending
 * count back and wake any waiters. A failure is stored at the moment its check began, while a
 * success remembers the address for the account. All tables share mutex_, and each is trimmed by
 * its own rule once it grows past its size.
 */
#include "platform/remoting/LoginThrottle.h"

#include "platform/remoting/Fairness.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace remoting {

// The moved-from attempt loses its owner, so only one of the two ends the check.
LoginThrottle::Attempt::Attempt(Attempt &&other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), address_(std::move(other.address_)),
      account_(std::move(other.account_)), at_(other.at_), refusal_(std::move(other.refusal_)) {}

LoginThrottle::Attempt::~Attempt() {
    // Neither failed nor succeeded: the check could not be made, and counts for nothing.
    if (!owner_) return;
    LoginThrottle *t = std::exchange(owner_, nullptr);
    std::lock_guard l(t->mutex_);
    // Takes this check out of the pending counts without recording a failure, and wakes begin()
    // calls that are waiting for room.
    if (auto it = t->pendingAddresses_.find(address_); it != t->pendingAddresses_.end() && --it->second == 0)
        t->pendingAddresses_.erase(it);
    if (auto it = t->pendingAccounts_.find(account_); it != t->pendingAccounts_.end() && --it->second == 0)
        t->pendingAccounts_.erase(it);
    t->ended_.notify_all();
}

void LoginThrottle::Attempt::failed() {
    // Once end() has run, owner_ is cleared, so a later failed(), succeeded() or the destructor
    // does nothing more; on a refused attempt owner_ was never set, so nothing is counted at all.
    if (owner_) owner_->end(*this, false);
    owner_ = nullptr;
}

void LoginThrottle::Attempt::succeeded() {
    if (owner_) owner_->end(*this, true);
    owner_ = nullptr;
}

LoginThrottle::LoginThrottle() : LoginThrottle(Sizes{}) {}

LoginThrottle::LoginThrottle(Sizes sizes) : sizes_(sizes) {
    // A size of 0 is raised to 1.
    addresses_.size = std::max<std::size_t>(sizes_.addresses, 1);
    accounts_.size = std::max<std::size_t>(sizes_.accounts, 1);
}

void LoginThrottle::setLimits(int perAddress, int perAccount) {
    // Negative limits become 0, which every check reads as no limit.
    perAddress_ = std::max(perAddress, 0);
    perAccount_ = std::max(perAccount, 0);
}

int LoginThrottle::perAddress() const { return perAddress_.load(); }

int LoginThrottle::perAccount() const { return perAccount_.load(); }

// A null clock puts the steady clock back.
void LoginThrottle::setClock(Now now) { now_ = now ? now : &Clock::now; }

template <class Key>
std::size_t LoginThrottle::countLocked(Failures<Key> &table, const Key &key, Clock::time_point now) {
    auto it = table.records.find(key);
    if (it == table.records.end()) return 0;
    Times &times = it->second;
    // upper_bound finds the first failure later than now - kWindow, so a failure exactly a minute
    // old is dropped as well: failures at 0 s, 30 s and 70 s, counted at 100 s, leave only the one
    // at 70 s. The record itself stays even when it has been emptied.
    times.erase(times.begin(), std::upper_bound(times.begin(), times.end(), now - kWindow));
    return times.size();
}

template <class Key>
std::optional<LoginThrottle::Refusal> LoginThrottle::refusalLocked(Failures<Key> &table, const Key &key, int limit,
                                                                   HeldBy by, Clock::time_point now) {
    // A limit of 0 turns this check off.
    if (limit <= 0) return std::nullopt;
    const std::size_t n = countLocked(table, key, now);
    if (n < std::size_t(limit)) return std::nullopt;
    // Below the limit again once all but limit - 1 of them are a minute old.
    const Clock::time_point free = table.records.find(key)->second[n - std::size_t(limit)] + kWindow;
    // Rounded up to whole seconds and never under 1 s, so a caller is never told to wait 0.
    const auto wait = std::chrono::ceil<std::chrono::seconds>(free - now);
    return Refusal{by, limit, std::max(wait, std::chrono::seconds(1))};
}

template <class Key>
void LoginThrottle::makeRoomLocked(Failures<Key> &table, Clock::time_point now) {
    // Records with no failure in the minute hold nothing a limit needs.
    for (auto it = table.records.begin(); it != table.records.end();) {
        Times &times = it->second;
        times.erase(times.begin(), std::upper_bound(times.begin(), times.end(), now - kWindow));
        it = times.empty() ? table.records.erase(it) : std::next(it);
    }
    // Room for an eighth more at once, so this does not run on every failure.
    const std::size_t keep = table.size - table.size / 8;
    if (table.records.size() <= keep) return;
    // Then the records with the fewest failures, the oldest of them first: one
    // at its limit goes only after every record holding fewer.
    struct Held {
        std::size_t count;
        Clock::time_point last;
        const Key *key;
    };
    std::vector<Held> held;
    held.reserve(table.records.size());
    // times.back() is the latest failure; every record left here has at least one, since the empty
    // ones were just erased.
    for (const auto &[key, times] : table.records) held.push_back({times.size(), times.back(), &key});
    const auto cut = held.begin() + std::ptrdiff_t(held.size() - keep);
    // nth_element moves the held.size() - keep records that are smallest by (count, latest
    // failure) in front of cut, without sorting the rest.
    std::nth_element(held.begin(), cut, held.end(), [](const Held &a, const Held &b) {
        return std::tie(a.count, a.last) < std::tie(b.count, b.last);
    });
    // The keys are copied out first because each Held points at a key inside the map, which
    // erasing would free.
    std::vector<Key> gone;
    gone.reserve(std::size_t(cut - held.begin()));
    for (auto it = held.begin(); it != cut; ++it) gone.push_back(*it->key);
    for (const Key &key : gone) table.records.erase(key);
}

template <class Key>
void LoginThrottle::addLocked(Failures<Key> &table, const Key &key, Clock::time_point now) {
    auto it = table.records.find(key);
    // Room is made only for a key that is not yet in the table; a key already there just gains a
    // time.
    if (it == table.records.end()) {
        if (table.records.size() >= table.size) makeRoomLocked(table, now);
        it = table.records.try_emplace(key).first;
    }
    Times &times = it->second;
    // Kept in order: a clock never runs back, but a caller's moment may be read just before another's.
    times.insert(std::upper_bound(times.begin(), times.end(), now), now);
}

std::optional<LoginThrottle::Refusal> LoginThrottle::addressRefusal(const std::string &address) {
    std::lock_guard l(mutex_);
    // Counts nothing new, although counting does drop the address's aged failures.
    return refusalLocked(addresses_, address, perAddress_.load(), HeldBy::Address, now_.load()());
}

std::size_t LoginThrottle::pendingLocked(const std::string &address) const {
    auto it = pendingAddresses_.find(address);
    return it == pendingAddresses_.end() ? 0 : it->second;
}

std::size_t LoginThrottle::pendingLocked(const QString &account) const {
    auto it = pendingAccounts_.find(account);
    return it == pendingAccounts_.end() ? 0 : it->second;
}

LoginThrottle::Attempt LoginThrottle::begin(const std::string &address, const QString &account, bool heldByAccount) {
    Attempt a;
    // The limits are read once, so a setLimits() call during the wait does not change this check.
    const int perAddress = perAddress_.load(), perAccount = perAccount_.load();
    std::unique_lock l(mutex_);
    // The wait for room runs on the real steady clock, whatever clock setClock() put in.
    const auto giveUp = std::chrono::steady_clock::now() + kRoomWait;
    for (;;) {
        const Clock::time_point now = now_.load()();
        // Recomputed on each pass, because a success by another check while this one waits can
        // make the address known and free it from the account's limit.
        const bool byAccount = heldByAccount && !knowsLocked(address, account);
        a.refusal_ = refusalLocked(addresses_, address, perAddress, HeldBy::Address, now);
        if (!a.refusal_ && byAccount) a.refusal_ = refusalLocked(accounts_, account, perAccount, HeldBy::Account, now);
        // Refused on failures alone: owner_ stays null, so the attempt ends as nothing.
        if (a.refusal_) return a;
        // Room beside the checks under way, each of which may yet fail.
        const bool addressRoom =
            perAddress <= 0 || countLocked(addresses_, address, now) + pendingLocked(address) < std::size_t(perAddress);
        const bool accountRoom =
            !byAccount || perAccount <= 0 ||
            countLocked(accounts_, account, now) + pendingLocked(account) < std::size_t(perAccount);
        if (addressRoom && accountRoom) {
            a.at_ = now;
            break;
        }
        // Whether woken by an ending check or spuriously, the loop checks everything again at a
        // fresh moment.
        if (ended_.wait_until(l, giveUp) == std::cv_status::timeout) {
            // The refusal names the address when it had no room, and the account otherwise, and
            // asks for a 1 s wait.
            a.refusal_ = Refusal{addressRoom ? HeldBy::Account : HeldBy::Address, addressRoom ? perAccount : perAddress,
                                 std::chrono::seconds(1)};
            return a;
        }
    }
    // The account's pending count grows even when heldByAccount is false, matching the failure
    // that would still be counted against that account.
    ++pendingAddresses_[address];
    ++pendingAccounts_[account];
    a.owner_ = this;
    a.address_ = address;
    a.account_ = account;
    return a;
}

void LoginThrottle::end(Attempt &a, bool success) {
    std::lock_guard l(mutex_);
    if (auto it = pendingAddresses_.find(a.address_); it != pendingAddresses_.end() && --it->second == 0)
        pendingAddresses_.erase(it);
    if (auto it = pendingAccounts_.find(a.account_); it != pendingAccounts_.end() && --it->second == 0)
        pendingAccounts_.erase(it);
    if (success) {
        // A success adds no failure and removes none.
        rememberLocked(a.address_, a.account_, now_.load()());
    } else {
        // A failure is filed under the moment its check began, and only in the tables whose limit
        // is on when the check ends.
        if (perAddress_.load() > 0) addLocked(addresses_, a.address_, a.at_);
        if (perAccount_.load() > 0) addLocked(accounts_, a.account_, a.at_);
    }
    ended_.notify_all();
}

bool LoginThrottle::knowsLocked(const std::string &address, const QString &account) const {
    auto it = known_.find(account);
    if (it == known_.end()) return false;
    // There are at most knownPerAccount entries to scan.
    return std::any_of(it->second.begin(), it->second.end(), [&](const Known &k) { return k.address == address; });
}

bool LoginThrottle::knows(const std::string &address, const QString &account) const {
    std::lock_guard l(mutex_);
    return knowsLocked(address, account);
}

void LoginThrottle::rememberLocked(const std::string &address, const QString &account, Clock::time_point now) {
    const std::size_t perAccount = std::max<std::size_t>(sizes_.knownPerAccount, 1);
    std::vector<Known> &list = known_[account];
    for (Known &k : list) {
        // An address already remembered just gets a new time, and the pair count stays unchanged.
        if (k.address == address) {
            k.at = now;
            return;
        }
    }
    if (list.size() >= perAccount) {
        // The account's own oldest address makes room.
        *std::min_element(list.begin(), list.end(), [](const Known &a, const Known &b) { return a.at < b.at; }) =
            Known{address, now};
        return;
    }
    list.push_back({address, now});
    // Only a new pair raises knownPairs_, and only going past the total size starts a trim.
    if (++knownPairs_ > std::max<std::size_t>(sizes_.known, 1)) forgetKnownLocked();
}

void LoginThrottle::forgetKnownLocked() {
    // Down to nine tenths at once, taken from the addresses remembered for the
    // most accounts: a quiet address is the last to be forgotten.
    const std::size_t size = std::max<std::size_t>(sizes_.known, 1);
    // With the default size of 65536 this keeps 58983 pairs.
    const std::size_t keep = size - size / 10;
    if (knownPairs_ <= keep) return;
    using Pair = std::pair<QString, std::string>;
    // Pairs are grouped by address, each tagged with the time it was remembered, and handed to
    // takeFromTheLargest.
    std::unordered_map<std::string, std::vector<std::pair<Clock::time_point, Pair>>> byAddress;
    for (const auto &[account, list] : known_)
        for (const Known &k : list) byAddress[k.address].push_back({k.at, Pair{account, k.address}});
    std::vector<std::vector<std::pair<Clock::time_point, Pair>>> groups;
    groups.reserve(byAddress.size());
    for (auto &[address, pairs] : byAddress) groups.push_back(std::move(pairs));
    // Asks for exactly the surplus over keep. knownPairs_ drops once for each returned pair whose
    // account is still present; erase_if removes at most one entry per pair, since rememberLocked
    // never stores an address twice for one account.
    for (const Pair &p : takeFromTheLargest(std::move(groups), knownPairs_ - keep)) {
        auto it = known_.find(p.first);
        if (it == known_.end()) continue;
        std::erase_if(it->second, [&](const Known &k) { return k.address == p.second; });
        // An account left with no addresses is removed, so known_ holds only non-empty lists.
        if (it->second.empty()) known_.erase(it);
        --knownPairs_;
    }
}

std::size_t LoginThrottle::addressesKept() const {
    std::lock_guard l(mutex_);
    // The count may include records whose failures have all aged out, because only makeRoomLocked
    // erases emptied records.
    return addresses_.records.size();
}

std::size_t LoginThrottle::accountsKept() const {
    std::lock_guard l(mutex_);
    return accounts_.records.size();
}

std::size_t LoginThrottle::knownKept() const {
    std::lock_guard l(mutex_);
    return knownPairs_;
}

} // namespace remoting
