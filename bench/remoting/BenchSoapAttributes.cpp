// A SOAP request whose one element carries N attributes: the reader as it is
// (a linear look first, refusal beyond 64) beside the XML parser alone, which
// is what the reader cost before the look (growth with the square of N).
#include "platform/remoting/SoapMessage.h"
#include "platform/remoting/XmlLimits.h"

#include <QXmlStreamReader>

#include <benchmark/benchmark.h>

namespace {

QByteArray request(int n) {
    QByteArray attrs;
    for (int i = 0; i < n; ++i) attrs += " a" + QByteArray::number(i) + "=\"v\"";
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\""
           " xmlns:t=\"urn:HTTPChatLibrary\"><s:Body><t:Sum" +
           attrs + "><t:A>1</t:A><t:B>2</t:B></t:Sum></s:Body></s:Envelope>";
}

void Reader(benchmark::State &state) {
    const QByteArray doc = request(int(state.range(0)));
    for (auto _ : state) {
        remoting::SoapMessage m(QStringLiteral("HTTPChatLibrary"), QStringLiteral("HTTPChatService"));
        try {
            m.ReadFromStream(doc);
        } catch (const std::exception &) {
            // refused: what the server answers beyond the limit
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * doc.size());
}

void ParserAlone(benchmark::State &state) {
    const QByteArray doc = request(int(state.range(0)));
    for (auto _ : state) {
        QXmlStreamReader r(doc);
        while (!r.atEnd()) r.readNext();
        benchmark::DoNotOptimize(r.hasError());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * doc.size());
}

} // namespace

BENCHMARK(Reader)
    ->Name("SoapAttributes/Reader")
    ->Arg(16)
    ->Arg(64)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(ParserAlone)
    ->Name("SoapAttributes/ParserAlone")
    ->Arg(16)
    ->Arg(64)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMicrosecond);
