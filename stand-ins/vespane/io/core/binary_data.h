// The binary data of a .vtu file's arrays: raw or base64 bytes behind a size header, whole or in blocks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "file_layout.h"
#include "text_numbers.h"
#include "vtu.h"
#include "xml_scan.h"

namespace vespane::io {

/// How the binary data of a file is stored, from the attributes of <VTKFile>.
struct BinaryForm {
    std::size_t word = 4;  ///< bytes of one header value
    bool swap = false;     ///< the file's byte order is not this machine's
    std::optional<Compressor> compressor;
};

/// How the file stores binary data, as the attributes of its root element <VTKFile> say. VTK checks
/// them in every file, an ASCII one too, and reads an empty value as the attribute's default.
BinaryForm binary_form(const Tag &root);

/// Reverses the bytes of each of `count` values of `size` bytes: values of the other byte order.
void swap_bytes(unsigned char *bytes, std::size_t size, std::size_t count);

/// What one DataArray's binary data must be: the size of one value and, when the file states the
/// count of values, the size of them all.
struct Expected {
    Scalar type = Scalar::Float64;
    std::size_t bytes = kUnknown;
};

/// Where and how the file keeps binary data, for read_array.
struct DataContext {
    const Source *file = nullptr;
    const Decompressor *decompressor = nullptr;
    const Layout *layout = nullptr;
    BinaryForm form;
};

/// The decoded bytes of a DataArray stored as "binary" (base64 in the element) or "appended".
Bytes read_binary(const Tag &tag, std::string_view body, const std::string &format, const Expected &expected,
                  const DataContext &data, const std::string &what);

}  // namespace vespane::io
