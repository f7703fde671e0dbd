// DownloadFilePart and uploadchunk with 1 MiB parts of a 256 MiB file over
// loopback, through the real endpoint and service object, beside a bare
// libmicrohttpd server with default settings that answers the same parts from
// memory and from the same file, and takes the same uploads into memory and
// into a file. One lean client serves every side; in each round the sides take
// turns part by part, and the round prints the service's ratio to each baseline.
// Target: the median ratio >= 0.7 for DownloadFilePart to both baselines, and
// for uploadchunk to the bare server that keeps the bytes in a file as ours does
// (beside a server that drops them, ours pays for the file write on top: the
// write alone is measured too, for reference).
//   bench_service_transfer [file MiB = 256] [part KiB = 1024] [rounds = 9]
#include "BenchSupport.h"
#include "RawHttp.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

using namespace bench;
using Clock = std::chrono::steady_clock;

namespace {

struct Side {
    const char *name;
    std::function<bool(int part)> run; // one part; false when the answer is wrong
    std::vector<double> mbps;
    bool target; // ours must reach 0.7 of it
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A request message of ours, made by the real encoder.
QByteArray request(const QUuid &client, const QString &operation,
                   const std::function<void(remoting::BinMessage &)> &values) {
    remoting::BinMessage m;
    m.ClientID = client;
    m.InitializeRequestMessage(kHTTPChatLibraryName, kHTTPChatServiceName, operation);
    values(m);
    m.Finalize();
    return m.WriteToStream();
}

} // namespace

int main(int argc, char **argv) {
    const qint64 fileMiB = argc > 1 ? std::atol(argv[1]) : 256;
    const qint32 partBytes = (argc > 2 ? std::atoi(argv[2]) : 1024) * 1024;
    const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 9);
    const qint64 total = fileMiB << 20;
    const int parts = int((total + partBytes - 1) / partBytes);
    auto partSize = [&](int p) { return int(std::min<qint64>(partBytes, total - qint64(p - 1) * partBytes)); };

    QTemporaryDir tmp;
    const QString root = tmp.filePath(QStringLiteral("ClientRecFiles")) + QLatin1Char('/');
    const QString recordings = tmp.filePath(QStringLiteral("Rec"));
    QDir().mkpath(root);
    QDir().mkpath(recordings);
    QByteArray data(total, Qt::Uninitialized);
    for (qint64 i = 0; i < total; ++i) data[i] = char((i * 2654435761u) >> 13);
    const QString file = recordings + QStringLiteral("/big.wav");
    {
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly) || f.write(data) != total) {
            std::fprintf(stderr, "cannot write the test file\n");
            return 1;
        }
    }
    const QByteArray name = QFile::encodeName(file);

    Endpoint ep(root, recordings);
    BareServer bare(data.constData(), total, partBytes, name.toStdString(),
                    QFile::encodeName(tmp.filePath(QStringLiteral("bare-up.bin"))).toStdString());
    RawClient ours(ep.port), theirs(bare.port());

    // Every request of ours is made before a round, so the client's cost is the
    // same for every side. Each round is a transfer of a session of its own:
    // nothing the server kept for one session helps the next.
    QUuid client;
    std::vector<QByteArray> downloads(parts + 1);
    std::map<std::pair<bool, int>, QByteArray> uploadHeads;
    auto newSession = [&] {
        client = QUuid::createUuid();
        uploadHeads.clear();
        for (int p = 1; p <= parts; ++p)
            downloads[p] = request(client, QStringLiteral("DownloadFilePart"), [&](remoting::BinMessage &m) {
                m.WriteAnsiString(QStringLiteral("Filename"), name);
                m.WriteInteger(QStringLiteral("PartNo"), p);
                m.WriteInteger(QStringLiteral("PartSize"), partBytes);
            });
    };
    newSession();
    // An upload's message is its values, then the chunk's bytes as the last
    // value: the bytes are sent from the data itself, after the rest.
    auto uploadHead = [&](bool first, int size) -> const QByteArray & {
        QByteArray &head = uploadHeads[{first, size}];
        if (head.isEmpty()) {
            head = request(client, QStringLiteral("uploadchunk"), [&](remoting::BinMessage &m) {
                m.WriteBoolean(QStringLiteral("isfirst"), first);
                m.WriteUnicodeString(QStringLiteral("filedir"), QStringLiteral("bench"));
                m.WriteUnicodeString(QStringLiteral("filename"), QStringLiteral("up.wav"));
                const remoting::Binary chunk(QByteArray(size, '\0'));
                m.WriteBinary(QStringLiteral("filedata"), &chunk);
            });
            head.chop(size);
        }
        return head;
    };
    const QByteArray ignored = downloads[1]; // the body the bare server reads and drops
    auto iov = [](const char *p, std::size_t n) { return iovec{const_cast<char *>(p), n}; };
    auto slice = [&](int p) { return data.constData() + qint64(p - 1) * partBytes; };

    // Where the part's bytes start in a DownloadFilePart answer: after the
    // header, the names, and the value's type, presence and length.
    auto oursDownload = [&](int p) {
        if (ours.post("/BIN", {iov(downloads[p].constData(), downloads[p].size())}) != 200) return false;
        const std::size_t n = ours.bodySize();
        return n > std::size_t(partSize(p)) && std::memcmp(ours.body() + n - partSize(p), slice(p), 64) == 0;
    };
    auto bareDownload = [&](const char *path, int p) {
        const std::string target = std::string(path) + "?part=" + std::to_string(p);
        return theirs.post(target, {iov(ignored.constData(), ignored.size())}) == 200 &&
               theirs.bodySize() == std::size_t(partSize(p)) && std::memcmp(theirs.body(), slice(p), 64) == 0;
    };
    auto oursUpload = [&](int p) {
        const QByteArray &head = uploadHead(p == 1, partSize(p));
        return ours.post("/BIN", {iov(head.constData(), head.size()), iov(slice(p), partSize(p))}) == 200;
    };
    auto bareUpload = [&](const char *path, int p) {
        const std::string target = std::string(path) + "?part=" + std::to_string(p);
        return theirs.post(target, {iov(slice(p), partSize(p))}) == 200;
    };

    std::printf("file %lld MiB in parts of %d KiB (%d parts), %d rounds; bare server: libmicrohttpd %s, default "
                "settings; load %s\n",
                static_cast<long long>(fileMiB), partBytes / 1024, parts, rounds, MHD_get_version(),
                loadAverage().c_str());

    // A first pass, not timed: every answer checked in full through the real decoder.
    for (int p = 1; p <= parts; ++p) {
        remoting::BinMessage m{remoting::IROMessage::Incoming{}};
        if (ours.post("/BIN", {iov(downloads[p].constData(), downloads[p].size())}) != 200) {
            std::fprintf(stderr, "DownloadFilePart %d failed: %.*s\n", p, int(ours.bodySize()), ours.body());
            return 1;
        }
        m.ReadFromStream(QByteArray(ours.body(), qsizetype(ours.bodySize())));
        std::unique_ptr<remoting::Binary> got(remoting::readBinary(m, QStringLiteral("Result")));
        if (!got || got->bytes() != QByteArray::fromRawData(slice(p), partSize(p)) || !bareDownload("/mem", p) ||
            !bareDownload("/file", p)) {
            std::fprintf(stderr, "part %d came back wrong\n", p);
            return 1;
        }
    }
    auto uploadedRight = [&] {
        QFile check(root + QStringLiteral("bench/up.wav"));
        return check.open(QIODevice::ReadOnly) && check.readAll() == data;
    };
    for (int p = 1; p <= parts; ++p)
        if (!oursUpload(p) || !bareUpload("/upfile", p)) {
            std::fprintf(stderr, "uploadchunk %d failed: %.*s\n", p, int(ours.bodySize()), ours.body());
            return 1;
        }
    if (!uploadedRight()) {
        std::fprintf(stderr, "upload stored wrong bytes\n");
        return 1;
    }

    // The file write alone, without HTTP: what any server that keeps an
    // upload pays on top of taking its bytes in.
    const QByteArray alone = QFile::encodeName(tmp.filePath(QStringLiteral("write-alone.bin")));
    const int aloneFd = ::open(alone.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    auto writeAlone = [&](int p) {
        if (p == 1 && ::ftruncate(aloneFd, 0) != 0) return false;
        return ::pwrite(aloneFd, slice(p), std::size_t(partSize(p)), off_t(qint64(p - 1) * partBytes)) == partSize(p);
    };

    // Side 0 is ours; a baseline with a target must be met by the median ratio.
    std::vector<Side> down = {{"DownloadFilePart", oursDownload, {}, false},
                              {"bare memory", [&](int p) { return bareDownload("/mem", p); }, {}, true},
                              {"bare file", [&](int p) { return bareDownload("/file", p); }, {}, true}};
    std::vector<Side> up = {{"uploadchunk", oursUpload, {}, false},
                            {"bare memory", [&](int p) { return bareUpload("/upmem", p); }, {}, false},
                            {"bare file", [&](int p) { return bareUpload("/upfile", p); }, {}, true},
                            {"write alone", writeAlone, {}, false}};

    bool met = true;
    for (std::vector<Side> *sides : {&down, &up}) {
        std::vector<Side> &v = *sides;
        std::printf("\n%s, MB/s and ours / each baseline\n%-6s", v[0].name, "round");
        for (const Side &side : v) std::printf(" %12s", side.name);
        for (std::size_t i = 1; i < v.size(); ++i) std::printf("  vs %-11s", v[i].name);
        std::printf("  load\n");
        for (int r = 0; r < rounds; ++r) {
            newSession();
            // The sides take turns part by part, each part starting with another
            // side, so a passing load on the machine weighs on all of them alike.
            std::vector<double> spent(v.size(), 0.0);
            for (int p = 1; p <= parts; ++p) {
                for (std::size_t k = 0; k < v.size(); ++k) {
                    const std::size_t i = (k + std::size_t(p + r)) % v.size();
                    const auto t0 = Clock::now();
                    if (!v[i].run(p)) {
                        std::fprintf(stderr, "%s: part %d answered wrong\n", v[i].name, p);
                        return 1;
                    }
                    spent[i] += seconds(Clock::now() - t0);
                }
            }
            std::printf("%-6d", r + 1);
            for (std::size_t i = 0; i < v.size(); ++i) {
                v[i].mbps.push_back(double(total) / spent[i] / 1e6);
                std::printf(" %12.0f", v[i].mbps.back());
            }
            for (std::size_t i = 1; i < v.size(); ++i) std::printf("  %14.2f", v[0].mbps[r] / v[i].mbps[r]);
            std::printf("  %s\n", loadAverage().c_str());
        }
        for (std::size_t i = 1; i < v.size(); ++i) {
            std::vector<double> ratio;
            for (int r = 0; r < rounds; ++r) ratio.push_back(v[0].mbps[r] / v[i].mbps[r]);
            const double med = median(ratio);
            const bool ok = med >= 0.7;
            if (v[i].target) met = met && ok;
            std::printf("%s vs %-11s ratio min %.2f median %.2f max %.2f (ours median %.0f MB/s, %s %.0f MB/s): %s\n",
                        v[0].name, v[i].name, *std::min_element(ratio.begin(), ratio.end()), med,
                        *std::max_element(ratio.begin(), ratio.end()), median(v[0].mbps), v[i].name, median(v[i].mbps),
                        v[i].target ? (ok ? "target >= 0.7 met" : "target >= 0.7 MISSED") : "for reference");
        }
    }
    ::close(aloneFd);
    if (!uploadedRight()) {
        std::fprintf(stderr, "upload stored wrong bytes\n");
        return 1;
    }
    return met ? 0 : 1;
}
