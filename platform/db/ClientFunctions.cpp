#include "platform/db/ClientFunctions.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace db {

struct ClientFunctions {
    StopCheck check = nullptr;
    void *ctx = nullptr;
    long long work = 0;          // since the last look
    int registrations = 0;       // alive; the last one to go deletes this
    sqlite3 *delegate = nullptr; // runs the genuine built-ins, opened on first need
    std::unordered_map<std::string, sqlite3_stmt *> statements;
    // The same, found without their text: by function and number of
    // arguments, for calls whose arguments carry no subtype.
    std::unordered_map<const void *, std::vector<sqlite3_stmt *>> plain;
    int capturedSubtype = 0;

    ~ClientFunctions() {
        dropStatements();
        ::sqlite3_close(delegate);
    }
    void dropStatements() {
        for (auto &[text, st] : statements) ::sqlite3_finalize(st);
        statements.clear();
        plain.clear();
    }
};

namespace {

// Work between two looks at the stop decision: about what a thousand steps of
// SQLite's machine take, so a statement stops as promptly inside a function
// as between steps.
constexpr long long kWorkUnit = 64 * 1024;
// What any call counts for, so that many small calls are looked at too.
constexpr long long kCallCost = 64;
// Statements kept on the private connection; past this they are all dropped
// (the subtypes of arguments make the texts many).
constexpr std::size_t kMostStatements = 64;

struct Registration {
    ClientFunctions *functions;
    int flags; // trim: 1 left, 2 right; like: see kLike, kGlob
    const char *name;
};

ClientFunctions *functionsOf(sqlite3_context *c) {
    return static_cast<Registration *>(::sqlite3_user_data(c))->functions;
}
int flagsOf(sqlite3_context *c) { return static_cast<Registration *>(::sqlite3_user_data(c))->flags; }

void interrupted(sqlite3_context *c) {
    ::sqlite3_result_error(c, "interrupted", -1);
    ::sqlite3_result_error_code(c, SQLITE_INTERRUPT);
}

// Counts work done; at every unit the stop decision is asked. True: the
// statement must stop, and the call has failed as the progress handler fails
// a statement ("interrupted", the reason kept by the decision).
bool spend(sqlite3_context *c, ClientFunctions *f, long long bytes) {
    f->work += bytes;
    while (f->work >= kWorkUnit) {
        f->work -= kWorkUnit;
        if (f->check && f->check(f->ctx)) {
            f->work = 0;
            interrupted(c);
            return true;
        }
    }
    return false;
}

long long lengthLimit(sqlite3_context *c) {
    return ::sqlite3_limit(::sqlite3_context_db_handle(c), SQLITE_LIMIT_LENGTH, -1);
}

// SQLite's own case mapping: ASCII letters only.
unsigned char toUpper(unsigned char x) { return x >= 'a' && x <= 'z' ? x - 32 : x; }
unsigned char toLower(unsigned char x) { return x >= 'A' && x <= 'Z' ? x + 32 : x; }

bool continuation(unsigned char b) { return (b & 0xc0) == 0x80; }

// One character as SQLite reads it: a byte from 0xc0 up takes every
// continuation byte after it; a stray continuation byte is a character of
// its own.
const unsigned char *skipChar(const unsigned char *z) {
    if (*z++ >= 0xc0)
        while (continuation(*z)) ++z;
    return z;
}

// The character's code point as SQLite's LIKE and GLOB read it (malformed
// sequences, surrogates and U+FFFE/FFFF as U+FFFD).
uint32_t readChar(const unsigned char *&z) {
    uint32_t c = *z++;
    if (c >= 0xc0) {
        // The lead byte's own bits: fewer the more bytes it announces.
        c &= c < 0xe0 ? 0x1f : c < 0xf0 ? 0x0f : c < 0xf8 ? 0x07 : c < 0xfc ? 0x03 : c < 0xfe ? 0x01 : 0x00;
        while (continuation(*z)) c = (c << 6) + (0x3f & *z++);
        if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
    }
    return c;
}

// ---- upper, lower, hex, length ------------------------------------------------------

template <bool Upper>
void changeCase(sqlite3_context *c, int, sqlite3_value **argv) {
    ClientFunctions *f = functionsOf(c);
    if (spend(c, f, kCallCost)) return;
    const auto *in = ::sqlite3_value_text(argv[0]);
    const long long n = ::sqlite3_value_bytes(argv[0]);
    if (!in) return;
    if (n + 1 > lengthLimit(c)) return ::sqlite3_result_error_toobig(c);
    auto *out = static_cast<unsigned char *>(::sqlite3_malloc64(sqlite3_uint64(n) + 1));
    if (!out) return ::sqlite3_result_error_nomem(c);
    for (long long i = 0; i < n;) {
        const long long end = std::min(n, i + kWorkUnit);
        for (; i < end; ++i) out[i] = Upper ? toUpper(in[i]) : toLower(in[i]);
        if (spend(c, f, kWorkUnit)) return ::sqlite3_free(out);
    }
    out[n] = 0;
    ::sqlite3_result_text64(c, reinterpret_cast<char *>(out), sqlite3_uint64(n), ::sqlite3_free, SQLITE_UTF8);
}

void hexFunction(sqlite3_context *c, int, sqlite3_value **argv) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    ClientFunctions *f = functionsOf(c);
    if (spend(c, f, kCallCost)) return;
    const auto *in = static_cast<const unsigned char *>(::sqlite3_value_blob(argv[0]));
    const long long n = ::sqlite3_value_bytes(argv[0]);
    if (2 * n + 1 > lengthLimit(c)) return ::sqlite3_result_error_toobig(c);
    auto *out = static_cast<char *>(::sqlite3_malloc64(2 * sqlite3_uint64(n) + 1));
    if (!out) return ::sqlite3_result_error_nomem(c);
    for (long long i = 0; i < n;) {
        const long long end = std::min(n, i + kWorkUnit / 2);
        for (; i < end; ++i) {
            out[2 * i] = kDigits[in[i] >> 4];
            out[2 * i + 1] = kDigits[in[i] & 0xf];
        }
        if (spend(c, f, kWorkUnit)) return ::sqlite3_free(out);
    }
    out[2 * n] = 0;
    ::sqlite3_result_text64(c, out, 2 * sqlite3_uint64(n), ::sqlite3_free, SQLITE_UTF8);
}

void lengthFunction(sqlite3_context *c, int, sqlite3_value **argv) {
    ClientFunctions *f = functionsOf(c);
    if (spend(c, f, kCallCost)) return;
    switch (::sqlite3_value_type(argv[0])) {
    case SQLITE_BLOB:
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
        return ::sqlite3_result_int(c, ::sqlite3_value_bytes(argv[0]));
    case SQLITE_TEXT: {
        // Characters up to the first NUL.
        const unsigned char *z = ::sqlite3_value_text(argv[0]);
        if (!z) return;
        long long chars = 0;
        const unsigned char *mark = z;
        while (*z) {
            z = skipChar(z);
            ++chars;
            if (z - mark >= kWorkUnit) {
                if (spend(c, f, z - mark)) return;
                mark = z;
            }
        }
        return ::sqlite3_result_int(c, int(chars));
    }
    default:
        return ::sqlite3_result_null(c);
    }
}

// ---- zeroblob, randomblob ---------------------------------------------------------------

void zeroblobFunction(sqlite3_context *c, int, sqlite3_value **argv) {
    if (spend(c, functionsOf(c), kCallCost)) return;
    const sqlite3_int64 n = std::max<sqlite3_int64>(0, ::sqlite3_value_int64(argv[0]));
    if (const int rc = ::sqlite3_result_zeroblob64(c, sqlite3_uint64(n))) ::sqlite3_result_error_code(c, rc);
}

void randomblobFunction(sqlite3_context *c, int, sqlite3_value **argv) {
    ClientFunctions *f = functionsOf(c);
    if (spend(c, f, kCallCost)) return;
    const sqlite3_int64 n = std::max<sqlite3_int64>(1, ::sqlite3_value_int64(argv[0]));
    if (n > lengthLimit(c)) return ::sqlite3_result_error_toobig(c);
    auto *p = static_cast<unsigned char *>(::sqlite3_malloc64(sqlite3_uint64(n)));
    if (!p) return ::sqlite3_result_error_nomem(c);
    for (sqlite3_int64 i = 0; i < n; i += kWorkUnit) {
        const int chunk = int(std::min<sqlite3_int64>(kWorkUnit, n - i));
        ::sqlite3_randomness(chunk, p + i);
        if (spend(c, f, chunk)) return ::sqlite3_free(p);
    }
    ::sqlite3_result_blob64(c, p, sqlite3_uint64(n), ::sqlite3_free);
}

// ---- substr -------------------------------------------------------------------------------

// Skips up to n characters (stopping at NUL), counting the work.
bool skipChars(sqlite3_context *c, ClientFunctions *f, const unsigned char *&z, sqlite3_int64 &n) {
    const unsigned char *mark = z;
    while (*z && n) {
        z = skipChar(z);
        --n;
        if (z - mark >= kWorkUnit) {
            if (spend(c, f, z - mark)) return false;
            mark = z;
        }
    }
    return true;
}

void substrFunction(sqlite3_context *c, int argc, sqlite3_value **argv) {
    ClientFunctions *f = functionsOf(c);
    if (spend(c, f, kCallCost)) return;
    if (::sqlite3_value_type(argv[1]) == SQLITE_NULL || (argc == 3 && ::sqlite3_value_type(argv[2]) == SQLITE_NULL))
        return;
    const int type = ::sqlite3_value_type(argv[0]);
    sqlite3_int64 p1 = ::sqlite3_value_int(argv[1]);
    const unsigned char *z;
    sqlite3_int64 len = 0;
    if (type == SQLITE_BLOB) {
        len = ::sqlite3_value_bytes(argv[0]);
        z = static_cast<const unsigned char *>(::sqlite3_value_blob(argv[0]));
        if (!z) return;
    } else {
        z = ::sqlite3_value_text(argv[0]);
        if (!z) return;
        if (p1 < 0) {
            // A start from the end needs the length in characters.
            const unsigned char *e = z;
            sqlite3_int64 all = -1;
            if (!skipChars(c, f, e, all)) return;
            len = -1 - all;
        }
    }
    sqlite3_int64 p2;
    bool negative = false;
    if (argc == 3) {
        p2 = ::sqlite3_value_int(argv[2]);
        if (p2 < 0) {
            p2 = -p2;
            negative = true;
        }
    } else {
        p2 = lengthLimit(c);
    }
    if (p1 < 0) {
        p1 += len;
        if (p1 < 0) {
            p2 += p1;
            if (p2 < 0) p2 = 0;
            p1 = 0;
        }
    } else if (p1 > 0) {
        --p1;
    } else if (p2 > 0) {
        --p2;
    }
    if (negative) {
        p1 -= p2;
        if (p1 < 0) {
            p2 += p1;
            p1 = 0;
        }
    }
    if (type != SQLITE_BLOB) {
        if (!skipChars(c, f, z, p1)) return;
        const unsigned char *z2 = z;
        if (!skipChars(c, f, z2, p2)) return;
        ::sqlite3_result_text64(c, reinterpret_cast<const char *>(z), sqlite3_uint64(z2 - z), SQLITE_TRANSIENT,
                                SQLITE_UTF8);
    } else {
        if (p1 + p2 > len) p2 = std::max<sqlite3_int64>(0, len - p1);
        if (spend(c, f, p2)) return;
        ::sqlite3_result_blob64(c, p2 ? z + p1 : z, sqlite3_uint64(p2), SQLITE_TRANSIENT);
    }
}

// ---- instr, replace: linear searches --------------------------------------------------------

// The first occurrence of needle in [from, end), counting the bytes searched.
const unsigned char *find(sqlite3_context *c, ClientFunctions *f, const unsigned char *from, const unsigned char *end,
                          const unsigned char *needle, std::size_t n, bool &stop) {
    // In slices, so a search through a long text still looks at the clock; a
    // slice overlaps the next by the needle's length less one byte.
    constexpr std::size_t kSlice = 1 << 20;
    while (std::size_t(end - from) >= n) {
        const std::size_t span = std::min<std::size_t>(std::size_t(end - from), kSlice + n - 1);
        const void *hit = ::memmem(from, span, needle, n);
        if (spend(c, f, sqlite3_int64(span))) {
            stop = true;
            return nullptr;
        }
        if (hit) return static_cast<const unsigned char *>(hit);
        if (span < kSlice + n - 1) break;
        from += kSlice;
    }
    return nullptr;
}

void instrFunction(sqlite3_context *c, int, sqlite3_value **argv) {
    ClientFunctions *f = functionsOf(c);
    if (spend(c, f, kCallCost)) return;
    const int typeHaystack = ::sqlite3_value_type(argv[0]);
    const int typeNeedle = ::sqlite3_value_type(argv[1]);
    if (typeHaystack == SQLITE_NULL || typeNeedle == SQLITE_NULL) return;
    sqlite3_int64 nHaystack = ::sqlite3_value_bytes(argv[0]);
    sqlite3_int64 nNeedle = ::sqlite3_value_bytes(argv[1]);
    if (nNeedle <= 0) return ::sqlite3_result_int(c, 1);
    const bool text = !(typeHaystack == SQLITE_BLOB && typeNeedle == SQLITE_BLOB);
    const unsigned char *haystack;
    const unsigned char *needle;
    if (!text) {
        haystack = static_cast<const unsigned char *>(::sqlite3_value_blob(argv[0]));
        needle = static_cast<const unsigned char *>(::sqlite3_value_blob(argv[1]));
    } else {
        haystack = ::sqlite3_value_text(argv[0]);
        needle = ::sqlite3_value_text(argv[1]);
        nHaystack = ::sqlite3_value_bytes(argv[0]);
        nNeedle = ::sqlite3_value_bytes(argv[1]);
    }
    if (!needle || (nHaystack && !haystack)) return ::sqlite3_result_error_nomem(c);
    if (nNeedle > nHaystack) return ::sqlite3_result_int(c, 0);
    // A match may start only where a character starts: at the first byte, or
    // (in text) at a byte that continues none. A needle that begins with a
    // continuation byte can therefore match at the first byte only.
    const unsigned char *end = haystack + nHaystack;
    const unsigned char *hit;
    if (text && continuation(needle[0])) {
        hit = std::memcmp(haystack, needle, std::size_t(nNeedle)) == 0 ? haystack : nullptr;
    } else {
        bool stop = false;
        hit = find(c, f, haystack, end, needle, std::size_t(nNeedle), stop);
        if (stop) return;
    }
    if (!hit) return ::sqlite3_result_int(c, 0);
    if (!text) return ::sqlite3_result_int(c, int(hit - haystack) + 1);
    long long n = 1;
    for (const unsigned char *p = haystack + 1; p <= hit; ++p) {
        if (!continuation(*p)) ++n;
        if (((p - haystack) & (kWorkUnit - 1)) == 0 && spend(c, f, kWorkUnit)) return;
    }
    ::sqlite3_result_int(c, int(n));
}

void replaceFunction(sqlite3_context *c, int, sqlite3_value **argv) {
    ClientFunctions *f = functionsOf(c);
    if (spend(c, f, kCallCost)) return;
    const unsigned char *str = ::sqlite3_value_text(argv[0]);
    if (!str) return;
    const sqlite3_int64 nStr = ::sqlite3_value_bytes(argv[0]);
    const unsigned char *pattern = ::sqlite3_value_text(argv[1]);
    if (!pattern) return;
    if (pattern[0] == 0) return ::sqlite3_result_value(c, argv[0]);
    const sqlite3_int64 nPattern = ::sqlite3_value_bytes(argv[1]);
    const unsigned char *rep = ::sqlite3_value_text(argv[2]);
    if (!rep) return;
    const sqlite3_int64 nRep = ::sqlite3_value_bytes(argv[2]);
    const sqlite3_int64 limit = lengthLimit(c);
    if (nStr + 1 > limit) return ::sqlite3_result_error_toobig(c);
    // The occurrences first (left to right, not overlapping), then the
    // result at its final size.
    std::vector<sqlite3_int64> at;
    sqlite3_int64 nOut = nStr;
    const unsigned char *end = str + nStr;
    for (const unsigned char *from = str;;) {
        bool stop = false;
        const unsigned char *hit = find(c, f, from, end, pattern, std::size_t(nPattern), stop);
        if (stop) return;
        if (!hit) break;
        at.push_back(hit - str);
        nOut += nRep - nPattern;
        if (nOut > limit) return ::sqlite3_result_error_toobig(c);
        from = hit + nPattern;
    }
    auto *out = static_cast<char *>(::sqlite3_malloc64(sqlite3_uint64(nOut) + 1));
    if (!out) return ::sqlite3_result_error_nomem(c);
    sqlite3_int64 i = 0, j = 0;
    for (const sqlite3_int64 a : at) {
        std::memcpy(out + j, str + i, std::size_t(a - i));
        j += a - i;
        std::memcpy(out + j, rep, std::size_t(nRep));
        j += nRep;
        i = a + nPattern;
        if (spend(c, f, nRep + 16)) return ::sqlite3_free(out);
    }
    std::memcpy(out + j, str + i, std::size_t(nStr - i));
    j += nStr - i;
    out[j] = 0;
    if (spend(c, f, nOut)) return ::sqlite3_free(out);
    ::sqlite3_result_text64(c, out, sqlite3_uint64(j), ::sqlite3_free, SQLITE_UTF8);
}

// ---- trim: the set of characters looked up ---------------------------------------------------

// Where the set's first character that matches lies at a place (from the
// front, or ending there from the back), by a scan of the set in its order as
// SQLite does: for a small set, or one with malformed characters of more than
// four bytes. Returns the length taken, 0 when none matches.
struct ScannedSet {
    const unsigned char **chars;
    unsigned *lengths;
    sqlite3_int64 n;
    int match(const unsigned char *p, sqlite3_int64 room, bool back) const {
        for (sqlite3_int64 i = 0; i < n; ++i) {
            const unsigned l = lengths[i];
            if (l <= room && std::memcmp(back ? p - l : p, chars[i], l) == 0) return int(l);
        }
        return 0;
    }
};

// The same answer for a large set of characters of up to four bytes, looked
// up: each character as (length, bytes, place in the set), sorted, only the
// first place of each kept.
struct LookedUpSet {
    uint64_t *entries;
    sqlite3_int64 n;
    static uint64_t entry(unsigned length, uint32_t key, uint64_t index) {
        return uint64_t(length) << 61 | uint64_t(key) << 24 | index;
    }
    int match(const unsigned char *p, sqlite3_int64 room, bool back) const {
        uint64_t best = UINT64_MAX;
        int bestLength = 0;
        for (unsigned l = 1; l <= 4 && l <= room; ++l) {
            uint32_t key = 0;
            std::memcpy(&key, back ? p - l : p, l);
            const uint64_t from = entry(l, key, 0);
            const uint64_t *at = std::lower_bound(entries, entries + n, from);
            if (at != entries + n && (*at >> 24) == (from >> 24) && (*at & 0xffffff) < best) {
                best = *at & 0xffffff;
                bestLength = int(l);
            }
        }
        return bestLength;
    }
};

// Trims with either kind of set; false when the statement must stop.
template <typename Set>
bool trimWith(sqlite3_context *c, ClientFunctions *f, const Set &set, long long perPlace, const unsigned char *&in,
              sqlite3_int64 &nIn) {
    const int sides = flagsOf(c);
    if (sides & 1) {
        while (nIn > 0) {
            const int l = set.match(in, nIn, false);
            if (!l) break;
            in += l;
            nIn -= l;
            if (spend(c, f, perPlace)) return false;
        }
    }
    if (sides & 2) {
        while (nIn > 0) {
            const int l = set.match(in + nIn, nIn, true);
            if (!l) break;
            nIn -= l;
            if (spend(c, f, perPlace)) return false;
        }
    }
    return true;
}

void trimFunction(sqlite3_context *c, int argc, sqlite3_value **argv) {
    ClientFunctions *f = functionsOf(c);
    if (spend(c, f, kCallCost)) return;
    if (::sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
    const unsigned char *in = ::sqlite3_value_text(argv[0]);
    if (!in) return;
    sqlite3_int64 nIn = ::sqlite3_value_bytes(argv[0]);
    const unsigned char *set = reinterpret_cast<const unsigned char *>(" ");
    if (argc == 2 && !(set = ::sqlite3_value_text(argv[1]))) return;
    // The set's characters as SQLite splits it, up to a NUL.
    sqlite3_int64 nChar = 0;
    bool shortChars = true;
    const unsigned char *mark = set;
    for (const unsigned char *z = set; *z;) {
        const unsigned char *next = skipChar(z);
        shortChars = shortChars && next - z <= 4;
        z = next;
        ++nChar;
        if (z - mark >= kWorkUnit) {
            if (spend(c, f, z - mark)) return;
            mark = z;
        }
    }
    // SQLite keeps a pointer and a length for each character of a given set,
    // in one block held to the limit on a value.
    if (argc == 2 && nChar * sqlite3_int64(sizeof(char *) + sizeof(unsigned)) > lengthLimit(c))
        return ::sqlite3_result_error_toobig(c);
    if (nChar > 8 && nChar < (1 << 24) && shortChars) {
        auto *entries = static_cast<uint64_t *>(::sqlite3_malloc64(sqlite3_uint64(nChar) * sizeof(uint64_t)));
        if (!entries) return ::sqlite3_result_error_nomem(c);
        sqlite3_int64 i = 0;
        for (const unsigned char *z = set; *z; ++i) {
            const unsigned char *next = skipChar(z);
            uint32_t key = 0;
            std::memcpy(&key, z, std::size_t(next - z));
            entries[i] = LookedUpSet::entry(unsigned(next - z), key, uint64_t(i));
            z = next;
        }
        std::sort(entries, entries + nChar);
        // The first place of each character stays.
        const sqlite3_int64 kept =
            std::unique(entries, entries + nChar, [](uint64_t a, uint64_t b) { return a >> 24 == b >> 24; }) - entries;
        const bool done = !spend(c, f, nChar * 8) && trimWith(c, f, LookedUpSet{entries, kept}, 8, in, nIn);
        ::sqlite3_free(entries);
        if (!done) return;
    } else if (nChar > 0) {
        // A small set (the default one among them) needs no allocation.
        const unsigned char *few[8];
        unsigned fewLengths[8];
        unsigned char *block = nullptr;
        ScannedSet scanned{few, fewLengths, nChar};
        if (nChar > 8) {
            block = static_cast<unsigned char *>(
                ::sqlite3_malloc64(sqlite3_uint64(nChar) * (sizeof(unsigned char *) + sizeof(unsigned))));
            if (!block) return ::sqlite3_result_error_nomem(c);
            scanned.chars = reinterpret_cast<const unsigned char **>(block);
            scanned.lengths = reinterpret_cast<unsigned *>(block + sqlite3_uint64(nChar) * sizeof(unsigned char *));
        }
        sqlite3_int64 i = 0;
        for (const unsigned char *z = set; *z; ++i) {
            const unsigned char *next = skipChar(z);
            scanned.chars[i] = z;
            scanned.lengths[i] = unsigned(next - z);
            z = next;
        }
        const bool done = trimWith(c, f, scanned, nChar, in, nIn);
        ::sqlite3_free(block);
        if (!done) return;
    }
    ::sqlite3_result_text64(c, reinterpret_cast<const char *>(in), sqlite3_uint64(nIn), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// ---- like and glob ------------------------------------------------------------------------

// LIKE: '%' any run, '_' one character, ASCII letters without case, an
// escape character if given. GLOB: '*', '?', classes "[...]" and "[^...]"
// with ranges, case counts.
constexpr int kLike = 1;
constexpr int kGlob = 2;

struct Pattern {
    struct Token {
        enum Kind : uint8_t { Any, One, Char, Class } kind;
        bool invert = false;
        uint32_t c = 0;                // Char
        uint32_t first = 0, count = 0; // Class: its ranges
    };
    std::vector<Token> tokens;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    bool never = false; // an unclosed class or an escape at the end: nothing matches
    bool noCase = false;
    uint32_t escape = 0;
};

void compile(Pattern &out, const unsigned char *p, bool glob, uint32_t escape) {
    uint32_t matchAll = glob ? '*' : '%';
    uint32_t matchOne = glob ? '?' : '_';
    const uint32_t matchOther = glob ? '[' : escape;
    if (!glob && escape) {
        // An escape character that is a wildcard stops being one.
        if (escape == matchAll) matchAll = 0;
        if (escape == matchOne) matchOne = 0;
    }
    out.noCase = !glob;
    out.escape = escape;
    uint32_t c;
    while ((c = readChar(p)) != 0) {
        Pattern::Token t;
        if (c == matchAll) {
            t.kind = Pattern::Token::Any;
        } else if (c == matchOther && matchOther) {
            if (!glob) {
                c = readChar(p);
                if (c == 0) {
                    out.never = true;
                    return;
                }
                t.kind = Pattern::Token::Char;
                t.c = c;
            } else {
                t.kind = Pattern::Token::Class;
                t.first = uint32_t(out.ranges.size());
                uint32_t prior = 0;
                uint32_t c2 = readChar(p);
                if (c2 == '^') {
                    t.invert = true;
                    c2 = readChar(p);
                }
                if (c2 == ']') {
                    out.ranges.emplace_back(']', ']');
                    c2 = readChar(p);
                }
                while (c2 && c2 != ']') {
                    if (c2 == '-' && p[0] != ']' && p[0] != 0 && prior > 0) {
                        c2 = readChar(p);
                        out.ranges.emplace_back(prior, c2);
                        prior = 0;
                    } else {
                        out.ranges.emplace_back(c2, c2);
                        prior = c2;
                    }
                    c2 = readChar(p);
                }
                if (c2 == 0) {
                    out.never = true;
                    return;
                }
                t.count = uint32_t(out.ranges.size()) - t.first;
            }
        } else if (c == matchOne && matchOne) {
            t.kind = Pattern::Token::One;
        } else {
            t.kind = Pattern::Token::Char;
            t.c = c;
        }
        out.tokens.push_back(t);
    }
}

bool matchesOne(const Pattern &pat, const Pattern::Token &t, uint32_t c) {
    switch (t.kind) {
    case Pattern::Token::One:
        return true;
    case Pattern::Token::Char:
        return t.c == c || (pat.noCase && t.c < 0x80 && c < 0x80 && toLower(uint8_t(t.c)) == toLower(uint8_t(c)));
    case Pattern::Token::Class: {
        bool seen = false;
        for (uint32_t i = t.first; i < t.first + t.count && !seen; ++i)
            seen = c >= pat.ranges[i].first && c <= pat.ranges[i].second;
        return seen != t.invert;
    }
    case Pattern::Token::Any:
        break;
    }
    return false;
}

// After a run, the next place where the token that follows can match: an
// ASCII character is searched for as SQLite does (strcspn; such a byte always
// begins a character). False when there is none (steps < 0: stopped).
bool skipToCandidate(sqlite3_context *c, ClientFunctions *f, const Pattern &pat, const Pattern::Token &next,
                     const unsigned char *&at, long long &steps) {
    if (next.kind != Pattern::Token::Char || next.c >= 0x80) return true;
    char stop[3] = {char(next.c), 0, 0};
    if (pat.noCase) {
        stop[0] = char(toUpper(uint8_t(next.c)));
        stop[1] = char(toLower(uint8_t(next.c)));
    }
    const std::size_t skipped = std::strcspn(reinterpret_cast<const char *>(at), stop);
    at += skipped;
    steps += static_cast<long long>(skipped / 16);
    if (steps >= 4096) {
        if (spend(c, f, steps)) {
            steps = -1;
            return false;
        }
        steps = 0;
    }
    return *at != 0;
}

// Whether the whole of s (up to its NUL) matches. Every token but '%'/'*'
// takes exactly one character, so retrying only the last '%' seen is enough;
// the work (string positions times pattern tokens at worst) is counted.
// -1: stopped.
int matchPattern(sqlite3_context *c, ClientFunctions *f, const Pattern &pat, const unsigned char *s) {
    if (pat.never) return 0;
    const auto &t = pat.tokens;
    const std::size_t k = t.size();
    std::size_t ti = 0;
    const unsigned char *at = s;
    std::size_t star = SIZE_MAX;
    const unsigned char *starAt = nullptr;
    long long steps = 0;
    for (;;) {
        if (++steps >= 4096) {
            if (spend(c, f, steps)) return -1;
            steps = 0;
        }
        if (ti < k && t[ti].kind == Pattern::Token::Any) {
            star = ti++;
            starAt = at;
            if (ti == k) return 1; // a trailing run takes the rest
            if (!skipToCandidate(c, f, pat, t[ti], starAt, steps)) return steps < 0 ? -1 : 0;
            at = starAt;
            continue;
        }
        if (ti < k) {
            if (*at) {
                const unsigned char *next = at;
                const uint32_t ch = readChar(next);
                if (matchesOne(pat, t[ti], ch)) {
                    ++ti;
                    at = next;
                    continue;
                }
            }
        } else if (*at == 0) {
            return 1;
        }
        if (star == SIZE_MAX || *starAt == 0) return 0;
        starAt = skipChar(starAt);
        ti = star + 1;
        if (!skipToCandidate(c, f, pat, t[ti], starAt, steps)) return steps < 0 ? -1 : 0;
        at = starAt;
    }
}

void likeFunction(sqlite3_context *c, int argc, sqlite3_value **argv) {
    ClientFunctions *f = functionsOf(c);
    if (spend(c, f, kCallCost)) return;
    const bool glob = flagsOf(c) == kGlob;
    // This build of SQLite matches no blob with LIKE or GLOB.
    if (::sqlite3_value_type(argv[0]) == SQLITE_BLOB || ::sqlite3_value_type(argv[1]) == SQLITE_BLOB)
        return ::sqlite3_result_int(c, 0);
    sqlite3 *db = ::sqlite3_context_db_handle(c);
    if (::sqlite3_value_bytes(argv[0]) > ::sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1))
        return ::sqlite3_result_error(c, "LIKE or GLOB pattern too complex", -1);
    uint32_t escape = 0;
    if (argc == 3) {
        const unsigned char *e = ::sqlite3_value_text(argv[2]);
        if (!e) return;
        const unsigned char *after = e;
        if (!*after || *skipChar(after) != 0)
            return ::sqlite3_result_error(c, "ESCAPE expression must be a single character", -1);
        escape = readChar(e);
    }
    const unsigned char *pattern = ::sqlite3_value_text(argv[0]);
    const unsigned char *s = ::sqlite3_value_text(argv[1]);
    if (!pattern || !s) return;
    // The compiled pattern stays with a constant pattern argument.
    auto *compiled = static_cast<Pattern *>(::sqlite3_get_auxdata(c, 0));
    if (!compiled || compiled->escape != escape) {
        auto made = std::make_unique<Pattern>();
        compile(*made, pattern, glob, escape);
        if (spend(c, f, sqlite3_int64(made->tokens.size()))) return;
        compiled = made.get();
        ::sqlite3_set_auxdata(c, 0, made.release(), [](void *p) { delete static_cast<Pattern *>(p); });
        if (!::sqlite3_get_auxdata(c, 0)) {
            // Not kept (no memory): compile a copy for this call.
            Pattern local;
            compile(local, pattern, glob, escape);
            const int m = matchPattern(c, f, local, s);
            if (m >= 0) ::sqlite3_result_int(c, m);
            return;
        }
    }
    const int m = matchPattern(c, f, *compiled, s);
    if (m >= 0) ::sqlite3_result_int(c, m);
}

// ---- the genuine built-ins on a private connection ----------------------------------------

// Returns its first argument with the subtype given as the second: a value's
// subtype (the json functions' mark) does not pass through a bound parameter.
void subtyped(sqlite3_context *c, int, sqlite3_value **argv) {
    ::sqlite3_result_value(c, argv[0]);
    ::sqlite3_result_subtype(c, unsigned(::sqlite3_value_int(argv[1])));
}

// Returns its argument and keeps its subtype for the caller, which a result
// column does not hand out.
void capture(sqlite3_context *c, int, sqlite3_value **argv) {
    static_cast<ClientFunctions *>(::sqlite3_user_data(c))->capturedSubtype = int(::sqlite3_value_subtype(argv[0]));
    ::sqlite3_result_value(c, argv[0]);
}

sqlite3 *delegateConnection(ClientFunctions *f) {
    if (f->delegate) return f->delegate;
    sqlite3 *d = nullptr;
    if (::sqlite3_open_v2(":memory:", &d, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        ::sqlite3_close(d);
        return nullptr;
    }
    ::sqlite3_create_function_v2(d, "kesta_subtyped", 2, SQLITE_UTF8, nullptr, &subtyped, nullptr, nullptr, nullptr);
    ::sqlite3_create_function_v2(d, "kesta_capture", 1, SQLITE_UTF8, f, &capture, nullptr, nullptr, nullptr);
    f->delegate = d;
    return d;
}

sqlite3_stmt *delegateStatement(ClientFunctions *f, const void *function, const char *name, int argc,
                                sqlite3_value **argv) {
    bool subtypes = false;
    for (int i = 0; i < argc && !subtypes; ++i) subtypes = ::sqlite3_value_subtype(argv[i]) != 0;
    if (!subtypes) {
        const auto it = f->plain.find(function);
        if (it != f->plain.end() && std::size_t(argc) < it->second.size() && it->second[std::size_t(argc)])
            return it->second[std::size_t(argc)];
    }
    sqlite3 *d = delegateConnection(f);
    if (!d) return nullptr;
    auto arg = [&](int i) {
        const unsigned subtype = ::sqlite3_value_subtype(argv[i]);
        const std::string p = '?' + std::to_string(i + 1);
        return subtype ? "kesta_subtyped(" + p + ", " + std::to_string(subtype) + ')' : p;
    };
    // Only the json functions give their results a subtype.
    const bool capture = name[0] == '-' || std::strncmp(name, "json", 4) == 0;
    std::string sql = capture ? "SELECT kesta_capture(" : "SELECT ";
    if (name[0] == '-') { // -> and ->> are operators
        sql += arg(0) + ' ' + name + ' ' + arg(1);
    } else {
        sql += name;
        sql += '(';
        for (int i = 0; i < argc; ++i) sql += (i ? ", " : "") + arg(i);
        sql += ')';
    }
    if (capture) sql += ')';
    const auto it = f->statements.find(sql);
    if (it != f->statements.end()) return it->second;
    if (f->statements.size() >= kMostStatements) f->dropStatements();
    sqlite3_stmt *st = nullptr;
    if (::sqlite3_prepare_v2(d, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        ::sqlite3_finalize(st);
        return nullptr;
    }
    f->statements.emplace(sql, st);
    if (!subtypes) {
        auto &byCount = f->plain[function];
        if (byCount.size() <= std::size_t(argc)) byCount.resize(std::size_t(argc) + 1);
        byCount[std::size_t(argc)] = st;
    }
    return st;
}

void delegated(sqlite3_context *c, int argc, sqlite3_value **argv) {
    ClientFunctions *f = functionsOf(c);
    const Registration *r = static_cast<Registration *>(::sqlite3_user_data(c));
    const char *name = r->name;
    sqlite3_int64 in = kCallCost;
    for (int i = 0; i < argc; ++i) {
        const int type = ::sqlite3_value_type(argv[i]);
        if (type == SQLITE_TEXT || type == SQLITE_BLOB) in += ::sqlite3_value_bytes(argv[i]);
    }
    if (spend(c, f, in)) return;
    sqlite3_stmt *st = delegateStatement(f, r, name, argc, argv);
    if (!st) {
        if (f->delegate) return ::sqlite3_result_error(c, ::sqlite3_errmsg(f->delegate), -1);
        return ::sqlite3_result_error_nomem(c);
    }
    ::sqlite3_limit(f->delegate, SQLITE_LIMIT_LENGTH, int(lengthLimit(c)));
    // The arguments as they are, not copied: they outlive the call.
    int rc = SQLITE_OK;
    for (int i = 0; i < argc && rc == SQLITE_OK; ++i) {
        sqlite3_value *v = argv[i];
        switch (::sqlite3_value_type(v)) {
        case SQLITE_INTEGER:
            rc = ::sqlite3_bind_int64(st, i + 1, ::sqlite3_value_int64(v));
            break;
        case SQLITE_FLOAT:
            rc = ::sqlite3_bind_double(st, i + 1, ::sqlite3_value_double(v));
            break;
        case SQLITE_TEXT: {
            const auto *t = reinterpret_cast<const char *>(::sqlite3_value_text(v));
            rc = ::sqlite3_bind_text64(st, i + 1, t, sqlite3_uint64(::sqlite3_value_bytes(v)), SQLITE_STATIC,
                                       SQLITE_UTF8);
            break;
        }
        case SQLITE_BLOB: {
            const void *b = ::sqlite3_value_blob(v);
            const int n = ::sqlite3_value_bytes(v);
            // An empty blob has no bytes to point at, and a null pointer binds NULL.
            rc = n ? ::sqlite3_bind_blob64(st, i + 1, b, sqlite3_uint64(n), SQLITE_STATIC)
                   : ::sqlite3_bind_zeroblob(st, i + 1, 0);
            break;
        }
        default:
            rc = ::sqlite3_bind_null(st, i + 1);
            break;
        }
    }
    f->capturedSubtype = 0;
    if (rc == SQLITE_OK) rc = ::sqlite3_step(st);
    sqlite3_int64 out = 0;
    if (rc == SQLITE_ROW) {
        sqlite3_value *v = ::sqlite3_column_value(st, 0);
        out = ::sqlite3_value_bytes(v);
        ::sqlite3_result_value(c, v);
        if (f->capturedSubtype) ::sqlite3_result_subtype(c, unsigned(f->capturedSubtype));
    } else {
        const int code = ::sqlite3_extended_errcode(f->delegate) & 0xff;
        if (code == SQLITE_NOMEM) {
            ::sqlite3_result_error_nomem(c);
        } else if (code == SQLITE_TOOBIG) {
            ::sqlite3_result_error_toobig(c);
        } else {
            ::sqlite3_result_error(c, ::sqlite3_errmsg(f->delegate), -1);
            if (code != SQLITE_OK && code != SQLITE_ERROR) ::sqlite3_result_error_code(c, code);
        }
    }
    ::sqlite3_reset(st);
    ::sqlite3_clear_bindings(st);
    if (rc == SQLITE_ROW) spend(c, f, out);
}

// ---- registration -------------------------------------------------------------------------

using Function = void (*)(sqlite3_context *, int, sqlite3_value **);

constexpr int kDeterministic = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;

struct Entry {
    const char *name;
    int nArg;
    int flags;
    Function function;
    int data;
};

// The built-ins' own flags, and innocuous: the built-ins may be used in
// views, indexes and triggers with trusted_schema off, and so may these.
constexpr Entry kEntries[] = {
    {"upper", 1, kDeterministic, &changeCase<true>, 0},
    {"lower", 1, kDeterministic, &changeCase<false>, 0},
    {"length", 1, kDeterministic, &lengthFunction, 0},
    {"hex", 1, kDeterministic, &hexFunction, 0},
    {"zeroblob", 1, kDeterministic, &zeroblobFunction, 0},
    {"randomblob", 1, SQLITE_UTF8 | SQLITE_INNOCUOUS, &randomblobFunction, 0},
    {"substr", 2, kDeterministic, &substrFunction, 0},
    {"substr", 3, kDeterministic, &substrFunction, 0},
    {"substring", 2, kDeterministic, &substrFunction, 0},
    {"substring", 3, kDeterministic, &substrFunction, 0},
    {"instr", 2, kDeterministic, &instrFunction, 0},
    {"replace", 3, kDeterministic, &replaceFunction, 0},
    {"ltrim", 1, kDeterministic, &trimFunction, 1},
    {"ltrim", 2, kDeterministic, &trimFunction, 1},
    {"rtrim", 1, kDeterministic, &trimFunction, 2},
    {"rtrim", 2, kDeterministic, &trimFunction, 2},
    {"trim", 1, kDeterministic, &trimFunction, 3},
    {"trim", 2, kDeterministic, &trimFunction, 3},
    {"like", 2, kDeterministic, &likeFunction, kLike},
    {"like", 3, kDeterministic, &likeFunction, kLike},
    {"glob", 2, kDeterministic, &likeFunction, kGlob},
    // Too large to write again faithfully: the genuine ones, after the check.
    {"printf", -1, kDeterministic, &delegated, 0},
    {"format", -1, kDeterministic, &delegated, 0},
    {"quote", 1, kDeterministic, &delegated, 0},
    {"soundex", 1, kDeterministic, &delegated, 0},
    {"json", 1, kDeterministic, &delegated, 0},
    {"json_array", -1, kDeterministic, &delegated, 0},
    {"json_array_length", 1, kDeterministic, &delegated, 0},
    {"json_array_length", 2, kDeterministic, &delegated, 0},
    {"json_extract", -1, kDeterministic, &delegated, 0},
    {"json_insert", -1, kDeterministic, &delegated, 0},
    {"json_object", -1, kDeterministic, &delegated, 0},
    {"json_patch", 2, kDeterministic, &delegated, 0},
    {"json_quote", 1, kDeterministic, &delegated, 0},
    {"json_remove", -1, kDeterministic, &delegated, 0},
    {"json_replace", -1, kDeterministic, &delegated, 0},
    {"json_set", -1, kDeterministic, &delegated, 0},
    {"json_type", 1, kDeterministic, &delegated, 0},
    {"json_type", 2, kDeterministic, &delegated, 0},
    {"json_valid", 1, kDeterministic, &delegated, 0},
    {"->", 2, kDeterministic, &delegated, 0},
    {"->>", 2, kDeterministic, &delegated, 0},
};

void unregister(void *p) {
    auto *r = static_cast<Registration *>(p);
    ClientFunctions *f = r->functions;
    delete r;
    if (--f->registrations == 0) delete f;
}

} // namespace

ClientFunctions *installClientFunctions(sqlite3 *h, StopCheck check, void *ctx) {
    auto *f = new ClientFunctions;
    f->check = check;
    f->ctx = ctx;
    f->registrations = 1; // held until every registration has been made
    for (const Entry &e : kEntries) {
        ++f->registrations;
        // A failed registration calls unregister itself.
        ::sqlite3_create_function_v2(h, e.name, e.nArg, e.flags, new Registration{f, e.data, e.name}, e.function,
                                     nullptr, nullptr, &unregister);
    }
    if (--f->registrations == 0) {
        delete f;
        return nullptr;
    }
    return f;
}

void detachClientFunctions(ClientFunctions *functions) {
    if (!functions) return;
    functions->check = nullptr;
    functions->ctx = nullptr;
}

} // namespace db
