#pragma once
// How many wrong passwords a login operation checks. Each client address may
// have a few checked in any minute, and each account a few more from all
// addresses together; past either, a login is refused until the oldest
// failure counted against it is a minute old, and its password is not looked
// at (so a refused login is no failure either). An address that has logged in
// to an account before is not held back by that account's failures from
// elsewhere: an attack on an account does not lock its agent out at the desk
// it uses. A success clears nothing: the right password of one account buys
// no more guesses at another, from that address or any other.
//
// Everything is in memory, in tables of a fixed size. Past its size a table
// of failures forgets first the records with no failure in the minute, then
// those with the fewest (the oldest first): the record of an address or an
// account being guessed at is the last to go, after every record with fewer
// failures. Each account remembers the last few addresses that logged in to
// it; past the size of that table, room is made at the address remembered
// for the most accounts, so logins to accounts of one's own push out others'
// only from more addresses than the table holds.
#include <QHash>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace remoting {

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;
    using Now = Clock::time_point (*)();
    // The window the limits count in.
    static constexpr std::chrono::seconds kWindow{60};

    struct Sizes {
        std::size_t addresses = 16384;   // addresses whose failures are kept
        std::size_t accounts = 16384;    // accounts whose failures are kept
        std::size_t knownPerAccount = 8; // addresses an account remembers
        std::size_t known = 65536;       // (account, address) pairs remembered in all
    };

    enum class HeldBy { Address, Account };
    struct Refusal {
        HeldBy by;
        int limit;                 // the wrong passwords a minute it holds to
        std::chrono::seconds wait; // until a password may be checked again; at least 1 s
    };

    // One login's password check. Checks under way count against a limit
    // beside the failures, so that logins checked at once cannot pass it
    // together: one that would waits (a moment: checks take milliseconds)
    // until one under way has ended, so the agents of a site behind one
    // address who all log in at the start of a shift are checked in turn, not
    // refused. It ends as failed() (a failure counted from its start), as
    // succeeded(), or, when neither is said (the check itself could not be
    // made), as if it had never been.
    class Attempt {
    public:
        Attempt() = default;
        Attempt(Attempt &&other) noexcept;
        Attempt &operator=(Attempt &&) = delete;
        ~Attempt();
        // Set when the login is refused: its password must not be checked.
        const std::optional<Refusal> &refusal() const { return refusal_; }
        // The password was wrong: the failure stays counted.
        void failed();
        // The password was right: nothing counted, and the address is
        // remembered as one the account logs in from.
        void succeeded();

    private:
        friend class LoginThrottle;
        LoginThrottle *owner_ = nullptr;
        std::string address_;
        QString account_;
        Clock::time_point at_{};
        std::optional<Refusal> refusal_;
    };

    LoginThrottle();
    explicit LoginThrottle(Sizes sizes);
    LoginThrottle(const LoginThrottle &) = delete;
    LoginThrottle &operator=(const LoginThrottle &) = delete;

    // Wrong passwords checked in a minute from one address and for one
    // account (10 and 60 by default); 0: no limit.
    void setLimits(int perAddress, int perAccount);
    int perAddress() const;
    int perAccount() const;
    // The time failures age by: the steady clock unless a test hands in its own.
    void setClock(Now now);

    // Whether address alone is held back now; counts nothing. A caller asks it
    // before it spends anything on finding the account.
    std::optional<Refusal> addressRefusal(const std::string &address);
    // Starts a password check for account from address, or refuses it (see
    // Attempt::refusal). heldByAccount false: only the address's own limit
    // holds it back; its failures still count against the account.
    Attempt begin(const std::string &address, const QString &account, bool heldByAccount = true);
    // How long a check waits for room beside the checks under way before it
    // is refused as a failure would be (real time; 2 s).
    static constexpr std::chrono::seconds kRoomWait{2};
    // Whether address has logged in to account (and is still remembered).
    bool knows(const std::string &address, const QString &account) const;

    // Records kept now: addresses and accounts with failures, remembered pairs.
    std::size_t addressesKept() const;
    std::size_t accountsKept() const;
    std::size_t knownKept() const;

private:
    using Times = std::vector<Clock::time_point>; // one record's failures, oldest first
    struct KeyHash {
        std::size_t operator()(const std::string &s) const noexcept { return std::hash<std::string>{}(s); }
        std::size_t operator()(const QString &s) const noexcept { return qHash(s); }
    };
    template <class Key>
    struct Failures {
        std::unordered_map<Key, Times, KeyHash> records;
        std::size_t size = 0;
    };
    struct Known {
        std::string address;
        Clock::time_point at;
    };

    void end(Attempt &a, bool success);
    std::size_t pendingLocked(const std::string &address) const;
    std::size_t pendingLocked(const QString &account) const;
    std::unordered_map<std::string, std::size_t> pendingAddresses_; // checks under way
    std::unordered_map<QString, std::size_t, KeyHash> pendingAccounts_;
    std::condition_variable ended_;
    bool knowsLocked(const std::string &address, const QString &account) const;
    void rememberLocked(const std::string &address, const QString &account, Clock::time_point now);
    void forgetKnownLocked();
    template <class Key>
    static std::size_t countLocked(Failures<Key> &table, const Key &key, Clock::time_point now);
    template <class Key>
    static std::optional<Refusal> refusalLocked(Failures<Key> &table, const Key &key, int limit, HeldBy by,
                                                Clock::time_point now);
    template <class Key>
    static void addLocked(Failures<Key> &table, const Key &key, Clock::time_point now);
    template <class Key>
    static void makeRoomLocked(Failures<Key> &table, Clock::time_point now);

    const Sizes sizes_;
    std::atomic<Now> now_{&Clock::now};
    std::atomic<int> perAddress_{10};
    std::atomic<int> perAccount_{60};
    mutable std::mutex mutex_; // guards everything below
    Failures<std::string> addresses_;
    Failures<QString> accounts_;
    std::unordered_map<QString, std::vector<Known>, KeyHash> known_;
    std::size_t knownPairs_ = 0;
};

} // namespace remoting
