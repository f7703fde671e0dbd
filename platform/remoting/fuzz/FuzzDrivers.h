#pragma once
// What the fuzz targets feed their input to; the test run replays the seed
// corpus through the same functions. Neither may crash, leak or hang on any
// input: errors end as exceptions that these functions catch.
#include <cstddef>
#include <cstdint>

namespace fuzzing {

// A binary message as the endpoint receives it: header, then the values of the
// named operation (or event) read by the definition's types.
void DecodeBinMessage(const uint8_t *data, size_t size);
// A SOAP request: envelope, header, then the operation's parameters by name.
void DecodeSoapRequest(const uint8_t *data, size_t size);

} // namespace fuzzing
