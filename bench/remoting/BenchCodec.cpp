// Encoding and decoding a TUserInfoArray of 1,000 elements, binary and SOAP.
#include "platform/remoting/BinMessage.h"
#include "platform/remoting/SoapMessage.h"
#include "server/service/HTTPChatLibrary_Intf.h"

#include <benchmark/benchmark.h>

using namespace remoting;

namespace {

// Builds the fixture both codecs share: 1,000 elements, each with a distinct user ID, a fresh
// session GUID and the same login time. The caller owns the returned array.
std::unique_ptr<TUserInfoArray> users() {
    auto a = std::make_unique<TUserInfoArray>();
    for (int i = 0; i < 1000; ++i) {
        TUserInfo *u = a->Add();
        u->setUserID(QStringLiteral("agent%1").arg(i));
        u->setSessionID(guidText(QUuid::createUuid()));
        u->setlogintime(QStringLiteral("2024-05-17 13:45:30"));
    }
    return a;
}

// Every codec except SoapMessage is default-constructed. The specialization below exists because
// SoapMessage takes the library and service names in its constructor.
template <class M>
M makeMessage() {
    return M();
}
template <>
SoapMessage makeMessage<SoapMessage>() {
    return SoapMessage(kHTTPChatLibraryName, kHTTPChatServiceName);
}

// Writes the array as the Result of a GetLoggedUsersResponse and returns the serialized bytes.
// Finalize runs before WriteToStream for both codecs.
template <class M>
QByteArray encode(const TUserInfoArray &a) {
    M m = makeMessage<M>();
    m.InitializeResponseMessage(kHTTPChatLibraryName, kHTTPChatServiceName, QStringLiteral("GetLoggedUsersResponse"));
    m.WriteArray(QStringLiteral("Result"), &a, TUserInfoArray::staticTypeInfo());
    m.Finalize();
    return m.WriteToStream();
}

template <class M>
void Encode(benchmark::State &state) {
    auto a = users();
    size_t bytes = 0;
    // Each iteration builds a fresh message, so the timing includes construction. The size of the
    // last encoding becomes the bytes counter.
    for (auto _ : state) {
        QByteArray b = encode<M>(*a);
        bytes = size_t(b.size());
        benchmark::DoNotOptimize(b.data());
    }
    state.counters["bytes"] = double(bytes);
}

template <class M>
void Decode(benchmark::State &state) {
    // Encoded once, outside the loop, so only decoding is timed. The temporary array from users()
    // is freed once encoding returns.
    const QByteArray bytes = encode<M>(*users());
    for (auto _ : state) {
        M m = makeMessage<M>();
        m.ReadFromStream(bytes);
        // ReadArray hands back a new array through out, deleted each iteration. A missing array,
        // or a count other than 1000, marks the run as an error rather than timing a broken
        // decode.
        TROArray *out = nullptr;
        m.ReadArray(QStringLiteral("Result"), TUserInfoArray::staticTypeInfo(), out);
        if (!out || out->Count() != 1000) state.SkipWithError("wrong count");
        delete out;
    }
}

} // namespace

// The names group results by array, codec and direction, all reported in microseconds.
BENCHMARK(Encode<BinMessage>)->Name("TUserInfoArray1000/Bin/Encode")->Unit(benchmark::kMicrosecond);
BENCHMARK(Decode<BinMessage>)->Name("TUserInfoArray1000/Bin/Decode")->Unit(benchmark::kMicrosecond);
BENCHMARK(Encode<SoapMessage>)->Name("TUserInfoArray1000/SOAP/Encode")->Unit(benchmark::kMicrosecond);
BENCHMARK(Decode<SoapMessage>)->Name("TUserInfoArray1000/SOAP/Decode")->Unit(benchmark::kMicrosecond);

// The server's whole work for one binary Sum request, without the network.
#include "BenchService.h"
#include "platform/remoting/EventRepository.h"
#include "platform/remoting/Server.h"
#include "platform/remoting/Service.h"
#include "platform/remoting/Session.h"
#include "server/service/HTTPChatLibrary_Invk.h"

// Registers the service factory against a local session manager and event repository, then times
// HandleBinRequest on one prebuilt Sum request (A=1, B=2). The factory is unregistered afterwards,
// so benchmarks that follow start without it.
static void SumRequestServerSide(benchmark::State &state) {
    SessionManager sessions;
    EventRepository events(&sessions);
    bench::registerFactory(&sessions, &events);
    BinMessage m;
    m.InitializeRequestMessage(kHTTPChatLibraryName, kHTTPChatServiceName, QStringLiteral("Sum"));
    m.WriteInteger(QStringLiteral("A"), 1);
    m.WriteInteger(QStringLiteral("B"), 2);
    const QByteArray req = m.WriteToStream();
    for (auto _ : state) {
        Reply r = HandleBinRequest(req);
        benchmark::DoNotOptimize(r.body.data());
    }
    UnregisterClassFactory(kHTTPChatServiceName);
}
BENCHMARK(SumRequestServerSide)->Unit(benchmark::kMicrosecond);

// Times the client side of Sum: encoding the request, then decoding a prebuilt SumResponse whose
// Result is 3, with one BinMessage reused across iterations.
static void SumClientEncodeDecode(benchmark::State &state) {
    BinMessage resp;
    resp.InitializeResponseMessage(kHTTPChatLibraryName, kHTTPChatServiceName, QStringLiteral("SumResponse"));
    resp.WriteInteger(QStringLiteral("Result"), 3);
    const QByteArray answer = resp.WriteToStream();
    BinMessage m;
    for (auto _ : state) {
        m.InitializeRequestMessage(kHTTPChatLibraryName, kHTTPChatServiceName, QStringLiteral("Sum"));
        m.WriteInteger(QStringLiteral("A"), 1);
        m.WriteInteger(QStringLiteral("B"), 2);
        QByteArray out = m.WriteToStream();
        benchmark::DoNotOptimize(out.data());
        m.ReadFromStream(answer);
        qint32 r;
        m.ReadInteger(QStringLiteral("Result"), r);
    }
}
BENCHMARK(SumClientEncodeDecode)->Unit(benchmark::kMicrosecond);
