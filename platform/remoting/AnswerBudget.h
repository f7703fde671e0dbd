#pragma once
// Answers are bounded like request bodies: one answer may grow to a limit
// (default 64 MiB), and the answers being built or sent at once to a total
// (default 256 MiB). Whoever builds an answer from data of unknown size (the
// rows a client's statement gives) charges its bytes as they grow; past
// either bound the charge raises, so the answer is refused before it is built
// whole. The endpoint opens an account around each request's handler and
// keeps what was charged until the answer has gone out.
#include <cstddef>

namespace remoting {

void setAnswerLimits(std::size_t perAnswer, std::size_t total);
std::size_t answerLimit();          // one answer
std::size_t answersInFlightLimit(); // all at once
// Bytes charged by answers being built or sent now.
std::size_t answerBytesInFlight();

// Counts more bytes of room (a buffer's growth) for the answer of the calling
// thread's request. Raises kesta::Exception naming the limit when the answer
// would pass its limit or the answers the total, and charges nothing then;
// does nothing on a thread that serves no request.
void chargeAnswer(std::size_t more);

// The account of the answer the calling thread builds, for the span of one
// handler. take() hands what was charged to the caller, which gives it back
// with releaseAnswer once the answer is gone; what is not taken goes back
// when the scope ends. Scopes do not nest.
class AnswerScope {
public:
    AnswerScope();
    ~AnswerScope();
    AnswerScope(const AnswerScope &) = delete;
    AnswerScope &operator=(const AnswerScope &) = delete;
    std::size_t take();
};
void releaseAnswer(std::size_t bytes);

} // namespace remoting
