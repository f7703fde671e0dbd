#include "platform/remoting/AnswerBudget.h"

#include "platform/Exception.h"

#include <atomic>

namespace remoting {

namespace {

constexpr std::size_t MB = 1024 * 1024;
std::atomic<std::size_t> g_perAnswer{64 * MB};
std::atomic<std::size_t> g_total{256 * MB};
std::atomic<std::size_t> g_inFlight{0};

struct Account {
    bool open = false;
    std::size_t charged = 0;   // of the total, for this answer
};
thread_local Account t_account;

QString megabytes(std::size_t bytes) { return QString::number(double(bytes) / double(MB), 'g', 6); }

} // namespace

void setAnswerLimits(std::size_t perAnswer, std::size_t total) {
    g_perAnswer = perAnswer > 0 ? perAnswer : 64 * MB;
    g_total = total > 0 ? total : 256 * MB;
}

std::size_t answerLimit() { return g_perAnswer.load(); }
std::size_t answersInFlightLimit() { return g_total.load(); }
std::size_t answerBytesInFlight() { return g_inFlight.load(); }

void chargeAnswer(std::size_t more) {
    Account &a = t_account;
    if (!a.open || more == 0) return;
    if (a.charged + more > g_perAnswer.load())
        throw kesta::Exception(QStringLiteral("The answer is larger than the limit of %1 MB ([LIMITS] AnswerMB)")
                                   .arg(megabytes(g_perAnswer.load())));
    const std::size_t total = g_total.load();
    std::size_t cur = g_inFlight.load();
    do {
        if (cur + more > total)
            throw kesta::Exception(QStringLiteral("The server is busy with other large answers (%1 MB at once, "
                                                  "[LIMITS] AnswersInFlightMB); try again later")
                                       .arg(megabytes(total)));
    } while (!g_inFlight.compare_exchange_weak(cur, cur + more));
    a.charged += more;
}

AnswerScope::AnswerScope() { t_account = Account{true, 0}; }

AnswerScope::~AnswerScope() {
    releaseAnswer(t_account.charged);
    t_account = Account{};
}

std::size_t AnswerScope::take() {
    const std::size_t n = t_account.charged;
    t_account.charged = 0;
    return n;
}

void releaseAnswer(std::size_t bytes) {
    if (bytes) g_inFlight -= bytes;
}

} // namespace remoting
