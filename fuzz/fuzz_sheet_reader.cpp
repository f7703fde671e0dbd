// libFuzzer target: the .xls sheet reader (FreeXL behind our walk of the workbook stream).
#include "fuzz/FuzzDrivers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzing::ReadSheet(data, size);
    return 0;
}
