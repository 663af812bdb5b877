// Vespane._io: numpy-facing bindings of the VTU parser and the ASCII VTU formatter.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "table_arrays.h"
#include "vtu.h"

namespace nb = nanobind;
using vespane::io::Array;
using vespane::io::ArrayRef;
using vespane::io::Block;
using vespane::io::BlockFailure;
using vespane::io::BlockRef;
using vespane::io::Compressor;
using vespane::io::FormatError;
using vespane::io::Scalar;

namespace {

using AnyArray = nb::ndarray<nb::ro, nb::c_contig, nb::device::cpu>;

nb::dlpack::dtype dlpack_type(Scalar type) {
    switch (type) {
        case Scalar::Int8: return nb::dtype<std::int8_t>();
        case Scalar::UInt8: return nb::dtype<std::uint8_t>();
        case Scalar::Int16: return nb::dtype<std::int16_t>();
        case Scalar::UInt16: return nb::dtype<std::uint16_t>();
        case Scalar::Int32: return nb::dtype<std::int32_t>();
        case Scalar::UInt32: return nb::dtype<std::uint32_t>();
        case Scalar::Int64: return nb::dtype<std::int64_t>();
        case Scalar::UInt64: return nb::dtype<std::uint64_t>();
        case Scalar::Float32: return nb::dtype<float>();
        case Scalar::Float64: return nb::dtype<double>();
    }
    return nb::dtype<double>();
}

bool scalar_of(nb::dlpack::dtype dt, Scalar &type) {
    const auto code = static_cast<nb::dlpack::dtype_code>(dt.code);
    if (dt.lanes != 1) return false;
    if (code == nb::dlpack::dtype_code::Float) {
        if (dt.bits == 32) type = Scalar::Float32;
        else if (dt.bits == 64) type = Scalar::Float64;
        else return false;
        return true;
    }
    const bool is_signed = code == nb::dlpack::dtype_code::Int;
    if (!is_signed && code != nb::dlpack::dtype_code::UInt) return false;
    switch (dt.bits) {
        case 8: type = is_signed ? Scalar::Int8 : Scalar::UInt8; return true;
        case 16: type = is_signed ? Scalar::Int16 : Scalar::UInt16; return true;
        case 32: type = is_signed ? Scalar::Int32 : Scalar::UInt32; return true;
        case 64: type = is_signed ? Scalar::Int64 : Scalar::UInt64; return true;
        default: return false;
    }
}

/// Hands a byte buffer to numpy without copying; the array owns the buffer through a capsule.
template <typename Buffer>
nb::object numpy_array(Buffer &&buffer, std::vector<size_t> shape, nb::dlpack::dtype dt) {
    using Owned = std::decay_t<Buffer>;
    static std::int64_t empty_storage = 0;  // a valid address for arrays without elements
    auto *owned = new Owned(std::forward<Buffer>(buffer));
    nb::capsule owner(owned, [](void *p) noexcept { delete static_cast<Owned *>(p); });
    void *start = owned->empty() ? static_cast<void *>(&empty_storage) : static_cast<void *>(owned->data());
    nb::ndarray<nb::numpy> array(start, shape.size(), shape.data(), owner, nullptr, dt);
    return array.cast();
}

nb::object array_value(Array &&array) {
    std::vector<size_t> shape{array.tuples};
    if (array.components != 1 || array.columns_declared) shape.push_back(array.components);
    nb::dlpack::dtype dt = dlpack_type(array.type);
    return numpy_array(std::move(array.bytes), shape, dt);
}

/// Raises ValueError with the text of a FormatError. The text may quote bytes of the file that are
/// not UTF-8; they are shown escaped rather than replacing the message with a decoding error.
[[noreturn]] void raise_format_error(const std::string &error) {
    PyObject *text = PyUnicode_DecodeUTF8(error.data(), static_cast<Py_ssize_t>(error.size()), "backslashreplace");
    if (!text) throw nb::python_error();
    PyErr_SetObject(PyExc_ValueError, text);
    Py_DECREF(text);
    throw nb::python_error();
}

nb::list named_arrays(std::vector<Array> &arrays) {
    nb::list out;
    for (auto &array : arrays) {
        // The name comes from the file: bytes that are not UTF-8 are a malformed file, not a text error.
        PyObject *raw = PyUnicode_DecodeUTF8(array.name.data(), static_cast<Py_ssize_t>(array.name.size()), nullptr);
        if (!raw) {
            PyErr_Clear();
            raise_format_error("DataArray '" + array.name + "' has a name that is not UTF-8 text");
        }
        nb::object name = nb::steal(raw);
        out.append(nb::make_tuple(name, array_value(std::move(array))));
    }
    return out;
}

/// Decompresses zlib and LZMA blocks with the host's own zlib and lzma modules, so the extension
/// links no compression library a machine may lack. The parser calls it with the GIL released.
class HostDecompressor : public vespane::io::Decompressor {
  public:
    bool can_decompress(Compressor compressor) const override {
        if (compressor == Compressor::LZ4) return false;
        nb::gil_scoped_acquire acquire;
        try {
            module_of(compressor);
            return true;
        } catch (nb::python_error &e) {
            if (e.matches(PyExc_ImportError)) return false;
            throw;
        }
    }

    std::optional<BlockFailure> decompress(Compressor compressor, const std::vector<Block> &blocks) const override {
        nb::gil_scoped_acquire acquire;
        const bool zlib = compressor == Compressor::ZLib;
        nb::module_ module = module_of(compressor);
        nb::object make = module.attr(zlib ? "decompressobj" : "LZMADecompressor");
        nb::object error = module.attr(zlib ? "error" : "LZMAError");
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const Block &block = blocks[i];
            nb::object view = nb::steal(PyMemoryView_FromMemory(
                const_cast<char *>(reinterpret_cast<const char *>(block.data)), static_cast<Py_ssize_t>(block.size),
                PyBUF_READ));
            if (!view.is_valid()) throw nb::python_error();
            nb::object stream = make();
            // The host's error for damaged data is the block's failure; any other error passes.
            try {
                if (std::optional<std::string> reason = decompress_block(stream, view, block, zlib))
                    return BlockFailure{i, std::move(*reason)};
            } catch (nb::python_error &e) {
                if (!e.matches(error)) throw;
                return BlockFailure{i, nb::str(e.value()).c_str()};
            }
        }
        return std::nullopt;
    }

  private:
    /// Decompresses one block with a new decompressor `stream` into its place; what is wrong, if anything.
    static std::optional<std::string> decompress_block(nb::handle stream, nb::handle view, const Block &block,
                                                       bool zlib) {
        // At most the stated size (and one byte for an empty block, since a limit of 0 means none): a
        // block whose data grows further cannot take memory for it.
        const std::size_t limit = block.out_size > 0 ? block.out_size : 1;
        nb::object out = stream.attr("decompress")(view, limit);
        if (!PyBytes_Check(out.ptr()))
            throw nb::type_error(
                ("the host's decompressor gave " + std::string(nb::inst_name(out).c_str()) + ", not bytes").c_str());
        const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(out.ptr()));
        if (size != block.out_size || !stream_ends(stream, zlib))
            return "it does not decompress to its stated " + std::to_string(block.out_size) + " bytes";
        if (size) std::memcpy(block.out, PyBytes_AS_STRING(out.ptr()), size);
        return std::nullopt;
    }

    /// Whether the stream has ended once its stated bytes are out. The end of a stream may follow its
    /// last byte, so a stream that has not said so takes one more step, which must give nothing.
    static bool stream_ends(nb::handle stream, bool zlib) {
        auto ended = [&] { return stream.attr("eof").is(nb::handle(Py_True)); };
        if (ended()) return true;
        nb::object rest = zlib ? nb::object(stream.attr("unconsumed_tail")) : nb::object(nb::bytes("", 0));
        nb::object more = stream.attr("decompress")(rest, 1);
        return PyBytes_Check(more.ptr()) && PyBytes_GET_SIZE(more.ptr()) == 0 && ended();
    }

    static nb::module_ module_of(Compressor compressor) {
        return nb::module_::import_(compressor == Compressor::ZLib ? "zlib" : "lzma");
    }
};

nb::dict grid_value(vespane::io::Grid &grid) {
    nb::dict out;
    out["points"] = array_value(std::move(grid.coordinates));
    nb::list groups;
    for (auto &group : grid.groups) {
        nb::object conn = numpy_array(std::move(group.connectivity), {group.count, group.nodes_per_cell},
                                      nb::dtype<std::int64_t>());
        // No list of cells: the group holds every cell of the file, in file order.
        nb::object cells = group.cells.empty()
                               ? nb::none()
                               : numpy_array(std::move(group.cells), {group.count}, nb::dtype<std::int64_t>());
        groups.append(nb::make_tuple(group.vtk_type, conn, cells));
    }
    out["groups"] = groups;
    out["point_data"] = named_arrays(grid.point_data);
    out["cell_data"] = named_arrays(grid.cell_data);
    out["field_data"] = named_arrays(grid.field_data);
    return out;
}

/// Runs `parse` without the GIL; a malformed file raises ValueError and a failed read OSError.
template <typename Parse>
nb::dict parsed(Parse &&parse) {
    vespane::io::Grid grid;
    std::string error;
    int read_error = 0;
    {
        nb::gil_scoped_release release;
        try {
            grid = parse();
        } catch (const FormatError &e) {
            error = e.what();
        } catch (const std::system_error &e) {
            read_error = e.code().value();
        }
    }
    if (read_error) {
        errno = read_error;
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }
    if (!error.empty()) raise_format_error(error);
    return grid_value(grid);
}

nb::dict parse(nb::bytes data) {
    std::string_view text(data.c_str(), data.size());
    HostDecompressor decompressor;
    return parsed([&] { return vespane::io::parse_vtu(text, &decompressor); });
}

nb::dict read_file(int descriptor) {
    HostDecompressor decompressor;
    return parsed([&] { return vespane::io::parse_vtu(vespane::io::DescriptorSource(descriptor), &decompressor); });
}

/// The UTF-8 text of an array name; a name that is not text, or that holds lone surrogates, is refused
/// with a ValueError naming it.
std::string array_name(nb::handle name, const char *what) {
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_Check(name.ptr()) ? PyUnicode_AsUTF8AndSize(name.ptr(), &size) : nullptr;
    if (utf8) return std::string(utf8, static_cast<size_t>(size));
    PyErr_Clear();
    std::string shown = nb::cast<std::string>(nb::repr(name));
    throw nb::value_error((std::string(what) + " " + shown + " has a name that UTF-8 cannot encode").c_str());
}

/// One entry of a list of pairs: a tuple of exactly two items, else a TypeError saying what is expected.
nb::tuple pair_of(nb::handle item, const char *expected) {
    if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2)
        throw nb::type_error((std::string("expected ") + expected + " pairs, not " + nb::inst_name(item).c_str()).c_str());
    return nb::borrow<nb::tuple>(item);
}

/// `value` as a T (with the usual conversions), else a TypeError "<what> must be <needed>, not <type>".
template <typename T>
T converted(nb::handle value, const std::string &what, const char *needed) {
    T out;
    if (!nb::try_cast<T>(value, out))
        throw nb::type_error((what + " must be " + needed + ", not " + nb::inst_name(value).c_str()).c_str());
    return out;
}

/// The arrays of a list of (name, array) pairs, each 1-D or 2-D, C-contiguous and numeric.
std::vector<ArrayRef> array_refs(nb::handle items, const char *what, std::vector<AnyArray> &keep) {
    std::vector<ArrayRef> refs;
    for (nb::handle item : items) {
        nb::tuple pair = pair_of(item, "(name, array)");
        ArrayRef ref;
        ref.name = array_name(pair[0], what);
        AnyArray array = converted<AnyArray>(pair[1], std::string(what) + " '" + ref.name + "'", "a C-contiguous array");
        if (!scalar_of(array.dtype(), ref.type))
            throw nb::type_error((std::string(what) + " '" + ref.name + "' is not of a numeric VTK type").c_str());
        if (array.ndim() == 1) {
            ref.tuples = array.shape(0);
            ref.components = 1;
        } else if (array.ndim() == 2) {
            ref.tuples = array.shape(0);
            ref.components = array.shape(1);
            ref.columns = true;
        } else {
            throw nb::value_error((std::string(what) + " '" + ref.name + "' must be 1-D or 2-D").c_str());
        }
        ref.data = array.data();
        keep.push_back(array);
        refs.push_back(std::move(ref));
    }
    return refs;
}

nb::bytes format(nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu> points, nb::handle blocks,
                 nb::handle point_data, nb::handle cell_data, nb::handle field_data) {
    std::vector<AnyArray> keep;
    std::vector<nb::ndarray<const std::int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>> keep_blocks;
    std::vector<BlockRef> block_refs;
    for (nb::handle item : blocks) {
        nb::tuple pair = pair_of(item, "(VTK cell type, connectivity)");
        auto conn = converted<nb::ndarray<const std::int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>>(
            pair[1], "a block's connectivity", "a C-contiguous 2-D int64 array");
        BlockRef ref;
        ref.vtk_type = converted<int>(pair[0], "a VTK cell type", "an int");
        ref.cells = conn.shape(0);
        ref.nodes_per_cell = conn.shape(1);
        ref.connectivity = conn.data();
        keep_blocks.push_back(conn);
        block_refs.push_back(ref);
    }
    std::vector<ArrayRef> point_refs = array_refs(point_data, "node field", keep);
    std::vector<ArrayRef> cell_refs = array_refs(cell_data, "element field", keep);
    std::vector<ArrayRef> field_refs = array_refs(field_data, "field data", keep);

    std::string text, error;
    {
        nb::gil_scoped_release release;
        try {
            text = vespane::io::format_vtu(points.data(), points.shape(0), points.shape(1), block_refs, point_refs,
                                           cell_refs, field_refs);
        } catch (const FormatError &e) {
            error = e.what();
        }
    }
    if (!error.empty()) raise_format_error(error);
    return nb::bytes(text.data(), text.size());
}

}  // namespace

NB_MODULE(_io, m) {
    m.doc() = "Parsing of VTU files and formatting of Vespane's ASCII VTU files over numpy arrays.";

    vespane::bindings::translate_too_large();
    m.def("parse_vtu", &parse, nb::arg("data"),
          "Parses the bytes of a .vtu file into points, cell groups by VTK type (type, connectivity, the file's "
          "cell indices or None when the group holds every cell in file order) and data arrays.");
    m.def("read_vtu", &read_file, nb::arg("descriptor"),
          "parse_vtu over a regular file open for reading, given by its descriptor; appended data is read "
          "straight into its arrays.");
    m.def("format_vtu", &format, nb::arg("points"), nb::arg("blocks"), nb::arg("point_data"), nb::arg("cell_data"),
          nb::arg("field_data"),
          "Formats points (n x d, d <= 3), (VTK type, connectivity) blocks and (name, array) data as ASCII .vtu bytes.");
}
