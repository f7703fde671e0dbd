// libFuzzer target: the binary message decoder.
#include "fuzz/FuzzDrivers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzing::DecodeBinMessage(data, size);
    return 0;
}
