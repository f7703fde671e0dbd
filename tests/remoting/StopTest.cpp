// Stopping the endpoint while clients keep calling: the console does this for
// every backup, whoever is connected at the time.
#include "tests/remoting/TestService.h"
#include "tests/support/Wait.h"

#include <atomic>
#include <thread>
#include <vector>

using namespace remoting;
using namespace testsvc;

namespace {

class EndpointStop : public ServiceFixture {};

// Requests that go to the workers keep arriving on kept-alive connections
// while the endpoint stops: each is answered or fails as a stopped call, and
// the process lives on (a request held for a worker that had already ended
// made the engine abort at the stop).
TEST_F(EndpointStop, RequestsArrivingDuringTheStopAreAnsweredOrRefused) {
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, wrong{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&] {
            auto svc = proxy();
            while (!stop) {
                try {
                    // Not one of the quick operations: it is handled on a worker.
                    if (svc->MobileCall("a", "b", "c") == "abc")
                        ++answered;
                    else
                        ++wrong;
                } catch (const std::exception &) {
                    // stopped under the call, or refused while stopped
                }
            }
        });
    }
    for (int round = 0; round < 40; ++round) {
        const int before = answered.load();
        // Every round stops under calls in flight.
        ASSERT_TRUE(testsupport::waitFor([&] { return answered.load() >= before + 16; })) << "round " << round;
        server.setActive(false);
        server.setActive(true);
    }
    stop = true;
    for (auto &c : clients) c.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(proxy()->MobileCall("x", "y", "z"), QByteArray("xyz"));
}

} // namespace
