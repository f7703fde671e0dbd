/*
 * Keeps process-wide counts of answer bytes in flight: a total, and shares per owner and per
 * client address. It charges the calling thread's answer against them through a thread-local
 * account. AnswerScope opens the account for one handler. While it is open, chargeAnswer and
 * unchargeAnswer move its bytes, and setAnswerOwner moves what is already charged to a new owner.
 * take() hands the charge out, and releaseAnswer gives it back after the answer has gone. The two
 * maps share one mutex; the total is an atomic.
 */
#include "platform/remoting/AnswerBudget.h"

#include "platform/Exception.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace remoting {

namespace {

constexpr std::size_t MB = 1024 * 1024;
std::atomic<std::size_t> g_perAnswer{64 * MB};
std::atomic<std::size_t> g_total{256 * MB};
std::atomic<std::size_t> g_inFlight{0};

// What owners and addresses hold now; an entry goes when it holds nothing.
std::mutex g_sharesMutex;
// giveBack erases an entry whose count reaches zero, so these maps hold only owners and addresses
// with answers in flight.
std::unordered_map<std::string, std::size_t> g_byOwner, g_byAddress;

struct Account {
    bool open = false;
    const std::string *address = nullptr; // the request's, copied at the first charge
    AnswerCharge charge;
};
thread_local Account t_account;

QString megabytes(std::size_t bytes) { return QString::number(double(bytes) / double(MB), 'g', 6); }

void giveBack(std::unordered_map<std::string, std::size_t> &held, const std::string &key, std::size_t bytes) {
    auto it = held.find(key);
    if (it == held.end()) return;
    it->second = it->second > bytes ? it->second - bytes : 0;
    if (it->second == 0) held.erase(it);
}

} // namespace

void setAnswerLimits(std::size_t perAnswer, std::size_t total) {
    // A zero for either limit restores its default instead of refusing every answer.
    g_perAnswer = perAnswer > 0 ? perAnswer : 64 * MB;
    g_total = total > 0 ? total : 256 * MB;
}

std::size_t answerLimit() { return g_perAnswer.load(); }
std::size_t answersInFlightLimit() { return g_total.load(); }
std::size_t answerBytesInFlight() { return g_inFlight.load(); }

void chargeAnswer(std::size_t more) {
    Account &a = t_account;
    if (!a.open || more == 0) return;
    // Checked before the lock is taken, since the per-answer limit concerns only this thread's
    // account. With the 64 MiB default, an answer at 60 MiB asking for 8 MiB more is refused and
    // nothing is charged.
    if (a.charge.bytes + more > g_perAnswer.load())
        throw kesta::Exception(QStringLiteral("The answer is larger than the limit of %1 MB ([LIMITS] AnswerMB)")
                                   .arg(megabytes(g_perAnswer.load())));
    const std::size_t total = g_total.load();
    const auto busy = [&](const QString &whose, std::size_t share, const QString &part) {
        return kesta::Exception(
            QStringLiteral("The server is busy with other large answers%1 (%2 MB at once, %3[LIMITS] "
                           "AnswersInFlightMB); try again later")
                .arg(whose, megabytes(share), part));
    };
    // The address is copied only when bytes is 0. After take() resets bytes, the next charge
    // copies the same address again.
    if (a.charge.bytes == 0 && a.address) a.charge.address = *a.address;
    std::lock_guard l(g_sharesMutex);
    if (g_inFlight.load() + more > total) throw busy(QString(), total, QString());
    // An unread answer counts against its own owner and address until it has
    // gone out: theirs wait, nobody else's.
    const std::size_t ownerShare = total / 4, addressShare = total / 2;
    if (!a.charge.owner.empty()) {
        const auto it = g_byOwner.find(a.charge.owner);
        if ((it == g_byOwner.end() ? 0 : it->second) + more > ownerShare)
            throw busy(QStringLiteral(" for this agent"), ownerShare, QStringLiteral("a quarter of "));
    }
    {
        const auto it = g_byAddress.find(a.charge.address);
        if ((it == g_byAddress.end() ? 0 : it->second) + more > addressShare)
            throw busy(QStringLiteral(" for this address"), addressShare, QStringLiteral("half of "));
    }
    // Every check passed under the lock before any count changes, so a refusal leaves all counts
    // as they were.
    g_inFlight += more;
    if (!a.charge.owner.empty()) g_byOwner[a.charge.owner] += more;
    g_byAddress[a.charge.address] += more;
    a.charge.bytes += more;
}

void unchargeAnswer(std::size_t less) {
    Account &a = t_account;
    if (!a.open) return;
    // Clamped to what this answer holds, so giving back more than was charged cannot lower the
    // shared counts that other answers hold.
    less = std::min(less, a.charge.bytes);
    if (less == 0) return;
    AnswerCharge part{less, a.charge.owner, a.charge.address};
    a.charge.bytes -= less;
    releaseAnswer(part);
}

void setAnswerOwner(const std::string &owner) {
    Account &a = t_account;
    if (!a.open || a.charge.owner == owner) return;
    // What was charged before the owner was known moves to it.
    std::lock_guard l(g_sharesMutex);
    // Only the owner share moves. The address share and the total stay as they are, since the
    // address and the bytes do not change.
    if (a.charge.bytes) {
        if (!a.charge.owner.empty()) giveBack(g_byOwner, a.charge.owner, a.charge.bytes);
        if (!owner.empty()) g_byOwner[owner] += a.charge.bytes;
    }
    a.charge.owner = owner;
}

AnswerScope::AnswerScope(const std::string &address) {
    // Most answers charge nothing (they are small): the address is copied
    // only when one does.
    t_account.open = true;
    t_account.address = &address;
    t_account.charge = AnswerCharge{};
}

AnswerScope::~AnswerScope() {
    // Gives back what take() did not hand out; after take(), bytes is zero and releaseAnswer
    // returns at once.
    releaseAnswer(t_account.charge);
    t_account.open = false;
    t_account.address = nullptr;
}

AnswerCharge AnswerScope::take() {
    AnswerCharge c = t_account.charge;
    t_account.charge.bytes = 0;
    return c;
}

void releaseAnswer(AnswerCharge &c) {
    if (c.bytes == 0) return;
    {
        std::lock_guard l(g_sharesMutex);
        if (!c.owner.empty()) giveBack(g_byOwner, c.owner, c.bytes);
        giveBack(g_byAddress, c.address, c.bytes);
    }
    g_inFlight -= c.bytes;
    c.bytes = 0;
}

} // namespace remoting
