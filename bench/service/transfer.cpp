// DownloadFilePart and uploadchunk with 1 MiB parts of a 256 MiB file, through
// the real proxy, HTTP over loopback, the endpoint and the service object.
//   bench_service_transfer [file MiB = 256] [part KiB = 1024] [rounds = 3] [untuned]
// "untuned" leaves the allocator as the C library sets it up.
#include "BenchSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstring>
#include <vector>

using namespace bench;
using Clock = std::chrono::steady_clock;

int main(int argc, char **argv) {
    const qint64 fileMiB = argc > 1 ? std::atol(argv[1]) : 256;
    const qint32 partBytes = (argc > 2 ? std::atoi(argv[2]) : 1024) * 1024;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    const qint64 total = fileMiB << 20;
    const bool tuned = !(argc > 4 && std::strcmp(argv[4], "untuned") == 0);

    QTemporaryDir tmp;
    const QString root = tmp.filePath(QStringLiteral("ClientRecFiles")) + QLatin1Char('/');
    const QString recordings = tmp.filePath(QStringLiteral("Rec"));
    QDir().mkpath(root);
    QDir().mkpath(recordings);
    QByteArray data(total, Qt::Uninitialized);
    for (qint64 i = 0; i < total; ++i) data[i] = char((i * 2654435761u) >> 13);
    {
        QFile f(recordings + QStringLiteral("/big.wav"));
        if (!f.open(QIODevice::WriteOnly) || f.write(data) != total) {
            std::fprintf(stderr, "cannot write the test file\n");
            return 1;
        }
    }
    const QByteArray name = QFile::encodeName(recordings + QStringLiteral("/big.wav"));

    Endpoint ep(root, recordings, tuned);
    remoting::TRORemoteService rs;
    rs.Channel = std::make_shared<remoting::TROHTTPClientChannel>(ep.url());
    rs.Message = std::make_shared<remoting::BinMessage>();
    auto svc = rs.As<IHTTPChatService>();
    const int parts = int((total + partBytes - 1) / partBytes);

    std::printf("file %lld MiB, parts of %d KiB (%d parts), %d rounds, allocator %s\n",
                static_cast<long long>(fileMiB), partBytes / 1024, parts, rounds, tuned ? "tuned" : "untuned");
    if (svc->Getfilesizess(name) != total) {
        std::fprintf(stderr, "size query answered wrong\n");
        return 1;
    }

    std::vector<double> down, up;
    for (int r = 0; r < rounds; ++r) {
        qint64 got = 0;
        bool same = true;
        const auto t0 = Clock::now();
        for (int p = 1; p <= parts; ++p) {
            auto part = svc->DownloadFilePart(name, p, partBytes);
            if (r == 0) same = same && part->bytes() == QByteArray::fromRawData(data.constData() + got, part->size());
            got += part->size();
        }
        down.push_back(seconds(Clock::now() - t0));
        if (got != total || !same) {
            std::fprintf(stderr, "download returned wrong bytes\n");
            return 1;
        }
    }
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        for (int p = 0; p < parts; ++p) {
            const remoting::Binary chunk(data.mid(qint64(p) * partBytes, partBytes));
            svc->uploadchunk(p == 0, QStringLiteral("bench"), QStringLiteral("up.wav"), &chunk);
        }
        up.push_back(seconds(Clock::now() - t0));
    }
    QFile check(root + QStringLiteral("bench/up.wav"));
    if (!check.open(QIODevice::ReadOnly) || check.readAll() != data) {
        std::fprintf(stderr, "upload stored wrong bytes\n");
        return 1;
    }

    auto report = [&](const char *what, std::vector<double> t) {
        std::sort(t.begin(), t.end());
        const double best = t.front(), median = t[t.size() / 2];
        std::printf("%-16s best %.3f s = %.0f MB/s (%.0f MiB/s), median %.3f s = %.0f MB/s\n", what, best,
                    total / best / 1e6, total / best / 1048576.0, median, total / median / 1e6);
    };
    report("DownloadFilePart", down);
    report("uploadchunk", up);
    return 0;
}
