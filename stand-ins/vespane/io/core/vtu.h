// VTK XML unstructured grid (.vtu) parsing (ASCII, binary and appended data, compressed or not) and
// ASCII formatting over plain buffers and file descriptors (no Python).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "creation.h"

namespace vespane::io {

/// A malformed or unsupported file; the text says what is wrong, without the file name.
class FormatError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// The numeric scalar types a VTK DataArray may declare.
enum class Scalar : std::uint8_t { Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64, Float32, Float64 };

/// Size in bytes of one value of `type`.
std::size_t scalar_size(Scalar type);

/// VTK's name of `type` ("Float64", "Int8", ...).
const char *scalar_name(Scalar type);

/// The scalar type VTK names `name`; false for a name that is not a numeric VTK type.
bool scalar_from_name(std::string_view name, Scalar &type);

/// An allocator whose resize leaves new elements uninitialised: arrays read from a file are filled
/// at once, so zeroing them first would only cost time (and touch every page of a huge claim). Large
/// blocks come from the core's table storage, backed by huge pages where the system offers them.
template <typename T>
struct Uninitialized {
    using value_type = T;
    Uninitialized() = default;
    template <typename U>
    Uninitialized(const Uninitialized<U> &) noexcept {}
    T *allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
        void *p = vespane::core::allocate_table(n * sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, std::size_t) noexcept { vespane::core::FreeTable()(p); }
    template <typename U>
    void construct(U *p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void *>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U *p, Args &&...args) {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
    template <typename U>
    bool operator==(const Uninitialized<U> &) const noexcept { return true; }
    template <typename U>
    bool operator!=(const Uninitialized<U> &) const noexcept { return false; }
};

/// Raw storage of array values.
using Bytes = std::vector<unsigned char, Uninitialized<unsigned char>>;

/// One named array: `tuples` rows of `components` values of `type`, stored row-major in native byte
/// order in `bytes` (tuples * components * scalar_size(type) bytes).
struct Array {
    std::string name;
    Scalar type = Scalar::Float64;
    std::size_t tuples = 0;
    std::size_t components = 1;
    bool columns_declared = false;  ///< the file states NumberOfComponents: rows of columns, even of one
    Bytes bytes;
};

/// The cells of one VTK cell type, in file order.
struct CellGroup {
    int vtk_type = 0;
    std::size_t nodes_per_cell = 0;
    std::size_t count = 0;             ///< number of cells
    Bytes connectivity;                ///< count * nodes_per_cell int64 point indices, row-major
    std::vector<std::int64_t> cells;   ///< index of each cell in the file's cell order; empty when the
                                       ///< group holds every cell of the file, in file order
};

/// What a parsed file holds. Groups appear in the order in which their type first occurs.
struct Grid {
    Array coordinates;  ///< "Points": tuples = number of points, 3 Float64 components
    std::size_t cells = 0;
    std::vector<CellGroup> groups;
    std::vector<Array> point_data;
    std::vector<Array> cell_data;
    std::vector<Array> field_data;
};

/// The bytes of a file, read by range, so appended data goes from the file straight into its arrays
/// instead of through a copy of the whole file.
class Source {
  public:
    virtual ~Source() = default;
    virtual std::size_t size() const = 0;
    /// Copies bytes [offset, offset + count), which lie inside the source, to `out`. Throws
    /// FormatError when the bytes are no longer there (a file shortened while it is read).
    virtual void read(std::size_t offset, std::size_t count, unsigned char *out) const = 0;
    /// The whole source when it is in memory already, else null.
    virtual const char *memory() const { return nullptr; }
    /// How many bytes one sequential read should take at most (a file is read in pieces).
    virtual std::size_t piece() const { return std::size_t(1) << 20; }
};

/// Bytes in memory, borrowed.
class MemorySource : public Source {
  public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
    std::size_t size() const override { return bytes_.size(); }
    void read(std::size_t offset, std::size_t count, unsigned char *out) const override;
    const char *memory() const override { return bytes_.data(); }
    std::size_t piece() const override { return bytes_.size(); }

  private:
    std::string_view bytes_;
};

/// A regular file open for reading as a POSIX file descriptor, borrowed; its size is taken once.
/// Read errors are thrown as std::system_error.
class DescriptorSource : public Source {
  public:
    explicit DescriptorSource(int descriptor);
    std::size_t size() const override { return size_; }
    void read(std::size_t offset, std::size_t count, unsigned char *out) const override;

  private:
    int descriptor_;
    std::size_t size_ = 0;
};

/// The compressors of VTK's XML writers.
enum class Compressor : std::uint8_t { ZLib, LZ4, LZMA };

/// VTK's class name of `compressor` ("vtkZLibDataCompressor", ...).
const char *compressor_name(Compressor compressor);

/// One compressed block and the place of its decompressed bytes.
struct Block {
    const unsigned char *data = nullptr;
    std::size_t size = 0;
    unsigned char *out = nullptr;
    std::size_t out_size = 0;  ///< the size the file states; the block must decompress to exactly this
};

/// Why a block could not be decompressed.
struct BlockFailure {
    std::size_t block = 0;
    std::string reason;
};

/// Decompresses zlib and LZMA blocks for the parser, which links no compression library (LZ4 blocks
/// it decodes itself). Supplied by the caller; may throw its own errors, which pass through.
class Decompressor {
  public:
    virtual ~Decompressor() = default;
    /// Whether blocks of `compressor` can be decompressed here.
    virtual bool can_decompress(Compressor compressor) const = 0;
    /// Decompresses every block to exactly its out_size bytes; the first failure, if any.
    virtual std::optional<BlockFailure> decompress(Compressor compressor, const std::vector<Block> &blocks) const = 0;
};

/// The largest factor by which a block of `compressor` can grow when decompressed: a block that
/// states more is refused before memory is taken for it.
std::size_t largest_expansion(Compressor compressor);

/// Decodes one LZ4 block (the raw block format VTK writes) into exactly `out_size` bytes; an empty
/// text on success, else what is wrong. Never reads or writes outside the two buffers.
std::string decode_lz4_block(const unsigned char *data, std::size_t size, unsigned char *out, std::size_t out_size);

/// Parses a .vtu file with one piece: ASCII, inline base64 ("binary") and appended (raw or base64)
/// data, with a UInt32 or UInt64 header, either byte order, compressed or not. Compressed zlib and
/// LZMA data needs a `decompressor`. Throws FormatError. [O(size of file + size of data)]
Grid parse_vtu(const Source &file, const Decompressor *decompressor = nullptr);

/// parse_vtu over bytes in memory.
Grid parse_vtu(std::string_view text, const Decompressor *decompressor = nullptr);

/// A borrowed array to be written: `data` points at tuples * components values of `type`.
struct ArrayRef {
    std::string name;
    Scalar type = Scalar::Float64;
    std::size_t tuples = 0;
    std::size_t components = 1;
    bool columns = false;  ///< rows of columns (written with NumberOfComponents even for one column)
    const void *data = nullptr;
};

/// A borrowed block of cells of one VTK type: `cells` rows of `nodes_per_cell` point indices.
struct BlockRef {
    int vtk_type = 0;
    std::size_t cells = 0;
    std::size_t nodes_per_cell = 0;
    const std::int64_t *connectivity = nullptr;
};

/// Formats an ASCII .vtu file. `coordinates` holds points * dim values (dim 1 to 3; padded to 3 in the
/// file). Blocks are written in the given order, so cell data rows must follow that order. Throws
/// FormatError for counts that do not fit or indices outside the points. [O(output size)]
std::string format_vtu(const double *coordinates, std::size_t points, std::size_t dim,
                       const std::vector<BlockRef> &blocks, const std::vector<ArrayRef> &point_data,
                       const std::vector<ArrayRef> &cell_data, const std::vector<ArrayRef> &field_data);

}  // namespace vespane::io
