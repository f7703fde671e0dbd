#pragma once
// Answers are bounded like request bodies: one answer may grow to a limit
// (default 64 MiB), and the answers being built or sent at once to a total
// (default 256 MiB), of which one owner (the agent the answers are for) holds
// a quarter at most and one client address half: one agent's unread answers
// never hold up another's. Whoever builds an answer from data of unknown size
// (the rows a client's statement gives) charges its bytes as they grow; past
// a bound the charge raises, so the answer is refused before it is built
// whole. The endpoint opens an account around each request's handler and
// keeps what was charged until the answer has gone out.
#include <cstddef>
#include <string>

namespace remoting {

void setAnswerLimits(std::size_t perAnswer, std::size_t total);
std::size_t answerLimit();          // one answer
std::size_t answersInFlightLimit(); // all at once
// Bytes charged by answers being built or sent now.
std::size_t answerBytesInFlight();

// Counts more bytes of room (a buffer's growth) for the answer of the calling
// thread's request. Raises kesta::Exception naming the limit when the answer
// would pass its limit, the answers the total, or its owner or address their
// share, and charges nothing then; does nothing on a thread that serves no
// request.
void chargeAnswer(std::size_t more);
// Gives back room the answer no longer takes (the old buffer once a growing
// one has moved).
void unchargeAnswer(std::size_t less);

// Who the calling thread's answer is for (an agent's account, or a session
// that proved none); until said, its client address alone.
void setAnswerOwner(const std::string &owner);

// What one answer holds of the bounds, until it has gone out.
struct AnswerCharge {
    std::size_t bytes = 0;
    std::string owner;
    std::string address;
};

// The account of the answer the calling thread builds, for the span of one
// handler. take() hands what was charged to the caller, which gives it back
// with releaseAnswer once the answer is gone; what is not taken goes back
// when the scope ends. Scopes do not nest.
class AnswerScope {
public:
    // address: the client's, which must outlive the scope.
    explicit AnswerScope(const std::string &address);
    ~AnswerScope();
    AnswerScope(const AnswerScope &) = delete;
    AnswerScope &operator=(const AnswerScope &) = delete;
    AnswerCharge take();
};
void releaseAnswer(AnswerCharge &charge);

} // namespace remoting
