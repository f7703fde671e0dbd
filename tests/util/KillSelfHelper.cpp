// Waits for a line on stdin, then terminates every process named argv[1],
// itself included; prints "returned" only if the call comes back.
#include "server/host/ServerUtilities.h"

#include <cstdio>

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    char line[16];
    if (!std::fgets(line, sizeof line, stdin)) return 3;
    const bool result = norvex::KillProcessByName(QString::fromLocal8Bit(argv[1]));
    std::printf("returned %d\n", result ? 1 : 0);
    return 0;
}
