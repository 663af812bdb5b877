// The XML scanner of the .vtu core: the tags and text of VTK's XML files, as VTK's XML parser reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vespane::io {

struct Attribute {
    std::string_view name;
    std::string value;  // as XML reads it, in UTF-8: references replaced, white space normalised
};

struct Tag {
    std::string_view name;
    std::vector<Attribute> attributes;
    bool closing = false;
    bool self_closing = false;

    const std::string *find(std::string_view key) const {
        for (const auto &a : attributes)
            if (a.name == key) return &a.value;
        return nullptr;
    }
};

inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

/// How the bytes of the XML text stand for characters: UTF-8, unless the XML declaration names
/// US-ASCII or ISO-8859-1, the other encodings of single bytes VTK's XML parser reads.
enum class Encoding : std::uint8_t { UTF8, ASCII, Latin1 };

/// "<name>" or "</name>" for a message.
std::string shown_tag(std::string_view name, bool closing = false);

/// Thrown by a scan of the start of a file that ends inside what it scans: more must be read.
struct Incomplete {};

/// How much of the start of a file tells whether it is a VTK file with text before its root element
/// or no VTK file at all.
constexpr std::size_t kStartWindow = std::size_t(1) << 16;

/// Reads VTK's XML text tag by tag (elements, attributes, comments, processing instructions,
/// character data), held to XML's rules as VTK's XML parser holds them. Text between tags is handed
/// out by position, never copied.
class Scanner {
  public:
    /// A scan of `text`; where it is the start of a file only (`complete` false), the start of the
    /// document can be checked without the rest: a scan that runs out of text throws Incomplete.
    explicit Scanner(std::string_view text, bool complete = true) : text_(text), complete_(complete) {}

    /// A scan of part of a file of `encoding` that starts inside the elements `open` (the innermost last).
    Scanner(std::string_view text, std::vector<std::string_view> open, Encoding encoding)
        : text_(text), encoding_(encoding), open_(std::move(open)) {}

    /// The elements open where the scan stands, the innermost last.
    const std::vector<std::string_view> &open() const { return open_; }

    /// The encoding of the text, as its XML declaration names it (UTF-8 unless it names another).
    Encoding encoding() const { return encoding_; }

    /// Reads what XML holds before the root element, refusing anything else: a byte order mark, the XML
    /// declaration at the very start (which names the encoding), white space, comments, processing
    /// instructions and one document type declaration. Leaves the scan at the root element; a root
    /// element other than <VTKFile> is no VTK file.
    void prolog();

    /// Reads the next tag, skipping character data, comments and processing instructions. Returns
    /// false at the end of the text. End tags must match the elements open.
    bool next(Tag &tag);

    /// Consumes the content of the element whose start tag was just read, through its end tag, and
    /// returns its own character data (text inside child elements, such as the InformationKey records
    /// VTK writes into a DataArray, is skipped). One piece of text is handed out in place; several are
    /// joined into `joined` with spaces.
    std::string_view element_text(std::string &joined);

    /// Where the scan stands: just after the last tag read.
    std::size_t position() const { return pos_; }

    /// Refuses what follows the end of the root element other than white space, comments and
    /// processing instructions: XML holds one root element and no text beside it (nor a declaration).
    void check_after_root();

    /// Reads the end of a file of appended data, from its </AppendedData> (a scan that starts inside
    /// <VTKFile> and <AppendedData>): only </VTKFile> may follow, with white space, comments and
    /// processing instructions around it.
    void end_appended();

  private:
    /// What check_characters checks.
    enum class Content { Text, Comment, Instruction, Literal };

    struct TextPlace;

    bool starts(std::string_view prefix) const;
    bool at_end(std::size_t i) const;
    void skip_space();
    std::string where() const;
    std::string described(Content content) const;
    void check_characters(std::size_t begin, std::size_t end, Content content) const;
    void check_closely(std::size_t begin, std::size_t end, Content content) const;
    void refuse_utf16() const;
    [[noreturn]] void refuse_text_before_root() const;
    std::size_t find_end(std::string_view end, std::size_t from, const char *what) const;
    void read_declaration();
    static bool declared_value(std::size_t key, std::string_view value);
    void read_doctype();
    bool skip_markup();
    void skip_comment();
    void skip_instruction();
    bool skip_misc();
    void read_tag(Tag &tag);
    std::size_t read_attribute(Tag &tag, std::unordered_set<std::string_view> &names, std::size_t i);
    void track(const Tag &tag);
    [[noreturn]] void refuse_markup() const;

    std::string_view text_;
    std::size_t pos_ = 0;
    bool complete_ = true;
    Encoding encoding_ = Encoding::UTF8;
    std::vector<std::string_view> open_;
    bool root_closed_ = false;
    struct LastTag {
        std::string_view name;
        bool closing = false, self_closing = false;
    } last_;  ///< the last tag read, for messages
};

}  // namespace vespane::io
