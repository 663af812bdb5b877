// The layout of a .vtu file (see file_layout.h), and the bytes of a file read by range.
//
// Appended data follows the XML text of the file and may hold any byte (a '<' among them), so the XML
// scan stops at <AppendedData> and the data is read by range.
#include "file_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "refusals.h"

namespace vespane::io {

void MemorySource::read(std::size_t offset, std::size_t count, unsigned char *out) const {
    if (offset > bytes_.size() || count > bytes_.size() - offset) throw FormatError("the file ends before its data does");
    if (count) std::memcpy(out, bytes_.data() + offset, count);
}

DescriptorSource::DescriptorSource(int descriptor) : descriptor_(descriptor) {
    struct stat info;
    if (fstat(descriptor, &info) != 0) throw std::system_error(errno, std::generic_category(), "fstat");
    size_ = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
}

void DescriptorSource::read(std::size_t offset, std::size_t count, unsigned char *out) const {
    while (count > 0) {
        const std::size_t step = std::min<std::size_t>(count, std::size_t(1) << 30);
        const ssize_t got = pread(descriptor_, out, step, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read");
        }
        if (got == 0) throw FormatError("the file was shortened while it was read");
        const auto done = static_cast<std::size_t>(got);
        out += done;
        offset += done;
        count -= done;
    }
}

namespace {

constexpr std::string_view kAppendedOpen = "<AppendedData";
constexpr std::string_view kAppendedClose = "</AppendedData";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

/// Position of the first <AppendedData tag at or after `from` that stands outside comments,
/// processing instructions, CDATA sections and declarations; npos when there is none yet. Unless the
/// text is `complete`, `resume` is where the search must start again once more text has been read.
std::size_t find_appended(std::string_view text, std::size_t from, bool complete, std::size_t &resume) {
    constexpr std::pair<std::string_view, std::string_view> kSkipped[] = {
        {"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}, {"<!", ">"}};
    std::size_t pos = from;
    for (;;) {
        const std::size_t lt = text.find('<', pos);
        if (lt == std::string_view::npos) {
            resume = text.size();
            return std::string_view::npos;
        }
        const std::string_view rest = text.substr(lt);
        if (!complete && rest.size() <= kAppendedOpen.size()) {
            resume = lt;
            return std::string_view::npos;
        }
        bool skipped = false;
        for (const auto &[open, close] : kSkipped) {
            if (!starts_with(rest, open)) continue;
            const std::size_t end = text.find(close, lt + open.size());
            if (end == std::string_view::npos) {
                resume = complete ? text.size() : lt;
                return std::string_view::npos;
            }
            pos = end + close.size();
            skipped = true;
            break;
        }
        if (skipped) continue;
        if (rest.size() > kAppendedOpen.size() && starts_with(rest, kAppendedOpen)) {
            const char after = rest[kAppendedOpen.size()];
            if (is_space(after) || after == '>' || after == '/') return lt;
        }
        pos = lt + 1;
    }
}

std::string_view as_text(const Bytes &bytes) {
    return std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

/// Makes `storage` hold at least the first `count` bytes of the file.
void read_prefix(const Source &file, Bytes &storage, std::size_t count) {
    count = std::min(count, file.size());
    if (storage.size() >= count) return;
    const std::size_t old = storage.size();
    // Exactly the bytes asked for: a vector that grows by itself may take up to twice what it holds.
    taking_memory(kFile, file.size(), [&] { storage.reserve(count); });
    storage.resize(count);
    file.read(old, count - old, storage.data() + old);
}

// The end of appended data. The data may hold any byte, so its end is found from the end of the file:
// the last </AppendedData> from which the rest reads as the end of the file, </VTKFile> with nothing
// around it but white space, comments and processing instructions, however long. An automaton of
// that text runs backwards over the file: before each byte, the set of its states from which the rest
// of the file is accepted, until the state before "</AppendedData" is among them (or none is left).

/// The states of the automaton that reads the end of a file of appended data.
enum TailState : int {
    kAppendedTag = 0,              ///< + the characters of "</AppendedData" read (0 to 14)
    kBetween = kAppendedTag + 15,  ///< + a MiscState: between </AppendedData> and </VTKFile>
    kFileTag = kBetween + 9,       ///< + the characters of "VTKFile" read after "</" (0 to 7)
    kAfter = kFileTag + 8,         ///< + a MiscState: after </VTKFile>
    kTailStates = kAfter + 9,
    kRefused = kTailStates
};

/// Where the automaton stands among white space, comments and processing instructions (whose target
/// and text the XML scan checks once the end is found).
enum MiscState : int {
    kOutside, kOpen, kBang, kBangDash, kComment, kCommentDash, kCommentDashes, kInstruction, kInstructionMark
};

/// The state after the byte `c` among the misc states from `base`; `before_file_end` lets "</" begin
/// </VTKFile>.
int misc_step(int base, int state, unsigned char c, bool before_file_end) {
    switch (state - base) {
        case kOutside: return is_space(c) ? state : c == '<' ? base + kOpen : kRefused;
        case kOpen:
            if (c == '!') return base + kBang;
            if (c == '?') return base + kInstruction;
            return c == '/' && before_file_end ? kFileTag : kRefused;
        case kBang: return c == '-' ? base + kBangDash : kRefused;
        case kBangDash: return c == '-' ? base + kComment : kRefused;
        case kComment: return c == '-' ? base + kCommentDash : state;
        case kCommentDash: return c == '-' ? base + kCommentDashes : base + kComment;
        case kCommentDashes: return c == '>' ? base + kOutside : kRefused;
        case kInstruction: return c == '?' ? base + kInstructionMark : state;
        case kInstructionMark: return c == '>' ? base + kOutside : c == '?' ? state : base + kInstruction;
        default: return kRefused;
    }
}

/// The state after the byte `c`; kRefused where the text can no longer be accepted.
int tail_step(int state, unsigned char c) {
    constexpr std::string_view kClose = "</AppendedData", kRoot = "VTKFile";
    if (state < kBetween) {
        const auto read = static_cast<std::size_t>(state - kAppendedTag);
        if (read < kClose.size()) return c == kClose[read] ? state + 1 : kRefused;
        return is_space(c) ? state : c == '>' ? kBetween + kOutside : kRefused;
    }
    if (state < kFileTag) return misc_step(kBetween, state, c, true);
    if (state < kAfter) {
        const auto read = static_cast<std::size_t>(state - kFileTag);
        if (read < kRoot.size()) return c == kRoot[read] ? state + 1 : kRefused;
        return is_space(c) ? state : c == '>' ? kAfter + kOutside : kRefused;
    }
    return misc_step(kAfter, state, c, false);
}

using TailStates = std::uint64_t;
static_assert(kTailStates <= 64, "the tail automaton's states are bits of one word");

/// For each byte and state, the states from which the byte leads to it: the automaton's steps back.
const std::array<std::array<TailStates, kTailStates>, 256> &tail_steps_back() {
    static const auto steps = [] {
        std::array<std::array<TailStates, kTailStates>, 256> back{};
        for (int c = 0; c < 256; ++c)
            for (int state = 0; state < kTailStates; ++state)
                if (const int next = tail_step(state, static_cast<unsigned char>(c)); next != kRefused)
                    back[static_cast<std::size_t>(c)][static_cast<std::size_t>(next)] |= TailStates(1) << state;
        return back;
    }();
    return steps;
}

/// How much of a file one step of a scan over its data reads.
constexpr std::size_t kScanPiece = std::size_t(1) << 16;

/// The start of the last "</AppendedData" at or after `begin` from which the rest of the file reads as
/// the end of a file of appended data; npos where there is none. [O(bytes passed), by pieces]
std::size_t find_appended_end(const Source &file, std::size_t begin) {
    const auto &back = tail_steps_back();
    TailStates accepted = TailStates(1) << (kAfter + kOutside);
    Bytes piece;
    for (std::size_t end = file.size(); end > begin && accepted != 0;) {
        const std::size_t start = end - std::min(end - begin, kScanPiece);
        piece.resize(end - start);
        file.read(start, piece.size(), piece.data());
        for (std::size_t i = piece.size(); i-- > 0 && accepted != 0;) {
            TailStates before = 0;
            for (TailStates after = accepted; after != 0; after &= after - 1)
                before |= back[piece[i]][static_cast<std::size_t>(__builtin_ctzll(after))];
            accepted = before;
            if (accepted & (TailStates(1) << kAppendedTag)) return start + i;
        }
        end = start;
    }
    return std::string_view::npos;
}

/// Reads bytes [begin, end) of a file as text.
std::string read_text(const Source &file, std::size_t begin, std::size_t end) {
    std::string text = taking_memory(kFile, file.size(), [&] { return std::string(end - begin, '\0'); });
    file.read(begin, text.size(), reinterpret_cast<unsigned char *>(text.data()));
    return text;
}

/// The end of the appended data: the '<' of its </AppendedData>, which only </VTKFile> may follow,
/// with white space, comments and processing instructions around it.
std::size_t appended_end(const Source &file, std::size_t data_begin, Encoding encoding) {
    const std::vector<std::string_view> open{"VTKFile", "AppendedData"};
    const std::size_t end = find_appended_end(file, data_begin);
    if (end != std::string_view::npos) {
        Scanner(read_text(file, end, file.size()), open, encoding).end_appended();
        return end;
    }
    // None: say what is wrong after the last </AppendedData> near the end, where there is one.
    const std::string tail = read_text(file, file.size() - std::min(file.size() - data_begin, kScanPiece), file.size());
    const std::size_t close = tail.rfind(kAppendedClose);
    if (close != std::string::npos) Scanner(std::string_view(tail).substr(close), open, encoding).end_appended();
    throw FormatError("the file ends before </AppendedData>");
}

}  // namespace

bool holds_second_appended(const Source &file, const Layout &layout) {
    const std::size_t reach = kAppendedOpen.size() + 1;  // the tag's name and the byte after it
    for (std::size_t at = layout.data_begin; at < layout.data_end; at += kScanPiece) {
        const std::string piece = read_text(file, at, std::min(layout.data_end, at + kScanPiece + reach));
        for (std::size_t found = piece.find(kAppendedOpen); found < std::min(piece.size(), kScanPiece);
             found = piece.find(kAppendedOpen, found + 1)) {
            const std::size_t after = found + kAppendedOpen.size();
            if (after < piece.size() && (is_space(piece[after]) || piece[after] == '>' || piece[after] == '/'))
                return true;
        }
    }
    return false;
}

void read_root(Scanner &scanner, Tag &root) {
    scanner.prolog();
    if (!scanner.next(root) || root.closing || root.name != "VTKFile") throw FormatError("not a VTK XML file");
    const std::string *file_type = root.find("type");
    if (!file_type || *file_type != "UnstructuredGrid")
        throw FormatError("not a VTK unstructured grid file (type " +
                          (file_type ? quoted(*file_type) : std::string("missing")) + ")");
}

namespace {

/// Reads the start of the file through its root element's start tag, so a start no VTK file has (a
/// file of NUL bytes, say) is refused before the rest is read. Returns the encoding the start declares.
Encoding read_start(const Source &file, Bytes &storage) {
    for (std::size_t size = kStartWindow;; size *= 2) {
        read_prefix(file, storage, size);
        Scanner scanner(as_text(storage), storage.size() == file.size());
        try {
            Tag root;
            read_root(scanner, root);
            return scanner.encoding();
        } catch (const Incomplete &) {
        }
    }
}

}  // namespace

Layout locate(const Source &file, Bytes &storage) {
    Layout layout;
    std::string_view text;
    std::size_t found = std::string_view::npos, resume = 0;
    Encoding encoding = Encoding::UTF8;
    if (const char *memory = file.memory()) {
        text = std::string_view(memory, file.size());
        Scanner start(text);
        Tag root;
        read_root(start, root);
        encoding = start.encoding();
        found = find_appended(text, 0, true, resume);
    } else {
        encoding = read_start(file, storage);
        // The head of an appended file is small; any other file is XML text to the end.
        found = find_appended(as_text(storage), 0, storage.size() == file.size(), resume);
        if (found == std::string_view::npos && storage.size() < file.size()) {
            read_prefix(file, storage, file.size());
            found = find_appended(as_text(storage), resume, true, resume);
        }
        if (found != std::string_view::npos) read_prefix(file, storage, found + (std::size_t(1) << 16));
        text = as_text(storage);
    }
    if (found == std::string_view::npos) {
        layout.head = text;
        return layout;
    }
    layout.head = text.substr(0, found);
    layout.appended = true;
    Scanner scanner(text.substr(found), {"VTKFile"}, encoding);
    Tag tag;
    scanner.next(tag);
    if (tag.self_closing) throw FormatError("<AppendedData> holds no data");
    const std::string *data_encoding = tag.find("encoding");
    if (!data_encoding) throw FormatError("<AppendedData> has no encoding");
    layout.encoding = *data_encoding;
    std::size_t underscore = found + scanner.position();
    while (underscore < text.size() && is_space(text[underscore])) ++underscore;
    if (underscore >= text.size() || text[underscore] != '_')
        throw FormatError("the appended data does not start with '_'");
    layout.data_begin = underscore + 1;
    layout.data_end = appended_end(file, layout.data_begin, encoding);
    return layout;
}

}  // namespace vespane::io
