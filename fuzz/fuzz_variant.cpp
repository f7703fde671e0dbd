// libFuzzer target: the variant decoder.
#include "fuzz/FuzzDrivers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzing::DecodeVariant(data, size);
    return 0;
}
