// Numbers written as text in a .vtu file (see text_numbers.h), read once each as the type they are declared as.
#include "text_numbers.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>
#include <type_traits>

#include "refusals.h"

namespace vespane::io {

namespace {

const char *skip_space(const char *p, const char *e) {
    while (p < e && is_space(*p)) ++p;
    return p;
}

const char *token_end(const char *p, const char *e) {
    while (p < e && !is_space(*p)) ++p;
    return p;
}

/// Whether a decimal number in [first, last) that from_chars found out of range lies below one in
/// magnitude: such a value is either below the type's smallest step or beyond its largest value, so
/// the decimal exponent of its first digit that is not 0 tells which. [O(length of the number)]
bool below_one(const char *first, const char *last) {
    const char *p = first;
    if (p < last && (*p == '-' || *p == '+')) ++p;
    // The value is 0.d1d2... times ten to the power `scale`, d1 its first digit that is not 0.
    long long scale = 0;
    bool point = false, significant = false;
    for (; p < last && ((*p >= '0' && *p <= '9') || *p == '.'); ++p) {
        if (*p == '.') {
            point = true;
        } else if (*p != '0' || significant) {
            significant = true;
            if (!point) ++scale;
        } else if (point) {
            --scale;
        }
    }
    if (p < last && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool negative = p < last && *p == '-';
        if (p < last && (*p == '-' || *p == '+')) ++p;
        // Held far beyond every type's range, far within the counter's.
        constexpr long long kBound = 1'000'000'000'000LL;
        long long exponent = 0;
        for (; p < last && *p >= '0' && *p <= '9'; ++p) exponent = std::min(exponent * 10 + (*p - '0'), kBound);
        scale += negative ? -exponent : exponent;
    }
    return scale <= 0;
}

/// A refused value as a message shows it: shortened, since a message that repeats a huge token
/// helps nobody.
std::string shown_token(const char *start, const char *end) {
    constexpr std::ptrdiff_t shown = 40;
    std::string token(start, end - start > shown ? start + shown : end);
    if (end - start > shown) token += "...";
    return token;
}

/// Whether [first, last) is one floating-point number, in range or not.
bool reads_as_float(const char *first, const char *last) {
    double value = 0;
    const auto r = std::from_chars(first, last, value);
    return first != last && r.ptr == last && (r.ec == std::errc() || r.ec == std::errc::result_out_of_range);
}

/// Refuses the token at `start`: out of range for `type`, a number where an integer belongs, or no
/// number at all. `number` is where the number begins once a leading '+' is passed. Kept out of line,
/// so the loop that reads every value stays small (about a tenth quicker).
[[noreturn, gnu::cold, gnu::noinline]] void refuse_value(const char *start, const char *number, const char *e,
                                                         Scalar type, bool out_of_range, const std::string &what) {
    const char *end = token_end(start, e);
    const std::string token = shown_token(start, end);
    if (out_of_range) throw FormatError(what + " holds a value out of range for " + scalar_name(type) + ": " + token);
    if (type != Scalar::Float32 && type != Scalar::Float64 && reads_as_float(number, end))
        throw FormatError(what + " holds a value that is not an integer: " + token);
    throw FormatError(what + " holds a value that is not a number: " + token);
}

/// Reads one value at p (white space already skipped) as the type T it is declared as, once: an
/// integer within T's range, a float rounded to the nearest T (so Float32 text is never rounded
/// twice). As VTK reads them, a float below T's smallest step is the zero of its sign and "-0" is
/// 0 in every integer type. Returns the position after the value.
template <typename T>
const char *read_value(const char *p, const char *e, T &value, Scalar type, const std::string &what) {
    const char *start = p;
    if (*p == '+' && p + 1 < e && *(p + 1) != '-') ++p;
    const char *number = p;
    bool negative = false;
    if constexpr (std::is_unsigned_v<T>) {
        // from_chars takes no sign for unsigned types: the digits after it decide.
        negative = *p == '-';
        if (negative) ++p;
    }
    const auto r = std::from_chars(p, e, value);
    const bool whole = r.ptr == e || is_space(*r.ptr);
    if (r.ec == std::errc() && whole && (!negative || value == 0)) return r.ptr;
    if constexpr (std::is_floating_point_v<T>) {
        if (r.ec == std::errc::result_out_of_range && whole && below_one(p, r.ptr)) {
            value = *p == '-' ? -T(0) : T(0);
            return r.ptr;
        }
    }
    const bool out_of_range = r.ec == std::errc::result_out_of_range || (r.ec == std::errc() && negative);
    refuse_value(start, number, e, type, whole && out_of_range, what);
}

/// Parses whitespace-separated numbers of `type` into `bytes`. With a known `expected` count the
/// buffer is sized once and extra values are only counted; returns the number of values read. Kept
/// out of line, each type on its own: inlined together into parse_values, the ten share one function's
/// growth limit, and which of them the compiler then leaves calling the vector's insert for every value
/// turns on what else the unit holds (the Int64 cells of a file read about a fifth slower).
template <typename T>
[[gnu::noinline]] std::size_t parse_typed(std::string_view body, Scalar type, std::size_t expected,
                                          Bytes &bytes, const std::string &what) {
    const char *p = body.data();
    const char *e = p + body.size();
    std::size_t count = 0;
    // A declared count is trusted for sizing only when the text could hold it (every value takes at
    // least one character and a separator), so a false count in a small file cannot claim memory.
    const bool known = expected != kUnknown && expected <= body.size() / 2 + 1;
    if (known) taking_memory(what + "'s data", expected * sizeof(T), [&] { bytes.assign(expected * sizeof(T), 0); });
    for (;;) {
        p = skip_space(p, e);
        if (p == e) break;
        T value{};
        p = read_value(p, e, value, type, what);
        if (known) {
            if (count < expected) std::memcpy(bytes.data() + count * sizeof(T), &value, sizeof(T));
        } else {
            const auto *raw = reinterpret_cast<const unsigned char *>(&value);
            bytes.insert(bytes.end(), raw, raw + sizeof(T));
        }
        ++count;
    }
    return count;
}

}  // namespace

std::size_t parse_values(std::string_view body, Scalar type, std::size_t expected, Bytes &bytes,
                         const std::string &what) try {
    switch (type) {
        case Scalar::Int8: return parse_typed<std::int8_t>(body, type, expected, bytes, what);
        case Scalar::UInt8: return parse_typed<std::uint8_t>(body, type, expected, bytes, what);
        case Scalar::Int16: return parse_typed<std::int16_t>(body, type, expected, bytes, what);
        case Scalar::UInt16: return parse_typed<std::uint16_t>(body, type, expected, bytes, what);
        case Scalar::Int32: return parse_typed<std::int32_t>(body, type, expected, bytes, what);
        case Scalar::UInt32: return parse_typed<std::uint32_t>(body, type, expected, bytes, what);
        case Scalar::Int64: return parse_typed<std::int64_t>(body, type, expected, bytes, what);
        case Scalar::UInt64: return parse_typed<std::uint64_t>(body, type, expected, bytes, what);
        case Scalar::Float32: return parse_typed<float>(body, type, expected, bytes, what);
        case Scalar::Float64: return parse_typed<double>(body, type, expected, bytes, what);
    }
    throw FormatError(what + " has an unknown scalar type");
} catch (const std::bad_alloc &) {
    // Values of no stated count take memory as they are read: they needed more than they had when it failed.
    refuse_memory(what + "'s data", bytes.size(), true);
}

std::size_t parse_count(const Tag &tag, std::string_view key, bool required) {
    const std::string *text = tag.find(key);
    if (!text) {
        if (required) throw FormatError("<" + std::string(tag.name) + "> has no " + std::string(key));
        return kUnknown;
    }
    std::size_t value = 0;
    auto r = std::from_chars(text->data(), text->data() + text->size(), value);
    if (r.ec != std::errc() || r.ptr != text->data() + text->size() || text->empty())
        throw FormatError("<" + std::string(tag.name) + "> has a bad " + std::string(key) + ": " + quoted(*text));
    // No count can exceed the largest index; the very largest value is also the "not given" mark.
    if (value > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()))
        throw FormatError("<" + std::string(tag.name) + "> has a " + std::string(key) + " too large to be a count: " +
                          quoted(*text));
    return value;
}

}  // namespace vespane::io
