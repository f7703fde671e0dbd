// libFuzzer target: the delta (and error packet) decoder.
#include "fuzz/FuzzDrivers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzing::DecodeDelta(data, size);
    return 0;
}
