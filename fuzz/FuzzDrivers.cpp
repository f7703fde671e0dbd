#include "fuzz/FuzzDrivers.h"

#include "platform/provider/DataPacket.h"
#include "platform/provider/VariantBinary.h"
#include "platform/remoting/BinMessage.h"
#include "platform/remoting/Rodl.h"
#include "platform/remoting/SoapMessage.h"
#include "platform/spreadsheet/SheetFrames.h"
#include "platform/spreadsheet/XlsReader.h"
#include "server/service/HTTPChatLibrary_Intf.h"

#include <QDir>
#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>
#include <vector>

namespace fuzzing {

using namespace remoting;

namespace {

const LibraryModel &model() {
    static const LibraryModel m = LibraryModel::parse(HTTPChatLibraryRodl());
    return m;
}

// The bytes of every top-level Binary read, in order: both ways of reading a
// message must find the same.
std::vector<QByteArray> *g_binaries = nullptr;

void readValue(IROMessage &m, const RodlParam &p) {
    const QString t = p.dataType.toLower();
    if (t == QLatin1String("widestring")) {
        QString v;
        m.ReadUnicodeString(p.name, v);
    } else if (t == QLatin1String("ansistring")) {
        QByteArray v;
        m.ReadAnsiString(p.name, v);
    } else if (t == QLatin1String("integer")) {
        qint32 v;
        m.ReadInteger(p.name, v);
    } else if (t == QLatin1String("int64")) {
        qint64 v;
        m.ReadInt64(p.name, v);
    } else if (t == QLatin1String("boolean")) {
        bool v;
        m.ReadBoolean(p.name, v);
    } else if (t == QLatin1String("datetime")) {
        QDateTime v;
        m.ReadDateTime(p.name, v);
    } else if (t == QLatin1String("binary")) {
        Binary *v = nullptr;
        m.ReadBinary(p.name, v);
        std::unique_ptr<Binary> hold(v);
        // Copied out: a value read in place is read here through to its end.
        if (g_binaries) g_binaries->push_back(hold ? QByteArray(hold->bytes().constData(), hold->size()) : "(absent)");
    } else if (const TypeInfo *cls = FindROClass(p.dataType)) {
        if (cls->isArray) {
            TROArray *v = nullptr;
            m.ReadArray(p.name, *cls, v);
            delete v;
        } else {
            TROComplexType *v = nullptr;
            m.ReadStruct(p.name, *cls, v);
            delete v;
        }
    }
}

const RodlOperation *findOperation(const std::vector<RodlService> &list, const QString &iface, const QString &name) {
    for (const auto &s : list) {
        if (!iface.isEmpty() && s.name != iface) continue;
        for (const auto &i : s.interfaces)
            for (const auto &o : i.operations)
                if (o.name == name) return &o;
    }
    return nullptr;
}

void readMessage(IROMessage &m) {
    const LibraryModel &lib = model();
    if (m.kind() == MessageKind::Event) {
        if (const RodlOperation *op = findOperation(lib.eventSinks, m.interfaceName(), m.messageName()))
            for (const auto &p : op->params) readValue(m, p);
        return;
    }
    const bool response = m.kind() == MessageKind::Response;
    QString name = m.messageName();
    if (response && name.endsWith(QLatin1String("Response"))) name.chop(8);
    if (name == QLatin1String("GetEventsData") && response) {
        qint32 n;
        Binary *b = nullptr;
        m.ReadInteger(QStringLiteral("Result"), n);
        m.ReadBinary(QStringLiteral("EventsData"), b);
        std::unique_ptr<Binary> hold(b);
        if (hold)
            for (const QByteArray &ev : BinMessage::unpackEvents(hold->bytes())) {
                BinMessage e;
                e.ReadFromStream(ev);
                readMessage(e);
            }
        return;
    }
    const RodlOperation *op = findOperation(lib.services, QString(), name);
    if (!op) return;
    for (const auto &p : op->params) {
        const bool in = p.flag == QLatin1String("In") || p.flag == QLatin1String("InOut");
        const bool out = p.flag != QLatin1String("In");
        if (response ? out : in) readValue(m, p);
    }
}

} // namespace

void DecodeBinMessage(const uint8_t *data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    // As a client reads it (every value copied out), and as the endpoint reads
    // a request (straight from its body, every Binary in place): the same
    // values, or the same refusal.
    std::vector<QByteArray> copied, inPlace;
    bool copiedOk = true, inPlaceOk = true;
    try {
        BinMessage m;
        g_binaries = &copied;
        m.ReadFromStream(bytes);
        readMessage(m);
    } catch (const kesta::Exception &) {
        copiedOk = false;
    }
    try {
        BinMessage m{IROMessage::Incoming{}};
        m.setInPlace(true, 0);
        g_binaries = &inPlace;
        m.ReadFromStream(QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size)));
        readMessage(m);
    } catch (const kesta::Exception &) {
        inPlaceOk = false;
    }
    g_binaries = nullptr;
    if (copiedOk != inPlaceOk || copied != inPlace) {
        std::fprintf(stderr, "the message reads differently in place\n");
        std::abort();
    }
    try {
        BinMessage::unpackEvents(bytes);
    } catch (const kesta::Exception &) {}
}

void DecodeSoapRequest(const uint8_t *data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        SoapMessage m(model().name, model().services.front().name);
        m.ReadFromStream(bytes);
        readMessage(m);
    } catch (const kesta::Exception &) {}
}

namespace {

QByteArray bytesOf(const uint8_t *data, size_t size) {
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

// What decodes must survive its own encoding: anything else is a bug.
template <class T>
void decodeAndAgain(const uint8_t *data, size_t size, T (*decode)(const QByteArray &), QByteArray (*encode)(const T &),
                    const char *what) {
    T value;
    try {
        value = decode(bytesOf(data, size));
    } catch (const kesta::Exception &) {
        return;
    }
    try {
        decode(encode(value));
    } catch (const kesta::Exception &) {
        std::fprintf(stderr, "a decoded %s does not decode again once encoded\n", what);
        std::abort();
    }
}

} // namespace

void DecodeDataPacket(const uint8_t *data, size_t size) {
    decodeAndAgain(data, size, provider::decodePacket, provider::encodePacket, "data packet");
}

void DecodeDelta(const uint8_t *data, size_t size) {
    decodeAndAgain(data, size, provider::decodeDelta, provider::encodeDelta, "delta");
}

void DecodeVariant(const uint8_t *data, size_t size) {
    decodeAndAgain(data, size, provider::decodeVariant, provider::encodeVariant, "variant");
}

void ReadSheet(const uint8_t *data, size_t size) {
    // The reader takes a file, as the reader program does.
    static const QString path = QDir::tempPath() + QStringLiteral("/kesta-fuzz-sheet-%1.xls").arg(::getpid());
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
        f.write(reinterpret_cast<const char *>(data), qint64(size));
    }
    try {
        // A small cell limit: the fuzzer looks for faults, not for big sheets.
        spreadsheet::readActiveSheet(path, 100000);
    } catch (const kesta::Exception &) {}
}

void DecodeSheetAnswer(const uint8_t *data, size_t size) {
    try {
        spreadsheet::decodeSheetFrames(bytesOf(data, size), 100000);
    } catch (const kesta::Exception &) {}
}

} // namespace fuzzing
