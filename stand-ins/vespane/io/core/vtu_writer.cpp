// The .vtu writer: a mesh's points, cells and arrays formatted as an ASCII VTK XML unstructured grid.
#include "vtu.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "refusals.h"

namespace vespane::io {

namespace {

// Builds the whole document in memory. format_vtu checks the dimension, connectivity and row
// counts first and throws FormatError before any text is written, then appends the sections in
// file order to one Out. The helpers share that Out by reference: write_arrays opens each array
// with open_array and has write_values pick the C++ type with which write_rows reads the untyped
// data. The three cell arrays come from separate walks over the blocks in the same order, so the
// n-th entry of offsets and types describes the same cell.
class Out {
  public:
    void reserve(std::size_t n) { text_.reserve(n); }
    Out &operator<<(std::string_view s) {
        text_.append(s);
        return *this;
    }
    Out &operator<<(char c) {
        text_.push_back(c);
        return *this;
    }
    // Floating-point values get the shortest text that reads back to the same value, and the
    // locale plays no part, so the decimal mark stays a point.
    template <typename T>
    void number(T value) {
        // Wide enough for any type passed here: the shortest form of a double needs at most 24
        // characters and a 64-bit integer 20, so the result's error code is not looked at.
        char buffer[64];
        std::to_chars_result r;
        if constexpr (std::is_integral_v<T> && sizeof(T) == 1)
            r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<int>(value));
        else
            r = std::to_chars(buffer, buffer + sizeof buffer, value);
        text_.append(buffer, r.ptr);
    }
    // Moves the text out, so it must be the last call on this object.
    std::string take() { return std::move(text_); }

  private:
    std::string text_;
};

/// Text for an attribute value. Tabs and line breaks are written as character references: an XML
/// reader turns them into spaces when they stand in an attribute as they are.
std::string escape(std::string_view raw) {
    std::string out;
    for (char c : raw) {
        // One pass over the input, so the '&' of a reference just written is not escaped again:
        // a<b&c becomes a&lt;b&amp;c. Bytes of multi-byte UTF-8 characters match no case and pass
        // unchanged.
        switch (c) {
            case '\t': out += "&#9;"; break;
            case '\n': out += "&#10;"; break;
            case '\r': out += "&#13;"; break;
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

// T must be the real element type behind `data`, which holds tuples * components values row by row
// without gaps. With 3 components, row 2, column 1 is values[7].
template <typename T>
void write_rows(Out &out, const void *data, std::size_t tuples, std::size_t components) {
    const T *values = static_cast<const T *>(data);
    for (std::size_t i = 0; i < tuples; ++i) {
        for (std::size_t c = 0; c < components; ++c) {
            if (c) out << ' ';
            out.number(values[i * components + c]);
        }
        out << '\n';
    }
}

// The type tag alone decides how the bytes are read. A new Scalar needs a case here, or its arrays
// would be written without values.
void write_values(Out &out, const ArrayRef &array) {
    switch (array.type) {
        case Scalar::Int8: return write_rows<std::int8_t>(out, array.data, array.tuples, array.components);
        case Scalar::UInt8: return write_rows<std::uint8_t>(out, array.data, array.tuples, array.components);
        case Scalar::Int16: return write_rows<std::int16_t>(out, array.data, array.tuples, array.components);
        case Scalar::UInt16: return write_rows<std::uint16_t>(out, array.data, array.tuples, array.components);
        case Scalar::Int32: return write_rows<std::int32_t>(out, array.data, array.tuples, array.components);
        case Scalar::UInt32: return write_rows<std::uint32_t>(out, array.data, array.tuples, array.components);
        case Scalar::Int64: return write_rows<std::int64_t>(out, array.data, array.tuples, array.components);
        case Scalar::UInt64: return write_rows<std::uint64_t>(out, array.data, array.tuples, array.components);
        case Scalar::Float32: return write_rows<float>(out, array.data, array.tuples, array.components);
        case Scalar::Float64: return write_rows<double>(out, array.data, array.tuples, array.components);
    }
}

// Writes the start tag only; the caller adds the values and the end tag.
void open_array(Out &out, const std::string &name, Scalar type, std::size_t components, std::size_t tuples,
                bool with_tuples, bool columns = false) {
    out << "<DataArray type=\"" << scalar_name(type) << "\" Name=\"" << escape(name) << '"';
    // VTK takes a missing NumberOfComponents as 1, so it is left out for one component unless
    // `columns` asks for it.
    if (components != 1 || columns) {
        out << " NumberOfComponents=\"";
        out.number(components);
        out << '"';
    }
    if (with_tuples) {
        out << " NumberOfTuples=\"";
        out.number(tuples);
        out << '"';
    }
    out << " format=\"ascii\">\n";
}

void write_arrays(Out &out, const char *element, const std::vector<ArrayRef> &arrays, bool with_tuples) {
    if (arrays.empty()) return;
    out << '<' << element << ">\n";
    for (const auto &array : arrays) {
        open_array(out, array.name, array.type, array.components, array.tuples, with_tuples, array.columns);
        write_values(out, array);
        out << "</DataArray>\n";
    }
    out << "</" << element << ">\n";
}

// The rows must match the count the Piece declares, because a reader sizes these arrays from it.
void check_rows(const std::vector<ArrayRef> &arrays, std::size_t rows, const char *where) {
    for (const auto &array : arrays) {
        if (array.tuples != rows)
            throw FormatError(std::string(where) + " " + quoted(array.name) + " has " + std::to_string(array.tuples) +
                              " rows, expected " + std::to_string(rows));
        if (array.components == 0) throw FormatError(std::string(where) + " " + quoted(array.name) + " has no columns");
    }
}

}  // namespace

// `coordinates` holds points * dim values, point by point, and each block's connectivity holds
// cells * nodes_per_cell node numbers.
std::string format_vtu(const double *coordinates, std::size_t points, std::size_t dim,
                       const std::vector<BlockRef> &blocks, const std::vector<ArrayRef> &point_data,
                       const std::vector<ArrayRef> &cell_data, const std::vector<ArrayRef> &field_data) {
    if (dim < 1 || dim > 3)
        throw FormatError("VTU files hold 1 to 3 coordinates per node, not " + std::to_string(dim));
    std::size_t cells = 0, connectivity_size = 0;
    for (const auto &block : blocks) {
        cells += block.cells;
        connectivity_size += block.cells * block.nodes_per_cell;
        const std::size_t n = block.cells * block.nodes_per_cell;
        for (std::size_t j = 0; j < n; ++j) {
            std::int64_t v = block.connectivity[j];
            // Node numbers count from 0: with 5 points, 0 to 4 pass and 5 is refused.
            if (v < 0 || static_cast<std::size_t>(v) >= points)
                throw FormatError("the element connectivity refers to node " + std::to_string(v) + " but there are " +
                                  std::to_string(points) + " nodes");
        }
        // The types array is declared UInt8, so a larger number would not fit; 0 is VTK's empty
        // cell.
        if (block.vtk_type <= 0 || block.vtk_type > 255)
            throw FormatError("unsupported VTK cell type " + std::to_string(block.vtk_type));
    }
    check_rows(point_data, points, "node field");
    // `cells` is the sum over all blocks, so this check has to follow the loop above.
    check_rows(cell_data, cells, "element field");

    Out out;
    // An estimate that only saves reallocations; data arrays are not counted, and the string grows
    // past it when needed.
    out.reserve(points * 3 * 24 + connectivity_size * 9 + cells * 12 + 1024);
    out << "<?xml version=\"1.0\"?>\n"
           "<VTKFile type=\"UnstructuredGrid\" version=\"0.1\" byte_order=\"LittleEndian\">\n"
           "<UnstructuredGrid>\n";
    // Field arrays belong to neither points nor cells, so each states its own NumberOfTuples.
    write_arrays(out, "FieldData", field_data, true);
    out << "<Piece NumberOfPoints=\"";
    out.number(points);
    out << "\" NumberOfCells=\"";
    out.number(cells);
    out << "\">\n<Points>\n";
    open_array(out, "Points", Scalar::Float64, 3, points, false);
    for (std::size_t i = 0; i < points; ++i) {
        for (std::size_t c = 0; c < 3; ++c) {
            if (c) out << ' ';
            // VTK points have three coordinates, so missing ones become 0. With dim 2, point 4 is
            // written from coordinates[8], coordinates[9] and 0; testing c first keeps the read
            // inside the point's own values.
            out.number(c < dim ? coordinates[i * dim + c] : 0.0);
        }
        out << '\n';
    }
    out << "</DataArray>\n</Points>\n<Cells>\n";
    // The tuple count of 0 is not written, since with_tuples is false.
    open_array(out, "connectivity", Scalar::Int64, 1, 0, false);
    for (const auto &block : blocks) {
        for (std::size_t i = 0; i < block.cells; ++i) {
            for (std::size_t c = 0; c < block.nodes_per_cell; ++c) {
                if (c) out << ' ';
                out.number(block.connectivity[i * block.nodes_per_cell + c]);
            }
            out << '\n';
        }
    }
    out << "</DataArray>\n";
    open_array(out, "offsets", Scalar::Int64, 1, 0, false);
    // Each offset is the position just past a cell's last node in the whole connectivity list, so
    // the sum runs on across blocks: two triangles and then a quad give 3, 6, 10.
    std::size_t end = 0;
    for (const auto &block : blocks) {
        for (std::size_t i = 0; i < block.cells; ++i) {
            end += block.nodes_per_cell;
            out.number(end);
            out << '\n';
        }
    }
    out << "</DataArray>\n";
    open_array(out, "types", Scalar::UInt8, 1, 0, false);
    for (const auto &block : blocks) {
        for (std::size_t i = 0; i < block.cells; ++i) {
            // A block has one type, repeated for each of its cells.
            out.number(block.vtk_type);
            out << '\n';
        }
    }
    out << "</DataArray>\n</Cells>\n";
    write_arrays(out, "PointData", point_data, false);
    write_arrays(out, "CellData", cell_data, false);
    out << "</Piece>\n</UnstructuredGrid>\n</VTKFile>\n";
    return out.take();
}

}  // namespace vespane::io
