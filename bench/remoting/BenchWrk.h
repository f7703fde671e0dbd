#pragma once
// wrk from the endpoint benchmarks: a script that posts given bodies in turn,
// one run, and its figures with the CPU the server process spent meanwhile.
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace benchwrk {

// CPU time of this process, µs.
inline double ownCpuMicros() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// CPU time of another process (all its threads), µs.
inline double cpuMicrosOf(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(f, stat);
    // The fields after the command name, which may hold blanks: utime and
    // stime are the 12th and 13th of them.
    std::size_t at = stat.rfind(')');
    if (at == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::string field;
    for (char c : stat.substr(at + 2)) {
        if (c == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    if (fields.size() < 13) return 0;
    const double ticks = double(::sysconf(_SC_CLK_TCK));
    return (std::stod(fields[11]) + std::stod(fields[12])) * 1e6 / ticks;
}

struct Load {
    double rps = 0;
    double requests = 0;
    double cpuPerRequest = 0; // µs of the server's CPU
    long bad = 0;             // answers other than 2xx/3xx, and socket errors
};

// A wrk script that posts the bodies in turn.
inline QString writeScript(const QTemporaryDir &dir, const QString &name, const std::vector<std::string> &bodies,
                           const char *type) {
    const QString data = dir.filePath(name + QStringLiteral(".bodies"));
    QFile d(data);
    d.open(QIODevice::WriteOnly);
    std::string lengths;
    for (const std::string &b : bodies) {
        d.write(b.data(), qint64(b.size()));
        lengths += std::to_string(b.size()) + ",";
    }
    d.close();
    const QString script = dir.filePath(name + QStringLiteral(".lua"));
    QFile s(script);
    s.open(QIODevice::WriteOnly);
    const std::string lua = "local f = io.open(\"" + data.toStdString() +
                            "\", \"rb\")\nlocal all = f:read(\"*a\")\nf:close()\n"
                            "local lengths = {" +
                            lengths +
                            "}\nlocal reqs = {}\nlocal n = 0\n"
                            "function init(args)\n"
                            "  local at = 1\n"
                            "  for _, len in ipairs(lengths) do\n"
                            "    reqs[#reqs + 1] = wrk.format(\"POST\", nil, {[\"Content-Type\"] = \"" +
                            std::string(type) +
                            "\"}, "
                            "all:sub(at, at + len - 1))\n"
                            "    at = at + len\n"
                            "  end\n"
                            "  n = math.random(#reqs)\n"
                            "end\n"
                            "function request()\n  n = n + 1\n  return reqs[n % #reqs + 1]\nend\n";
    s.write(lua.data(), qint64(lua.size()));
    return script;
}

// One wrk run (4 threads); cpu() reads the server's CPU time in µs.
inline Load wrk(const QString &url, const QString &script, int seconds, int connections,
                const std::function<double()> &cpu) {
    QProcess p;
    const double cpu0 = cpu();
    p.start(QStringLiteral("wrk"), {QStringLiteral("-t4"), QStringLiteral("-c%1").arg(connections),
                                    QStringLiteral("-d%1s").arg(seconds), QStringLiteral("-s"), script, url});
    p.waitForFinished(seconds * 1000 + 60000);
    const double spent = cpu() - cpu0;
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    Load l;
    auto grab = [&](const QString &re) {
        const auto m = QRegularExpression(re).match(out);
        return m.hasMatch() ? m.captured(1) : QString();
    };
    l.rps = grab(QStringLiteral("Requests/sec:\\s+([0-9.]+)")).toDouble();
    l.requests = grab(QStringLiteral("(\\d+) requests in")).toDouble();
    l.cpuPerRequest = l.requests > 0 ? spent / l.requests : 0;
    l.bad = grab(QStringLiteral("Non-2xx or 3xx responses:\\s+(\\d+)")).toLong();
    const auto errs =
        QRegularExpression(QStringLiteral("Socket errors: connect (\\d+), read (\\d+), write (\\d+), timeout (\\d+)"))
            .match(out);
    if (errs.hasMatch())
        for (int i = 1; i <= 4; ++i) l.bad += errs.captured(i).toLong();
    if (l.rps == 0) std::fprintf(stderr, "wrk said:\n%s\n%s\n", qPrintable(out), p.readAllStandardError().constData());
    return l;
}

} // namespace benchwrk
