/*
 * Implements CharacterSet as a bitmap for ASCII plus, for every other scalar, an optional shared
 * predicate overridden by two exception sets, added_ and removed_. The named sets are built once
 * in function-local statics. Union and subtraction with a predicate-backed operand capture copies
 * of both sets in a new predicate, so later edits to either operand do not reach the result. The
 * percent-encoding functions share the same UTF-8 decoder, which also defines what isValidUTF8
 * accepts.
 */
#include "platform/text/CharacterSet.hpp"

#include <unicode/uchar.h>

namespace platform {

namespace {

// Decodes one UTF-8 scalar at s[i] and advances i; false on invalid input (i unchanged).
bool nextScalar(std::string_view s, std::size_t& i, char32_t& out) {
    // Precondition: i < s.size(). Lead bytes 0xC0, 0xC1 and 0xF5 and above are rejected outright,
    // as are stray continuation bytes 0x80 to 0xBF.
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) { out = c; ++i; return true; }
    std::size_t n;
    char32_t v;
    if (c >= 0xC2 && c <= 0xDF) { n = 1; v = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 2; v = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 3; v = c & 0x07; }
    else return false;
    // All n continuation bytes must exist. For example, with size 3, i = 0 and n = 2, the last
    // needed byte is s[2], so 2 >= 3 fails and decoding goes on.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
        auto cc = static_cast<uint8_t>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return false;
        v = (v << 6) | (cc & 0x3F);
    }
    // Rejects overlong three-byte forms and surrogates. E0 80 80 decodes to 0, which is below
    // 0x800; ED A0 80 decodes to 0xD800.
    if (n == 2 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) return false;
    // Rejects overlong four-byte forms and values past U+10FFFF, which F4 90 80 80 would give.
    if (n == 3 && (v < 0x10000 || v > 0x10FFFF)) return false;
    out = v;
    // Skips the lead byte and its n continuation bytes.
    i += n + 1;
    return true;
}

// An invalid byte is skipped alone, so "A\xFFB" yields 'A' then 'B'.
template <class F> void forEachScalar(std::string_view s, F&& f) {
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t c;
        if (nextScalar(s, i, c)) f(c);
        else ++i;
    }
}

// U_GET_GC_MASK gives the one bit of c's general category, so any overlap with mask means c is in
// one of the listed categories.
bool isCategory(char32_t c, uint32_t mask) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & mask) != 0; }

// No predicate is set, so no non-ASCII scalar is a member unless chars itself holds one.
CharacterSet makeASCII(std::string_view chars) {
    CharacterSet s;
    s.insert(std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"));
    s.insert(chars);
    return s;
}

} // namespace

CharacterSet CharacterSet::charactersIn(std::string_view utf8) {
    CharacterSet s;
    s.insert(utf8);
    return s;
}

// Inverting the empty set sets all 128 ASCII bits and wraps a null predicate in a negation that is
// true for every scalar.
CharacterSet CharacterSet::all() {
    CharacterSet s;
    s.invert();
    return s;
}

const CharacterSet& CharacterSet::urlUserAllowed() {
    static const CharacterSet s = makeASCII("-._~!$&'()*+,;=");
    return s;
}
const CharacterSet& CharacterSet::urlPasswordAllowed() {
    static const CharacterSet s = makeASCII("-._~!$&'()*+,;=");
    return s;
}
const CharacterSet& CharacterSet::urlHostAllowed() {
    static const CharacterSet s = makeASCII("-._~!$&'()*+,;=:[]");
    return s;
}
const CharacterSet& CharacterSet::urlPathAllowed() {
    static const CharacterSet s = makeASCII("-._~!$&'()*+,=:@/");
    return s;
}
const CharacterSet& CharacterSet::urlQueryAllowed() {
    static const CharacterSet s = makeASCII("-._~!$&'()*+,;=:@/?");
    return s;
}
const CharacterSet& CharacterSet::urlFragmentAllowed() {
    static const CharacterSet s = makeASCII("-._~!$&'()*+,;=:@/?");
    return s;
}

// contains never consults the predicate below 128, so the predicate is also run over ASCII once to
// fill the bitmap.
#define PLATFORM_CLASS_SET(fn, expr)                                                                \
    const CharacterSet& CharacterSet::fn() {                                                        \
        static const CharacterSet s = [] {                                                          \
            CharacterSet r;                                                                         \
            r.predicate_ = std::make_shared<const Predicate>([](char32_t c) { return (expr); });   \
            for (char32_t c = 0; c < 128; ++c)                                                      \
                if ((*r.predicate_)(c)) r.ascii_.set(c);                                            \
            return r;                                                                               \
        }();                                                                                        \
        return s;                                                                                   \
    }
PLATFORM_CLASS_SET(alphanumerics, isCategory(c, U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK))
PLATFORM_CLASS_SET(letters, isCategory(c, U_GC_L_MASK | U_GC_M_MASK))
PLATFORM_CLASS_SET(decimalDigits, isCategory(c, U_GC_ND_MASK))
PLATFORM_CLASS_SET(whitespaces, c == U'\t' || isCategory(c, U_GC_ZS_MASK))
PLATFORM_CLASS_SET(whitespacesAndNewlines, c == U'\t' || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 ||
                                               c == 0x2029 || isCategory(c, U_GC_ZS_MASK))
#undef PLATFORM_CLASS_SET

bool CharacterSet::nonASCIIContains(char32_t c) const {
    // insert and remove keep added_ and removed_ disjoint, so checking added_ first decides
    // nothing on its own.
    if (added_.count(c)) return true;
    if (removed_.count(c)) return false;
    return predicate_ && (*predicate_)(c);
}

bool CharacterSet::contains(char32_t c) const { return c < 128 ? ascii_.test(c) : nonASCIIContains(c); }

void CharacterSet::insert(char32_t c) {
    // A non-ASCII scalar goes into added_ only when the predicate lacks it. Keeping the exceptions
    // minimal lets operator== compare them directly when two sets share a predicate.
    if (c < 128) { ascii_.set(c); return; }
    removed_.erase(c);
    if (!(predicate_ && (*predicate_)(c))) added_.insert(c);
}

void CharacterSet::remove(char32_t c) {
    if (c < 128) { ascii_.reset(c); return; }
    added_.erase(c);
    // A scalar goes into removed_ only if the predicate would otherwise report it.
    if (predicate_ && (*predicate_)(c)) removed_.insert(c);
}

void CharacterSet::insert(std::string_view chars) { forEachScalar(chars, [&](char32_t c) { insert(c); }); }
void CharacterSet::remove(std::string_view chars) { forEachScalar(chars, [&](char32_t c) { remove(c); }); }

// Swapping the exceptions keeps each one's meaning under negation. An empty set plus é, once
// inverted, holds everything but é, with é in removed_.
void CharacterSet::invert() {
    ascii_.flip();
    auto old = predicate_;
    predicate_ = std::make_shared<const Predicate>([old](char32_t c) { return !(old && (*old)(c)); });
    std::swap(added_, removed_);
}

void CharacterSet::formUnion(const CharacterSet& o) {
    ascii_ |= o.ascii_;
    // Without a predicate, o's non-ASCII members are exactly its added_, and its removed_ has no
    // effect.
    if (!o.predicate_) {
        for (char32_t c : o.added_) insert(c);
        return;
    }
    // The snapshot must be taken before the exceptions are cleared, since it is what still holds
    // them. Its own ascii_ is already merged but goes unused by nonASCIIContains.
    auto a = std::make_shared<const CharacterSet>(*this);
    auto b = std::make_shared<const CharacterSet>(o);
    predicate_ = std::make_shared<const Predicate>([a, b](char32_t c) { return a->nonASCIIContains(c) || b->nonASCIIContains(c); });
    added_.clear();
    removed_.clear();
}

void CharacterSet::subtract(const CharacterSet& o) {
    ascii_ &= ~o.ascii_;
    // As in formUnion, o's non-ASCII members are just its added_.
    if (!o.predicate_) {
        for (char32_t c : o.added_) remove(c);
        return;
    }
    auto a = std::make_shared<const CharacterSet>(*this);
    auto b = std::make_shared<const CharacterSet>(o);
    predicate_ = std::make_shared<const Predicate>([a, b](char32_t c) { return a->nonASCIIContains(c) && !b->nonASCIIContains(c); });
    added_.clear();
    removed_.clear();
}

CharacterSet CharacterSet::adding(std::string_view chars) const { CharacterSet s = *this; s.insert(chars); return s; }
CharacterSet CharacterSet::removing(std::string_view chars) const { CharacterSet s = *this; s.remove(chars); return s; }
CharacterSet CharacterSet::union_(const CharacterSet& o) const { CharacterSet s = *this; s.formUnion(o); return s; }
CharacterSet CharacterSet::subtracting(const CharacterSet& o) const { CharacterSet s = *this; s.subtract(o); return s; }
CharacterSet CharacterSet::inverted() const { CharacterSet s = *this; s.invert(); return s; }

// Copies share the predicate pointer, so a copy edited only with insert and remove is compared
// quickly through its exception sets.
bool CharacterSet::operator==(const CharacterSet& o) const {
    if (ascii_ != o.ascii_) return false;
    if (predicate_ == o.predicate_) return added_ == o.added_ && removed_ == o.removed_;
    // Different predicates: compare scalar by scalar (slow; for tests and rare uses).
    for (char32_t c = 128; c <= 0x10FFFF; ++c) {
        // Skips the surrogate range, which holds no scalars.
        if (c == 0xD800) c = 0xE000;
        if (nonASCIIContains(c) != o.nonASCIIContains(c)) return false;
    }
    return true;
}

// ---- Percent coding -----------------------------------------------------------------------------

bool isValidUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t c;
        if (!nextScalar(text, i, c)) return false;
    }
    return true;
}

// Each decoded scalar is copied as its original bytes if allowed; otherwise each of its bytes is
// escaped. "Ü" (C3 9C) becomes "%C3%9C" and a space becomes "%20". The first invalid sequence ends
// the call with no value.
std::optional<std::string> addingPercentEncoding(std::string_view text, const CharacterSet& allowed) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        char32_t c;
        if (!nextScalar(text, i, c)) return std::nullopt;
        if (allowed.contains(c)) {
            out.append(text.substr(start, i - start));
        } else {
            for (std::size_t k = start; k < i; ++k) {
                auto b = static_cast<uint8_t>(text[k]);
                out += '%';
                // The high nibble is written first: 0xC3 gives 'C' then '3'.
                out += hex[b >> 4];
                out += hex[b & 15];
            }
        }
    }
    return out;
}

namespace {

// Accepts both cases of hex digit; -1 marks anything else.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::optional<std::string> removingPercentEncoding(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two characters must follow '%'. For "%4", i + 2 = 2 is not below the size 2, so the call
        // fails.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "%C3" gives the byte 0xC3; i moves past both digits.
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
    }
    // Validity is checked on the whole output, so "%C3" alone fails while "%C3%9C" gives "Ü".
    if (!isValidUTF8(out)) return std::nullopt;
    return out;
}

std::string percentDecodedBytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // hi is -1 unless a '%' has two characters after it, and lo is -1 unless both are hex.
        // "%%41" gives "%A": the first '%' stays and "%41" decodes. Output is never rescanned, so
        // "%2541" gives "%41".
        const int hi = text[i] == '%' && i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
        const int lo = hi >= 0 ? hexValue(text[i + 2]) : -1;
        if (lo < 0) {
            out += text[i];
            continue;
        }
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
    }
    return out;
}

} // namespace platform
