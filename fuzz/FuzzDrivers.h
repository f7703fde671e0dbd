#pragma once
// What the fuzz targets (one per decoder of input from outside) feed their
// input to; the test run replays the seed corpus through the same functions. Neither may crash, leak or hang on any
// input: errors end as exceptions that these functions catch.
#include <cstddef>
#include <cstdint>

namespace fuzzing {

// A binary message as the endpoint receives it: header, then the values of the
// named operation (or event) read by the definition's types.
void DecodeBinMessage(const uint8_t *data, size_t size);
// A SOAP request: envelope, header, then the operation's parameters by name.
void DecodeSoapRequest(const uint8_t *data, size_t size);
// A data packet (a query's rows); one that decodes must encode and decode again.
void DecodeDataPacket(const uint8_t *data, size_t size);
// A delta or error packet (rows changed by a client), likewise.
void DecodeDelta(const uint8_t *data, size_t size);
// A variant in a binary value (how packets and parameters travel).
void DecodeVariant(const uint8_t *data, size_t size);
// An .xls file through the sheet reader, as the reader program reads it.
void ReadSheet(const uint8_t *data, size_t size);
// The reader program's answer as the console decodes it.
void DecodeSheetAnswer(const uint8_t *data, size_t size);

} // namespace fuzzing
