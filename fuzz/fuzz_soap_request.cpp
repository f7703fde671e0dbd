// libFuzzer target: the SOAP request parser.
#include "fuzz/FuzzDrivers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzing::DecodeSoapRequest(data, size);
    return 0;
}
