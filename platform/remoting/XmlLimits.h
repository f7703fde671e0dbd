#pragma once
// A look over an XML document before the parser sees it. The parser checks the
// attributes of an element against each other, so its time grows with the
// square of their number; one pass here, linear in the input, refuses an
// element with more attributes than a message ever needs.
#include <QByteArray>

namespace remoting {

// Attributes (namespace declarations included) one element of a message may carry.
inline constexpr int kMaxXmlAttributes = 64;

// The largest number of attributes of any start tag in xml; comments, CDATA
// sections, processing instructions and declarations are skipped. Stops
// counting at limit + 1.
int maxAttributesPerElement(const QByteArray &xml, int limit = kMaxXmlAttributes);

} // namespace remoting
