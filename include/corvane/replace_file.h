// Replacing a file only once its new content is complete: a writer that takes a path (a library's
// own save call) writes into a new folder, under the destination's own name, and what it wrote then
// takes the destination's place. And resolving a path's links the same way on every supported host.
#pragma once

#include "corvane/held_descriptors.h"
#include "corvane/nb.h"

#include <functional>
#include <vector>

namespace corvane {

/// `path.resolve()` as the host from 3.13 on does it (`os.path.realpath`, the path's type kept). A loop
/// of symbolic links resolves as far as it goes, to a link again, where 3.12's `resolve` raises
/// RuntimeError: the file operation that follows meets the loop and reports it as an OSError.
nb::object resolved_path(nb::handle path);

/// Calls `write(path)` with `path` a new, empty file in a new folder of its own, then puts every file
/// `write` left in that folder in place: the files it wrote beside `path` (a library naming companion
/// files after the file it is given: XDMF's `.h5`, TetGen's `.node` and `.ele`) and the file of the
/// destination. Either all of them replace the files of their names or none does: where one cannot be
/// put in place, the write is refused before any is moved, and a move that still fails puts back the
/// files moved before it. A destination that nothing can be written to (a folder, a loop of symbolic
/// links, a file the process may not write) is refused before `write` is called. When `write` or
/// putting the files in place fails, the destination is left as it was, the folder and all in it is
/// removed and the error passes on.
///
/// `path` carries the name of the file replaced: the destination's, or through a symbolic link that of
/// the file the link names (so its companions are the ones replaced), with the link's extension added
/// where that file's name ends otherwise (the extension chooses the format). A library that records the
/// file's name inside it (Pillow's `.im`, `.sgi`) records that name.
///
/// The folder lies beside the destination, and each file replaces the one of its name in one rename,
/// taking what the old file had besides its bytes: owner, group, permission bits and extended
/// attributes (POSIX ACLs among them); a new file gets the usual ones (0666 less the umask). A symbolic
/// link keeps pointing where it did, the file it names being the one replaced. What a rename cannot
/// replace faithfully gets the content copied in instead, once it is complete: an existing file that
/// is not a regular one (a pipe, a device), one the process does not own, one whose group or
/// attributes the new file cannot be given, one on another file system or another mount of it (a link
/// into a bind-mounted folder), a mount point (a file bind-mounted there), one in a folder that takes
/// no new entry (a companion may be a link into another folder than the named file's), and everything
/// of a write whose folder takes no new entry or whose new folder there would hold a path longer than
/// the system takes (then the new folder is made in the system's temporary folder). A failed move is
/// reported for the file it replaces. Copying in holds an exclusive `flock` on the file (through a
/// descriptor no forked child keeps), so writers copying into one file take turns, reserves the
/// room the content needs first, so a full disk refuses it before the file is touched, and leaves the
/// file at exactly the content's length. A name that no folder can hold (too long, a NUL inside) is
/// handed to `write` as the destination itself, so its error names the destination. A `write` that
/// leaves the file of the destination's name empty or absent wrote nothing: the destination stays as
/// it was. Hard links to a replaced file keep the old content.
///
/// Writers and readers of one pair of files see a write's moves as one step: a write that moves more
/// than one file holds an exclusive `flock` from its first move to its last on the folder of the file
/// replaced, which readers share (`ReplacingHeldOff`). Before it waits for that one, it takes one on an
/// entry of this home's naming there (made readable by all), which it removes when done and which
/// readers pass, shared, before they take the folder's: while the write waits for the reads under way,
/// the reads that begin wait for its moves, so readers that keep coming never keep it out. It plans its
/// moves only once it holds both. A writer that may not open the folder for reading holds only the
/// entry's, which keeps it apart from the other writers and from the reads that begin while it holds
/// it, but not from those under way. A write on a thread that holds the folder for reading (a call made
/// while that thread reads, such as a log handler) is refused with an OSError (EDEADLK) saying so: it
/// would wait for itself. These locks, and those of the new folder, are held through descriptors that
/// no forked child keeps (`HeldDescriptor`).
///
/// The new folder's name is one only this home uses, and the write holds an exclusive `flock` on it
/// from its making to its removal. A writer killed mid-write leaves it behind (and the entry it held
/// while moving a pair); the next write into the same folder (or, copying in, into the system's
/// temporary folder) removes those of its names whose lock it can take, which only a dead writer's
/// are, and that belong to the process's user.
///
/// A pipe is written into as it stands, opened before `write` is called: one that no process reads is
/// refused at once ("No process reads the pipe"), where a plain write would wait for a reader without
/// end, and so is a companion's pipe before any file moves.
///
/// `check`, where given, is called with the files `write` wrote beside `path` as they are to be placed
/// (a list of paths, each beside the file replaced, under its name; empty for none) before any file
/// moves, once the write holds the lock of their folder where there are any: what it raises refuses the
/// write with nothing moved. It lets the library say which files of those names it may replace.
void write_replacing(nb::handle destination, const std::function<void(nb::handle path)> &write,
                     const std::function<void(nb::handle companions)> &check = {});

/// Holds off, while it lives, the moves of writers replacing a pair of files (`write_replacing`) in the
/// folders of the files `add` is given, so that a reader of a mesh held in several files reads them as
/// one write left them: a shared `flock` on each folder, which such a write holds exclusively while it
/// moves its files, so a read waits for a write's moves and they wait for the read. Before it takes a
/// folder's, a read that holds no folder yet passes the lock of the entry a waiting writer holds there
/// (when there is one), so a read that begins while a writer waits comes after its moves; a thread
/// that holds a folder takes another's directly, so reads of several folders never wait for each other
/// in a ring. Nothing is made or changed in the folders. A folder the process may not open for reading
/// is not held (its files are read as they are, once a writer waiting at the entry is done), nor where
/// the file system keeps no locks. The folders are held through descriptors that no forked child keeps
/// and that tell a writer on the same thread (see `write_replacing`) that the folder is being read. One
/// thread uses it.
class ReplacingHeldOff {
public:
    ReplacingHeldOff() = default;
    ReplacingHeldOff(const ReplacingHeldOff &) = delete;
    ReplacingHeldOff &operator=(const ReplacingHeldOff &) = delete;
    ~ReplacingHeldOff();

    /// Holds the folder of `file` (a path; its links resolved, as a writer resolves its destination),
    /// waiting for a write moving files into it; the host's signal handlers run while it waits.
    void add(nb::handle file);
    /// Lets go of every folder held: the read is done.
    void release();

private:
    std::vector<HeldDescriptor> folders_;  ///< the folders held, each locked shared
};

/// `write_replacing`'s rules for content already in memory: `parts`, an iterable of byte buffers, written
/// one after the other into one new file beside the destination (named and locked as the new folder
/// is) that then replaces it, or, where a rename cannot, straight into the destination.
void write_content_replacing(nb::handle destination, nb::handle parts);

}  // namespace corvane
