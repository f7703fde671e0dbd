// SheetReader: reads the active sheet of one .xls file for the console's
// import windows, in a process of its own under the limits the console sets,
// and writes the cells to standard output (platform/spreadsheet/SheetFrames.h).
// Arguments: the file's path and the largest number of cells to read.
#include "platform/spreadsheet/SheetProcess.h"

#include <QString>

#include <clocale>
#include <unistd.h>

int main(int argc, char **argv) {
    std::setlocale(LC_ALL, "");
    if (argc != 3) return 2;
    bool ok = false;
    const qint64 maxCells = QByteArray(argv[2]).toLongLong(&ok);
    if (!ok || maxCells <= 0) return 2;
    return spreadsheet::runSheetReader(QString::fromLocal8Bit(argv[1]), maxCells, STDOUT_FILENO);
}
