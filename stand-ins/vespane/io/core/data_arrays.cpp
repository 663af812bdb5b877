// The arrays of a .vtu file (see data_arrays.h), and VTK's scalar types by name and size.
#include "data_arrays.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "refusals.h"
#include "text_numbers.h"

namespace vespane::io {

namespace {

// One row of the table behind the three lookups below, which turn a scalar type into its size or
// name and a file's type name back into a scalar type. read_array takes the declared type from
// this table, reads the values in that type, checks their count against the tuples and components,
// and only then hands them to converted when the array must be Float64 or Int64. Every failed
// check throws a FormatError that names the array.
struct ScalarInfo {
    Scalar type;
    const char *name;
    std::size_t size;
};

constexpr ScalarInfo kScalars[] = {
    {Scalar::Int8, "Int8", 1},     {Scalar::UInt8, "UInt8", 1},     {Scalar::Int16, "Int16", 2},
    {Scalar::UInt16, "UInt16", 2}, {Scalar::Int32, "Int32", 4},     {Scalar::UInt32, "UInt32", 4},
    {Scalar::Int64, "Int64", 8},   {Scalar::UInt64, "UInt64", 8},   {Scalar::Float32, "Float32", 4},
    {Scalar::Float64, "Float64", 8},
};

}  // namespace

// Searches the table and gives 0 for a type without a row. read_array divides by this size, which
// works because its declared type came from the same table.
std::size_t scalar_size(Scalar type) {
    for (const auto &info : kScalars)
        if (info.type == type) return info.size;
    return 0;
}

const char *scalar_name(Scalar type) {
    for (const auto &info : kScalars)
        if (info.type == type) return info.name;
    return "?";
}

// Matches the whole name, case included, and leaves `type` untouched when it returns false.
bool scalar_from_name(std::string_view name, Scalar &type) {
    for (const auto &info : kScalars) {
        if (name == info.name) {
            type = info.type;
            return true;
        }
    }
    return false;
}

namespace {

/// Calls `visit` with a value of the C++ type of `type`.
template <typename Visit>
decltype(auto) visit_scalar(Scalar type, Visit &&visit) {
    // The zero passed to `visit` only carries a C++ type. Each call must return the same type,
    // since one return type is deduced for all the cases.
    switch (type) {
        case Scalar::Int8: return visit(std::int8_t());
        case Scalar::UInt8: return visit(std::uint8_t());
        case Scalar::Int16: return visit(std::int16_t());
        case Scalar::UInt16: return visit(std::uint16_t());
        case Scalar::Int32: return visit(std::int32_t());
        case Scalar::UInt32: return visit(std::uint32_t());
        case Scalar::Int64: return visit(std::int64_t());
        case Scalar::UInt64: return visit(std::uint64_t());
        case Scalar::Float32: return visit(float());
        case Scalar::Float64: break;
    }
    // Float64 leaves the switch to end here, so every path returns a value.
    return visit(double());
}

/// Values of the declared type widened to Float64 (points) or Int64 (cells).
Bytes converted(const Bytes &raw, Scalar from, Scalar to, const std::string &what) {
    return visit_scalar(from, [&](auto zero) {
        using From = decltype(zero);
        const std::size_t count = raw.size() / sizeof(From);
        // Both targets, double and std::int64_t, take 8 bytes, so three Float32 values (12 bytes)
        // become 24.
        Bytes out = taking_memory(what + "'s data", count * 8, [&] { return Bytes(count * 8); });
        for (std::size_t i = 0; i < count; ++i) {
            From value;
            // Copied rather than read through a cast pointer, so the bytes need no alignment for
            // From.
            std::memcpy(&value, raw.data() + i * sizeof(From), sizeof(From));
            if (to == Scalar::Float64) {
                const auto wide = static_cast<double>(value);
                std::memcpy(out.data() + i * 8, &wide, 8);
                continue;
            }
            std::int64_t index = 0;
            if constexpr (std::is_floating_point_v<From>) {
                // Every value of the range is below 2^63 and at least -2^63, both exact in floating point.
                if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0) || std::trunc(value) != value)
                    throw FormatError(what + " holds a value that is not an integer: " + std::to_string(value));
                // NaN fails both comparisons above, so it is refused along with infinities and
                // fractions: 3.0 becomes 3, 2.5 throws.
                index = static_cast<std::int64_t>(value);
            } else if constexpr (std::is_same_v<From, std::uint64_t>) {
                // The largest value let through is 2^63 - 1; 2^63 would not fit a signed index.
                if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    throw FormatError(what + " holds a value out of range for " + scalar_name(to) + ": " +
                                      std::to_string(value));
                index = static_cast<std::int64_t>(value);
            } else {
                index = static_cast<std::int64_t>(value);
            }
            std::memcpy(out.data() + i * 8, &index, 8);
        }
        return out;
    });
}

}  // namespace

Array read_array(const Tag &tag, std::string_view body, std::size_t tuples, Scalar forced, bool force,
                 const DataContext &data) {
    Array array;
    if (const std::string *name = tag.find("Name")) array.name = *name;
    std::string what = std::string(tag.name) + " " + quoted(array.name);
    const std::string *format = tag.find("format");
    if (!format) throw FormatError(what + " has no format");
    if (*format != "ascii" && *format != "binary" && *format != "appended")
        throw FormatError(what + " has an unsupported format " + quoted(*format));
    const std::string *type_name = tag.find("type");
    Scalar declared;
    if (!type_name || !scalar_from_name(*type_name, declared))
        throw FormatError(what + " has an unsupported type " + (type_name ? quoted(*type_name) : std::string("(none)")));
    array.type = force ? forced : declared;
    std::size_t components = parse_count(tag, "NumberOfComponents", false);
    // A missing count means one component; columns_declared keeps that apart from a stated 1.
    array.components = components == kUnknown ? 1 : components;
    array.columns_declared = components != kUnknown;
    if (array.components == 0) throw FormatError(what + " has 0 components");
    // The caller's tuple count wins; the attribute is consulted only when the caller has none.
    if (tuples == kUnknown) tuples = parse_count(tag, "NumberOfTuples", false);
    // Dividing instead of multiplying keeps the test itself from overflowing. The 8 is the largest
    // scalar size, so the value count and byte sizes computed below stay under kUnknown and cannot
    // be mistaken for it.
    if (tuples != kUnknown && tuples > (kUnknown - 1) / array.components / 8)
        throw FormatError(what + " declares more values than can be stored");
    std::size_t expected = tuples == kUnknown ? kUnknown : tuples * array.components;
    std::size_t count = 0;
    Bytes raw;
    if (*format == "ascii") {
        count = parse_values(body, declared, expected, raw, what);
    } else {
        const Expected sizes{declared, expected == kUnknown ? kUnknown : expected * scalar_size(declared)};
        raw = read_binary(tag, body, *format, sizes, data, what);
        count = raw.size() / scalar_size(declared);
        // Must come before converted, which reads each value in this machine's byte order.
        if (data.form.swap) swap_bytes(raw.data(), scalar_size(declared), count);
    }
    // With 4 tuples of 3 components, for example, exactly 12 values must be there.
    if (expected != kUnknown && count != expected)
        throw FormatError(what + " holds " + std::to_string(count) + " values, expected " + std::to_string(expected));
    // Matters when no tuple count was known: 10 values in 3 components would leave a partial
    // tuple. An empty array passes, with 0 tuples.
    if (count % array.components != 0)
        throw FormatError(what + " holds " + std::to_string(count) + " values, not a multiple of its " +
                          std::to_string(array.components) + " components");
    // Values already of the wanted type are moved, not copied; `raw` must not be used afterwards.
    array.bytes = array.type == declared ? std::move(raw) : converted(raw, declared, array.type, what);
    array.tuples = count / array.components;
    return array;
}

}  // namespace vespane::io
