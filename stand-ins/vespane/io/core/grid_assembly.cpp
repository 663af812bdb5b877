// A .vtu file's grid assembled from its arrays: the piece's arrays found and read, its cells grouped by type.
#include "vtu.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binary_data.h"
#include "data_arrays.h"
#include "file_layout.h"
#include "refusals.h"
#include "text_numbers.h"
#include "xml_scan.h"

namespace vespane::io {

namespace {

const std::int64_t *as_int64(const Array &array) { return reinterpret_cast<const std::int64_t *>(array.bytes.data()); }

/// Checks every point index, in one pass without branches, before saying which one is wrong.
void check_connectivity(const std::int64_t *conn, std::size_t length, std::size_t points) {
    bool outside = false;
    for (std::size_t j = 0; j < length; ++j) outside |= static_cast<std::uint64_t>(conn[j]) >= points;
    if (!outside) return;
    for (std::size_t j = 0; j < length; ++j)
        if (conn[j] < 0 || static_cast<std::uint64_t>(conn[j]) >= points)
            throw FormatError("the cell connectivity refers to point " + std::to_string(conn[j]) + " of " +
                              std::to_string(points));
}

/// Groups the cells by VTK type: a file of one cell type keeps its connectivity as it is; others are
/// counted first, then copied once into groups of their final size. [O(cells + connectivity)]
void group_cells(Grid &grid, Array &connectivity, const Array &offsets, const Array &types) {
    const std::size_t n = grid.cells;
    const std::size_t length = connectivity.tuples * connectivity.components;
    const std::int64_t *conn = as_int64(connectivity);
    const std::int64_t *off = as_int64(offsets);
    // Each offset is where its cell ends, as VTK reads them: a leading 0 would make the first cell empty.
    const std::size_t offset_count = offsets.tuples * offsets.components;
    if (offset_count != n) {
        const bool leading_zero = offset_count == n + 1 && off[0] == 0;
        throw FormatError("the cell offsets hold " + std::to_string(offset_count) + " values, expected " +
                          std::to_string(n) + ": the end of each cell" +
                          (leading_zero ? " (VTK reads a leading 0 as an empty first cell)" : ""));
    }
    if (types.tuples * types.components != n)
        throw FormatError("the cell types hold " + std::to_string(types.tuples * types.components) +
                          " values, expected " + std::to_string(n));
    const std::int64_t *kinds = as_int64(types);
    check_connectivity(conn, length, grid.coordinates.tuples);
    int group_of[256];
    std::fill(std::begin(group_of), std::end(group_of), -1);
    std::int64_t previous = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t end = off[i];
        if (end < previous || end > static_cast<std::int64_t>(length))
            throw FormatError("the cell offsets are not increasing within the connectivity at cell " + std::to_string(i));
        std::int64_t kind = kinds[i];
        if (kind <= 0 || kind > 255) throw FormatError("unsupported VTK cell type " + std::to_string(kind));
        auto size = static_cast<std::size_t>(end - previous);
        int &g = group_of[kind];
        if (g < 0) {
            g = static_cast<int>(grid.groups.size());
            CellGroup group;
            group.vtk_type = static_cast<int>(kind);
            group.nodes_per_cell = size;
            grid.groups.push_back(std::move(group));
        }
        CellGroup &group = grid.groups[static_cast<std::size_t>(g)];
        if (group.nodes_per_cell != size)
            throw FormatError("cells of VTK type " + std::to_string(kind) + " have " + std::to_string(group.nodes_per_cell) +
                              " and " + std::to_string(size) + " points");
        ++group.count;
        previous = end;
    }
    if (previous != static_cast<std::int64_t>(length))
        throw FormatError("the cell connectivity holds " + std::to_string(length) + " values but the offsets end at " +
                          std::to_string(previous));
    if (grid.groups.size() == 1) {
        grid.groups.front().connectivity = std::move(connectivity.bytes);
        return;
    }
    std::vector<std::int64_t *> cursor;
    for (auto &group : grid.groups) {
        group.connectivity.resize(group.count * group.nodes_per_cell * sizeof(std::int64_t));
        group.cells.reserve(group.count);
        cursor.push_back(reinterpret_cast<std::int64_t *>(group.connectivity.data()));
    }
    previous = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto g = static_cast<std::size_t>(group_of[kinds[i]]);
        const auto size = static_cast<std::size_t>(off[i] - previous);
        if (size) std::memcpy(cursor[g], conn + previous, size * sizeof(std::int64_t));
        cursor[g] += size;
        grid.groups[g].cells.push_back(static_cast<std::int64_t>(i));
        previous = off[i];
    }
}

/// The roles of the DataArrays of a piece.
enum class Role { Points, Connectivity, Offsets, Types, PointData, CellData, FieldData };

/// A DataArray seen by the XML scan, read once the whole layout of the file is known.
struct Pending {
    Role role;
    Tag tag;
    std::string_view body;  ///< the element's text in the file
    std::string joined;     ///< or its pieces joined, when comments or children split it

    std::string_view text() const { return joined.empty() ? body : std::string_view(joined); }
};

/// Whether the element `name` is one of the arrays VTK reads in a piece's points, point data and cell
/// data: a DataArray, or an Array element, which VTK writes for arrays of other kinds (text among them)
/// and reads as it reads a DataArray when they are numeric.
bool is_array_element(std::string_view name) { return name == "DataArray" || name == "Array"; }

/// Refuses an array without a name in a piece's point or cell data, which VTK does not read either (a
/// field named '' is no name a file can be written with), and a second array of one name: a mesh keeps
/// one field of each name, so which of the two the file means is ambiguous (VTK keeps the first of one
/// section).
void claim_field_name(std::set<std::string> &names, const std::string *name, const char *section,
                      const char *fields) {
    if (!name || name->empty())
        throw FormatError("<" + std::string(section) + "> holds an array without a name: VTK reads no file with "
                          "an unnamed array");
    if (names.insert(*name).second) return;
    throw FormatError("<" + std::string(section) + "> holds two arrays named " + quoted(*name) +
                      ", which is ambiguous: the mesh's " + fields + " fields hold one array of each name");
}

/// Follows the elements of a file as the scan meets their start tags, taking what VTK reads where VTK
/// looks for it: the piece of the first <UnstructuredGrid> in <VTKFile>, the piece's sections (points,
/// cells, point and cell data) and their arrays, and the arrays of FieldData elements. Elsewhere an
/// element holds nothing of the mesh and is skipped, as VTK skips it. Refuses what VTK refuses in
/// those places, and what VTK reads otherwise than any one choice here would.
class PieceWalk {
  public:
    /// The counts of points and cells the piece states.
    std::size_t points = kUnknown, cells = 0;

    /// Takes the start tag `tag`, which stands inside the elements open[0, around) (the root first).
    /// Returns the role of the array it is, or nothing.
    std::optional<Role> meet(const Tag &tag, const std::vector<std::string_view> &open, std::size_t around) {
        const bool in_grid = around >= 2 && open[1] == "UnstructuredGrid";
        // Only the first piece is read; the others are only counted, for the refusal that names them.
        const bool in_piece = in_grid && around >= 3 && open[2] == "Piece" && pieces_ == 1;
        if (around == 1 && tag.name == "UnstructuredGrid") ++grids_;
        else if (around == 2 && in_grid && tag.name == "Piece") start_piece(tag);
        else if (around == 3 && in_piece) start_section(tag.name);
        else if (around == 4 && in_piece) return section_array(tag, open[3]);
        if (tag.name == "DataArray" && open[around - 1] == "FieldData") return Role::FieldData;
        return std::nullopt;
    }

    /// Refuses a file without the grid or its piece, and one of several pieces, which VTK reads as one
    /// mesh: joining them is more than reading a file.
    void finish() const {
        if (grids_ == 0) throw FormatError("<VTKFile> holds no <UnstructuredGrid>");
        if (pieces_ == 0) throw FormatError("<UnstructuredGrid> holds no <Piece>");
        if (pieces_ > 1)
            throw FormatError("the file holds " + std::to_string(pieces_) +
                              " pieces (<Piece> elements): this reader reads VTU files of one piece only");
    }

  private:
    void start_piece(const Tag &tag) {
        // VTK reads the first grid only: a piece in another is not read there, and would be a guess here.
        if (grids_ > 1)
            throw FormatError("a second <UnstructuredGrid> holds a <Piece>, which is ambiguous: VTK reads the "
                              "first <UnstructuredGrid> only");
        if (++pieces_ > 1) return;
        points = parse_count(tag, "NumberOfPoints", true);
        cells = parse_count(tag, "NumberOfCells", true);
    }

    void start_section(std::string_view name) {
        const auto *known = std::find(std::begin(kSections), std::end(kSections), name);
        if (known == std::end(kSections)) return;
        const auto bit = 1u << (known - std::begin(kSections));
        if (sections_ & bit)
            throw FormatError("<Piece> holds two " + shown_tag(name) + " elements, which is ambiguous: VTK reads "
                              "the last one only");
        sections_ |= bit;
    }

    std::optional<Role> section_array(const Tag &tag, std::string_view section) {
        if (section == "Cells") return tag.name == "DataArray" ? cell_role(tag) : std::nullopt;
        if (section != "Points" && section != "PointData" && section != "CellData") return std::nullopt;
        if (!is_array_element(tag.name))
            throw FormatError(shown_tag(section) + " holds the element " + shown_tag(tag.name) +
                              ", which is not an array: VTK reads no file with one there");
        const std::string *name = tag.find("Name");
        if (section == "PointData") {
            claim_field_name(point_field_names_, name, "PointData", "node");
            return Role::PointData;
        }
        if (section == "CellData") {
            claim_field_name(cell_field_names_, name, "CellData", "element");
            return Role::CellData;
        }
        // VTK reads no points from such a file; taking one of them would be a guess.
        if (++points_arrays_ > 1)
            throw FormatError("<Points> holds more than one DataArray, which is ambiguous: the points are one array");
        return Role::Points;
    }

    /// The role of a DataArray in <Cells>, by its name; nothing for names VTK does not read there.
    std::optional<Role> cell_role(const Tag &tag) {
        constexpr std::pair<std::string_view, Role> kRoles[] = {
            {"connectivity", Role::Connectivity}, {"offsets", Role::Offsets}, {"types", Role::Types}};
        const std::string *name = tag.find("Name");
        if (!name) return std::nullopt;
        if (*name == "faces" || *name == "faceoffsets") throw FormatError("polyhedron cells are not supported");
        for (std::size_t k = 0; k < std::size(kRoles); ++k) {
            if (*name != kRoles[k].first) continue;
            if (cell_roles_ & (1u << k))
                throw FormatError("<Cells> holds two arrays named " + quoted(*name) +
                                  ", which is ambiguous: VTK reads the first one only");
            cell_roles_ |= 1u << k;
            return kRoles[k].second;
        }
        return std::nullopt;
    }

    static constexpr std::string_view kSections[] = {"Points", "Cells", "PointData", "CellData"};

    int grids_ = 0, pieces_ = 0;
    unsigned sections_ = 0, cell_roles_ = 0;  ///< bits of kSections and of the cell arrays met
    std::size_t points_arrays_ = 0;
    std::set<std::string> point_field_names_, cell_field_names_;
};

/// Reads the arrays the XML scan found into `grid` (which holds the piece's count of cells), the points
/// `points` rows, and groups the cells.
void read_arrays(Grid &grid, const std::vector<Pending> &pending, std::size_t points, const DataContext &data) {
    // The cell arrays by role: connectivity, offsets, types.
    std::optional<Array> cell_arrays[3];
    bool have_points = false;
    for (const Pending &array : pending) {
        switch (array.role) {
            case Role::Points: {
                Array read = read_array(array.tag, array.text(), points, Scalar::Float64, true, data);
                if (read.components != 3)
                    throw FormatError("the points have " + std::to_string(read.components) + " components, expected 3");
                grid.coordinates = std::move(read);
                have_points = true;
                break;
            }
            case Role::Connectivity:
            case Role::Offsets:
            case Role::Types:
                cell_arrays[static_cast<int>(array.role) - static_cast<int>(Role::Connectivity)] =
                    read_array(array.tag, array.text(), kUnknown, Scalar::Int64, true, data);
                break;
            case Role::PointData:
                grid.point_data.push_back(read_array(array.tag, array.text(), points, Scalar::Float64, false, data));
                break;
            case Role::CellData:
                grid.cell_data.push_back(read_array(array.tag, array.text(), grid.cells, Scalar::Float64, false, data));
                break;
            case Role::FieldData:
                grid.field_data.push_back(read_array(array.tag, array.text(), kUnknown, Scalar::Float64, false, data));
                break;
        }
    }
    if (!have_points) {
        if (points != 0) throw FormatError("the file holds no points");
        grid.coordinates.type = Scalar::Float64;
        grid.coordinates.components = 3;
    }
    auto &[connectivity, offsets, types] = cell_arrays;
    if (grid.cells > 0 || connectivity || offsets || types) {
        if (!connectivity || !offsets || !types) throw FormatError("the cells need connectivity, offsets and types arrays");
        group_cells(grid, *connectivity, *offsets, *types);
    }
}

}  // namespace

// What else takes memory in step with the file (its tags, the cells of each type) is refused naming the file.
Grid parse_vtu(const Source &file, const Decompressor *decompressor) try {
    Bytes storage;
    const Layout layout = locate(file, storage);
    Scanner scanner(layout.head);
    Tag tag;
    read_root(scanner, tag);
    const DataContext data{&file, decompressor, &layout, binary_form(tag)};

    Grid grid;
    PieceWalk walk;
    std::vector<Pending> pending;
    const std::vector<std::string_view> &open = scanner.open();

    if (open.empty()) scanner.check_after_root();  // a root element without content
    while (!open.empty() && scanner.next(tag)) {
        if (open.empty()) {
            scanner.check_after_root();
            break;
        }
        if (tag.closing) continue;
        // The elements around this one: its own start tag is open unless it closes itself.
        const std::size_t around = open.size() - (tag.self_closing ? 0 : 1);
        const std::optional<Role> role = walk.meet(tag, open, around);
        if (!role && tag.name != "DataArray") continue;
        Pending array{role.value_or(Role::FieldData), tag, {}, {}};
        // Its content is consumed with it, the InformationKey elements VTK writes into arrays among it.
        if (!tag.self_closing) array.body = scanner.element_text(array.joined);
        if (role) pending.push_back(std::move(array));
    }
    if (layout.appended) {
        // The XML text stops at <AppendedData>, which belongs directly in <VTKFile>.
        if (open.size() != 1)
            throw FormatError(open.empty() ? std::string("malformed XML: <AppendedData> after </VTKFile>")
                                           : "the file ends before </" + std::string(open.back()) + ">");
    } else if (!open.empty()) {
        throw FormatError("the file ends before </" + std::string(open.back()) + ">");
    }
    walk.finish();
    grid.cells = walk.cells;
    try {
        read_arrays(grid, pending, walk.points, data);
    } catch (const FormatError &) {
        // Arrays that run into a second <AppendedData> fail on its markup: that is what is wrong.
        if (layout.appended && holds_second_appended(file, layout))
            throw FormatError("the file holds two <AppendedData> elements, where VTU files hold one");
        throw;
    }
    return grid;
} catch (const std::bad_alloc &) {
    refuse_memory(kFile, file.size());
}

Grid parse_vtu(std::string_view text, const Decompressor *decompressor) {
    return parse_vtu(MemorySource(text), decompressor);
}

}  // namespace vespane::io
