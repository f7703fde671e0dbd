#pragma once
// Reading a sheet in a process of its own. .xls files come from outside and
// the libraries that parse them (FreeXL, libgsf) are not hardened against
// crafted files: a crash, a runaway allocation or an endless loop there must
// not take down the program that also serves the agents. The reader program
// runs under limits on memory and CPU time, with a wall-clock guard, and
// sends the cells back over a pipe (SheetFrames.h); whatever happens to it
// ends as an error with a reason.
#include "platform/spreadsheet/XlsReader.h"

namespace spreadsheet {

struct SheetReaderLimits {
    qint64 memoryBytes = qint64(2) << 30; // address space of the reader (RLIMIT_AS)
    int cpuSeconds = 60;                  // CPU time of the reader (RLIMIT_CPU)
    int wallSeconds = 120;                // time until the reader is killed, busy or not
    qint64 maxAnswerBytes = qint64(512) << 20;
    qint64 maxCells = kMaxCells;
};

// Runs `program` (the reader, started by its path with the sheet's path and
// the cell limit as arguments, no shell) and answers the sheet it sends back.
// Raises kesta::Exception with the reader's reason, or with what happened to
// it (it could not start, crashed, ran out of time, sent too much or garbage).
SheetText readActiveSheetApart(const QString &program, const QString &path, const SheetReaderLimits &limits = {});

// The reader program's work: reads the active sheet of `path` and writes the
// frames to the descriptor `out`. Returns the process's exit code.
int runSheetReader(const QString &path, qint64 maxCells, int out);

} // namespace spreadsheet
