// Vespane._creation: the mesh creation and conversion kernels bound as flat functions over numpy
// buffers.
//
// Element blocks travel as lists of (type code, connectivity, first global id) tuples, connectivity
// a C-contiguous 2-D int64 array whose width is the type's node count; results come back as
// (type code, connectivity, source global ids) tuples and numpy arrays that own the kernels'
// buffers (no copy). Core refusals surface as ValueError, sizes beyond memory as MemoryError.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "creation.h"
#include "table_arrays.h"

namespace nb = nanobind;
namespace core = vespane::core;
using core::Index;
using vespane::bindings::to_numpy;

namespace {

using vespane::bindings::Connectivity;
using vespane::bindings::IdArray;
using vespane::bindings::Points;
using Vector = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

/// The blocks of a host list, checked: a tuple of (int type code, connectivity, int first id) each.
struct Blocks {
    std::vector<core::BlockView> views;
    std::vector<Connectivity> keep;  // holds the buffers alive
};

Blocks read_blocks(nb::handle list) {
    if (!PyList_Check(list.ptr())) throw nb::type_error("blocks must be a list of (type, connectivity, first id) tuples");
    Blocks out;
    // A snapshot: taking an array may run host code (__dlpack__) that changes the caller's list.
    for (nb::handle item : nb::tuple(nb::borrow(list))) {
        if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 3)
            throw nb::type_error("blocks must be a list of (type, connectivity, first id) tuples");
        nb::tuple entry = nb::borrow<nb::tuple>(item);
        int type = 0;
        Index first = 0;
        Connectivity conn;
        if (!nb::try_cast<int>(entry[0], type, false) || !nb::try_cast<Index>(entry[2], first, false))
            throw nb::type_error("a block's type code and first id must be integers");
        if (!nb::try_cast<Connectivity>(entry[1], conn, false))
            throw nb::type_error("a block's connectivity must be a C-contiguous 2-D int64 array");
        const int width = core::nodes_per_element(type);
        if (width == 0) throw core::InvalidInput("unknown element type code " + std::to_string(type));
        if (conn.shape(1) != static_cast<std::size_t>(width))
            throw core::InvalidInput("a block of type code " + std::to_string(type) + " needs " + std::to_string(width) +
                                     " nodes per element, not " + std::to_string(conn.shape(1)));
        out.views.push_back({type, conn.data(), conn.shape(0), first});
        out.keep.push_back(conn);
    }
    return out;
}

nb::list blocks_to_host(std::vector<core::ElementBlock> &&blocks) {
    nb::list out;
    for (auto &block : blocks) {
        const int type = block.type;
        nb::object conn = to_numpy(std::move(block.connectivity));
        out.append(nb::make_tuple(type, conn, to_numpy(std::move(block.source), /*flat=*/true)));
    }
    return out;
}

nb::list parents_to_host(core::NewNodes &&added) {
    nb::list out;
    for (auto &table : added.parents) out.append(to_numpy(std::move(table)));
    return out;
}

/// The weights of each parents table (a float64 array, one per column), None for equal shares.
nb::list weights_to_host(const core::NewNodes &added) {
    nb::list out;
    for (std::size_t t = 0; t < added.parents.size(); ++t) {
        const std::vector<double> *weights = added.weights_of(t);
        out.append(weights ? to_numpy(std::vector<double>(*weights)) : nb::none());
    }
    return out;
}

/// Node counts of a grid of 1 to 3 axes, each at least `minimum`, from a list or tuple of integers. Only
/// what the container holds is read (its own storage, not a length or an iteration host code may
/// override), so a sequence that never ends cannot be passed.
std::vector<Index> read_dims(nb::handle host_dims, Index minimum) {
    nb::object entries;
    if (PyList_Check(host_dims.ptr())) entries = nb::steal(PyList_AsTuple(host_dims.ptr()));
    else if (PyTuple_Check(host_dims.ptr())) entries = nb::borrow(host_dims);
    else throw nb::type_error("dims must be a list or tuple of integers");
    if (!entries.is_valid()) throw nb::python_error();
    const Py_ssize_t axes = PyTuple_GET_SIZE(entries.ptr());
    if (axes < 1 || axes > 3) throw core::InvalidInput("a grid has 1 to 3 axes");
    std::vector<Index> dims;
    for (Py_ssize_t axis = 0; axis < axes; ++axis) {
        Index count = 0;
        if (!nb::try_cast<Index>(nb::handle(PyTuple_GET_ITEM(entries.ptr(), axis)), count, false))
            throw nb::type_error("dims must be a list or tuple of integers");
        if (count < minimum)
            throw core::InvalidInput("every grid dimension must be at least " + std::to_string(minimum));
        dims.push_back(count);
    }
    return dims;
}

/// (nodes, type code, connectivity) of the x-major grid of the checked `dims`.
nb::tuple grid_arrays(const std::vector<Index> &dims, const Vector &origin, const Vector &spacing, bool simplices) {
    if (origin.shape(0) != dims.size() || spacing.shape(0) != dims.size())
        throw core::InvalidInput("origin and spacing need one value per axis");
    core::Table<double> nodes;
    core::ElementBlock cells;
    {
        nb::gil_scoped_release unlocked;
        nodes = core::grid_nodes(dims, origin.data(), spacing.data());
        cells = core::grid_cells(dims, simplices);
    }
    const int type = cells.type;
    nb::object conn = to_numpy(std::move(cells.connectivity));
    return nb::make_tuple(to_numpy(std::move(nodes)), type, conn);
}

/// (new coordinates, blocks, parents of the new nodes, their weights) of a conversion that adds nodes.
nb::tuple with_new_nodes(core::Converted &&converted, const Points &coords) {
    core::Table<double> nodes;
    {
        nb::gil_scoped_release unlocked;
        nodes = core::extended_coordinates(coords.data(), coords.shape(0), coords.shape(1), converted.new_nodes);
    }
    nb::object new_coords = to_numpy(std::move(nodes));
    nb::list blocks = blocks_to_host(std::move(converted.blocks));
    nb::list weights = weights_to_host(converted.new_nodes);
    return nb::make_tuple(new_coords, blocks, parents_to_host(std::move(converted.new_nodes)), weights);
}

/// Runs a conversion that adds nodes on the host's blocks and coordinates.
nb::tuple adding_nodes(nb::handle blocks, const Points &coords,
                       core::Converted (*convert)(const std::vector<core::BlockView> &, Index)) {
    Blocks b = read_blocks(blocks);
    core::Converted converted;
    {
        nb::gil_scoped_release unlocked;
        converted = convert(b.views, static_cast<Index>(coords.shape(0)));
    }
    return with_new_nodes(std::move(converted), coords);
}

}  // namespace

NB_MODULE(_creation, m) {
    m.doc() = "Mesh creation and conversion kernels of the Vespane stand-in (flat functions over numpy buffers).";

    vespane::bindings::translate_too_large();

    m.def("nodes_per_element", &core::nodes_per_element, nb::arg("type"), "Node count of an element type code.");
    m.def("require_memory", [](double bytes, const std::string &what) { core::require_memory(bytes, what); },
          nb::arg("bytes"), nb::arg("what"),
          "Raise MemoryError when a working set of that many bytes exceeds the memory available to the process now.");

    m.def("grid", [](nb::handle dims, Vector origin, Vector spacing, bool simplices) {
        return grid_arrays(read_dims(dims, 2), origin, spacing, simplices);
    }, nb::arg("dims"), nb::arg("origin").noconvert(), nb::arg("spacing").noconvert(), nb::arg("simplices"),
       "(nodes, type code, connectivity) of an x-major structured grid.");
    m.def("rectilinear_grid", [](nb::handle dims, Vector origin, Vector spacing) {
        return grid_arrays(read_dims(dims, 1), origin, spacing, false);
    }, nb::arg("dims"), nb::arg("origin").noconvert(), nb::arg("spacing").noconvert(),
       "(nodes, type code, connectivity) of an x-major grid whose axes may have a single node (a grid flat "
       "along some axis has no cells).");

    m.def("disk", [](Index nr, Index n_theta, double r0, double r1, double theta0, double theta1, bool triangles) {
        if (nr < 2 || n_theta < 2) throw core::InvalidInput("a disk needs at least 2 radial and 2 angular points");
        if (!(r0 >= 0.0) || !(r1 > r0)) throw core::InvalidInput("a disk needs 0 <= r0 < r1");
        if (!(theta0 != theta1)) throw core::InvalidInput("a disk needs theta0 != theta1");
        if (!(std::fabs(theta1 - theta0) < M_PI * static_cast<double>(n_theta - 1)))
            throw core::InvalidInput("a disk needs an angular step below half a turn");
        core::Disk made;
        {
            nb::gil_scoped_release unlocked;
            made = core::disk(nr, n_theta, r0, r1, theta0, theta1, triangles);
        }
        nb::object nodes = to_numpy(std::move(made.nodes));
        nb::list blocks;
        for (auto &block : made.blocks) {
            const int type = block.type;
            blocks.append(nb::make_tuple(type, to_numpy(std::move(block.connectivity))));
        }
        return nb::make_tuple(nodes, blocks);
    }, nb::arg("nr"), nb::arg("n_theta"), nb::arg("r0"), nb::arg("r1"), nb::arg("theta0"), nb::arg("theta1"),
       nb::arg("triangles"), "(nodes, [(type code, connectivity), ...]) of a disk sector.");

    m.def("bars", [](Vector start, Vector stop, Index n_points, bool second_order) {
        if (start.shape(0) != stop.shape(0) || start.shape(0) == 0)
            throw core::InvalidInput("start and stop need the same number of components");
        if (n_points < 2) throw core::InvalidInput("a bar mesh needs at least 2 points");
        core::Bars made;
        {
            nb::gil_scoped_release unlocked;
            made = core::uniform_bars(start.data(), stop.data(), start.shape(0), n_points, second_order);
        }
        const int type = made.block.type;
        nb::object nodes = to_numpy(std::move(made.nodes));
        return nb::make_tuple(nodes, type, to_numpy(std::move(made.block.connectivity)));
    }, nb::arg("start").noconvert(), nb::arg("stop").noconvert(), nb::arg("n_points"), nb::arg("second_order"),
       "(nodes, type code, connectivity) of evenly spaced bars.");

    m.def("check_nodes", [](nb::handle blocks, Index n_nodes) {
        Blocks b = read_blocks(blocks);
        nb::gil_scoped_release unlocked;
        core::require_nodes_in_range(b.views, n_nodes);
    }, nb::arg("blocks"), nb::arg("n_nodes"), "Refuses an element on a node outside 0..n_nodes-1.");

    m.def("to_simplices", [](nb::handle blocks) {
        Blocks b = read_blocks(blocks);
        core::Converted converted;
        {
            nb::gil_scoped_release unlocked;
            converted = core::to_simplices(b.views);
        }
        return blocks_to_host(std::move(converted.blocks));
    }, nb::arg("blocks"), "[(type code, connectivity, sources), ...] of the blocks split into simplices.");

    m.def("to_quadratic", [](nb::handle blocks, Points coords) { return adding_nodes(blocks, coords, core::to_quadratic); },
          nb::arg("blocks"), nb::arg("coords").noconvert(),
          "(coordinates, blocks, parents of the new nodes, their weights) of the quadratic mesh.");

    m.def("subdivide", [](nb::handle blocks, Points coords) { return adding_nodes(blocks, coords, core::subdivide); },
          nb::arg("blocks"), nb::arg("coords").noconvert(),
          "(coordinates, blocks, parents of the new nodes, their weights) of one uniform refinement.");

    m.def("quadratic_to_linear", [](nb::handle blocks, Points coords, bool divide) {
        Blocks b = read_blocks(blocks);
        core::Converted converted;
        {
            nb::gil_scoped_release unlocked;
            converted = core::quadratic_to_linear(b.views, divide, static_cast<Index>(coords.shape(0)));
        }
        return with_new_nodes(std::move(converted), coords);
    }, nb::arg("blocks"), nb::arg("coords").noconvert(), nb::arg("divide"),
       "(coordinates, blocks, parents of the new nodes, their weights) of the linear mesh.");

    m.def("linearized", [](nb::handle blocks, Points coords) {
        Blocks b = read_blocks(blocks);
        core::Table<double> out(coords.shape(0), coords.shape(1));
        {
            nb::gil_scoped_release unlocked;
            std::copy(coords.data(), coords.data() + coords.size(), out.values.get());
            core::linearize_middle_nodes(b.views, out.values.get(), out.rows, out.cols);
        }
        return to_numpy(std::move(out));
    }, nb::arg("blocks"), nb::arg("coords").noconvert(),
       "Coordinates with the middle nodes of the quadratic elements moved amid their corners.");

    m.def("mirror_images", [](Points coords, std::size_t axis, double value, double tolerance) {
        if (axis >= coords.shape(1)) throw core::InvalidInput("the mirror axis is not one of the mesh's axes");
        std::vector<Index> images(coords.shape(0));
        std::vector<Index> copied;
        {
            nb::gil_scoped_release unlocked;
            copied = core::mirror_images(coords.data(), coords.shape(0), coords.shape(1), axis, value, tolerance,
                                         images.data());
        }
        return nb::make_tuple(to_numpy(std::move(images)), to_numpy(std::move(copied)));
    }, nb::arg("coords").noconvert(), nb::arg("axis"), nb::arg("value"), nb::arg("tolerance"),
       "(image of every node, nodes copied) of a reflection across the plane axis = value.");

    m.def("mirrored", [](nb::handle blocks, IdArray images) {
        Blocks b = read_blocks(blocks);
        nb::list out;
        for (const core::BlockView &view : b.views) {
            core::Mirrored made;
            {
                nb::gil_scoped_release unlocked;
                made = core::mirrored_block(view, images.data(), static_cast<Index>(images.shape(0)));
            }
            nb::object connectivity = to_numpy(std::move(made.connectivity));
            out.append(nb::make_tuple(connectivity, to_numpy(std::move(made.kept), /*flat=*/true)));
        }
        return out;
    }, nb::arg("blocks"), nb::arg("images").noconvert(),
       "(mirrored connectivity, rows mirrored) of each block, orientation kept; elements in the plane are left out.");
}
