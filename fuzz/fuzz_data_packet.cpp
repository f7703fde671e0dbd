// libFuzzer target: the data-packet decoder.
#include "fuzz/FuzzDrivers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzing::DecodeDataPacket(data, size);
    return 0;
}
