// libFuzzer target: the console's decoder of the sheet reader's answer.
#include "fuzz/FuzzDrivers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzing::DecodeSheetAnswer(data, size);
    return 0;
}
