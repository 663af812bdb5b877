// Replacing a file only once its new content is complete: a writer that takes a path (a library's
// own save call) writes into a new folder, under the destination's own name, and what it wrote then
// takes the destination's place. And resolving a path's links the same way on every supported host.
#pragma once

#include "corvane/nb.h"

#include <functional>

namespace corvane {

/// `path.resolve()` as the host from 3.13 on does it (`os.path.realpath`, the path's type kept). A loop
/// of symbolic links resolves as far as it goes, to a link again, where 3.12's `resolve` raises
/// RuntimeError: the file operation that follows meets the loop and reports it as an OSError.
nb::object resolved_path(nb::handle path);

/// Calls `write(path)` with `path` a new, empty file of the destination's own name in a new folder of
/// its own, then puts every file `write` left in that folder in the destination's folder: the files it
/// wrote beside `path` first (a library naming companion files after the file it is given: XDMF's
/// `.h5`, TetGen's `.node` and `.ele`), the file of the destination's name last. A library that records
/// the file's name inside it (Pillow's `.im`, `.sgi`) or chooses its format by the extension sees the
/// name the caller gave. When `write` or putting the files in place fails, the destination is left as
/// it was, the folder and all in it is removed and the error passes on.
///
/// The folder lies beside the destination, and each file replaces the one of its name in one rename:
/// it gets the permission bits of the file it replaces (a new file the usual ones, 0666 less the
/// umask); a symbolic link keeps pointing where it did, the file it names being the one replaced.
/// What a rename cannot replace faithfully gets the content copied in instead, once it is complete:
/// an existing file that is not a regular one (a pipe, a device), one the process may not write or
/// does not own, a loop of symbolic links (opening it reports the loop), and everything in a folder
/// that takes no new entry (then the new folder is made in the system's temporary folder). Copying
/// in first reserves the room the content needs, so a full disk refuses it before the file is touched.
/// A name that no folder can hold (too long, a NUL inside) is handed to `write` as the destination
/// itself, so its error names the destination. A `write` that leaves the file of the destination's
/// name empty or absent wrote nothing: the destination stays as it was. Hard links to a replaced file
/// keep the old content.
void write_replacing(nb::handle destination, const std::function<void(nb::handle path)> &write);

/// `write_replacing`'s rules for content already in memory: `parts`, an iterable of byte buffers, written
/// one after the other into one new file beside the destination that then replaces it, or, where a
/// rename cannot, straight into the destination (its room reserved first).
void write_content_replacing(nb::handle destination, nb::handle parts);

}  // namespace corvane
