// 1,000 sessions logged in; one SendMessage to everybody, then every session
// collects its events. Reports the times and what the queued event costs.
//   bench_service_broadcast [sessions = 1000] [message chars = 200]
#include "BenchSupport.h"

#include <vector>

using namespace bench;
using Clock = std::chrono::steady_clock;

namespace {
// Every agent's own session, all through one keep-alive connection.
struct Agent {
    // Each agent has a message object of its own, so the ClientID its session gets stays with that
    // agent while every agent shares the one channel.
    std::shared_ptr<remoting::BinMessage> message = std::make_shared<remoting::BinMessage>();
    std::shared_ptr<IHTTPChatService> svc;
};

// Builds a GetEventsData request by hand, dispatches it on the channel and returns the Result
// integer. When bytes is given, it also stores the encoded size of the first event unpacked from
// EventsData, or 0 if there is none.
int collect(remoting::IROTransportChannel &channel, const QUuid &id, qint64 *bytes = nullptr) {
    remoting::BinMessage m;
    m.ClientID = id;
    m.InitializeRequestMessage(kHTTPChatLibraryName, kHTTPChatServiceName, QStringLiteral("GetEventsData"));
    m.WriteUnicodeString(QStringLiteral("ClientID"), remoting::guidText(id));
    m.Finalize();
    channel.Dispatch(m);
    qint32 n = 0;
    remoting::Binary *raw = nullptr;
    m.ReadInteger(QStringLiteral("Result"), n);
    m.ReadBinary(QStringLiteral("EventsData"), raw);
    // Takes ownership of the Binary that ReadBinary hands back, so it is freed on return, null
    // included.
    std::unique_ptr<remoting::Binary> data(raw);
    if (bytes && data) {
        const auto events = remoting::BinMessage::unpackEvents(data->bytes());
        *bytes = events.empty() ? 0 : events.front().size();
    }
    return n;
}
} // namespace

int main(int argc, char **argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int chars = argc > 2 ? std::atoi(argv[2]) : 200;
    Endpoint ep;
    auto channel = std::make_shared<remoting::TROHTTPClientChannel>(ep.url());
    std::vector<Agent> agents(count);
    for (auto &a : agents) {
        remoting::TRORemoteService rs;
        rs.Channel = channel;
        rs.Message = a.message;
        a.svc = rs.As<IHTTPChatService>();
    }

    auto t0 = Clock::now();
    // Logins run one after another, so login divided by count is the mean time per login.
    for (int i = 0; i < count; ++i) agents[i].svc->Login(QStringLiteral("agent%1").arg(i));
    const double login = seconds(Clock::now() - t0);
    // Drain the login notices so that only the broadcast is queued.
    for (auto &a : agents) collect(*channel, a.message->ClientID);

    const QString text(chars, QChar(0x4F60)); // Chinese text, as the agents chat
    // RSS is read just before and just after the send, so its change (in KiB) covers what queuing
    // the broadcast allocated, coarsely.
    const long rssBefore = rssKiB();
    t0 = Clock::now();
    agents[0].svc->SendMessage(text, QString());
    const double send = seconds(Clock::now() - t0);
    const long rssAfter = rssKiB();
    int queued = 0;
    for (auto &a : agents) queued += ep.events().QueuedCount(a.message->ClientID);

    qint64 eventBytes = 0;
    int delivered = 0;
    t0 = Clock::now();
    // The size is taken from the first collection that yields a nonzero size. Once eventBytes is
    // set, nullptr is passed, so the remaining calls skip unpacking.
    for (auto &a : agents) delivered += collect(*channel, a.message->ClientID, eventBytes ? nullptr : &eventBytes);
    const double collectAll = seconds(Clock::now() - t0);

    // One encoded copy shared by every queue; each queue holds a reference.
    const qint64 references = qint64(queued) * qint64(sizeof(std::shared_ptr<const QByteArray>));
    std::printf("sessions logged in: %d (logins took %.3f s, %.2f ms each)\n", count, login, login * 1000 / count);
    std::printf("SendMessage to everybody: %.3f ms, %d events queued\n", send * 1000, queued);
    // For example, if sizeof the shared_ptr is 16, 1000 queued events give 16000 bytes of
    // references on top of the one encoded copy.
    std::printf("queued event: %lld bytes encoded once + %lld bytes of queue references (%d x %zu) = %.1f KiB; "
                "RSS change %ld KiB\n",
                static_cast<long long>(eventBytes), static_cast<long long>(references), queued,
                sizeof(std::shared_ptr<const QByteArray>), (eventBytes + references) / 1024.0, rssAfter - rssBefore);
    std::printf("every session's collection: %.3f s (%.3f ms each), %d events delivered\n", collectAll,
                collectAll * 1000 / count, delivered);
    // The exit status is 0 only when the events delivered match the number of sessions.
    return delivered == count ? 0 : 1;
}
