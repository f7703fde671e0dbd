#pragma once
// The longest texts the service takes from a client where the text is short by
// nature. Anything longer is refused with a clear error before it is stored
// or compared: an agent id of a million characters would otherwise live in the
// logged-agent list, in every copy of it and in every row of the console.
#include "platform/remoting/Types.h"

#include <QString>

namespace norvex {

// tuser.aname and tuser.apassword are 50 characters wide.
inline constexpr qsizetype kMaxAgentIdLength = 50;
inline constexpr qsizetype kMaxPasswordLength = 50;
// A chat message and a destination list (comma-separated session ids, about
// 1,600 of them).
inline constexpr qsizetype kMaxMessageLength = 65536;

// Raises "<what> is longer than <max> characters" (EROException) beyond max.
inline void checkLength(const QString &value, qsizetype max, const QString &what) {
    if (value.size() > max)
        throw remoting::ROException(QStringLiteral("%1 is longer than %2 characters").arg(what).arg(max));
}

} // namespace norvex
