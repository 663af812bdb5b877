// Replacing a file only once its new content is complete: a writer that takes a path (a library's
// own save call) writes a new file beside the destination, which then replaces the destination in
// one rename. And resolving a path's links the same way on every supported host.
#pragma once

#include "corvane/nb.h"

#include <functional>

namespace corvane {

/// `path.resolve()` as the host from 3.13 on does it (`os.path.realpath`, the path's type kept). A loop
/// of symbolic links resolves as far as it goes, to a link again, where 3.12's `resolve` raises
/// RuntimeError: the file operation that follows meets the loop and reports it as an OSError.
nb::object resolved_path(nb::handle path);

/// Calls `write(path)` with a new, empty file in the destination's folder whose name ends in the
/// destination's extension (the text `os.path.splitext` gives, so a library choosing its format by
/// extension chooses the same one), then moves that file over `destination`. When `write` or the
/// move fails, the new file is removed, the destination is left as it was and the error passes on.
///
/// The new file gets the permission bits of the file it replaces (a new destination the usual ones,
/// 0666 less the umask); a symbolic link keeps pointing where it did, the file it names being the one
/// replaced. What a rename cannot replace faithfully is handed to `write` as it is, so the library
/// answers as it always would: an existing destination that is not a regular file (a directory, a
/// pipe, a device), one the process may not write or does not own, a loop of symbolic links, and a
/// folder that takes no new file.
/// A name the folder refuses at the rename (too long, a NUL inside) is handed to `write` too, so its
/// error names the destination. A `write` that leaves the new file empty wrote nothing: the destination
/// stays as it was. Hard links to a replaced file keep the old content.
void write_replacing(nb::handle destination, const std::function<void(nb::handle path)> &write);

}  // namespace corvane
