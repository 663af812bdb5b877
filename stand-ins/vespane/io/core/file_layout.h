// The layout of a .vtu file: its start, where its appended data lies and where that data ends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vtu.h"
#include "xml_scan.h"

namespace vespane::io {

/// Where the XML text and the appended data of a file lie.
struct Layout {
    std::string_view head;        ///< the XML text before <AppendedData>, or the whole file
    bool appended = false;
    std::string encoding;         ///< of the appended data: "raw" or "base64"
    std::size_t data_begin = 0;   ///< the first byte after the '_' that opens the data
    std::size_t data_end = 0;     ///< the '<' of </AppendedData>
};

/// Reads what stands before the root element and the root element's start tag, which must be a VTK
/// unstructured grid file's.
void read_root(Scanner &scanner, Tag &root);

/// Reads what the XML scan needs (`storage` keeps it when the file is not in memory) and finds the
/// appended data. A file with appended data is read only up to it.
Layout locate(const Source &file, Bytes &storage);

/// Whether the appended data holds the tag of a second <AppendedData>, which no writer writes: its arrays
/// would read the second one's markup as data. [O(size of the data), by pieces]
bool holds_second_appended(const Source &file, const Layout &layout);

}  // namespace vespane::io
