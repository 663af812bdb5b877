// VTK XML unstructured grid parsing (ASCII, binary, appended, compressed) and ASCII formatting.
#include "vtu.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <system_error>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "xml_names.h"

namespace vespane::io {

namespace {

constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max();

struct ScalarInfo {
    Scalar type;
    const char *name;
    std::size_t size;
};

constexpr ScalarInfo kScalars[] = {
    {Scalar::Int8, "Int8", 1},     {Scalar::UInt8, "UInt8", 1},     {Scalar::Int16, "Int16", 2},
    {Scalar::UInt16, "UInt16", 2}, {Scalar::Int32, "Int32", 4},     {Scalar::UInt32, "UInt32", 4},
    {Scalar::Int64, "Int64", 8},   {Scalar::UInt64, "UInt64", 8},   {Scalar::Float32, "Float32", 4},
    {Scalar::Float64, "Float64", 8},
};

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

/// Refuses `what`, `bytes` bytes (or `more` than that) for which the process could not take memory, as
/// TooLarge (the binding raises MemoryError): the allocator's own failure would not say what was too large.
[[noreturn]] void refuse_memory(const std::string &what, std::size_t bytes, bool more = false) {
    throw vespane::core::TooLarge(what + " is too large for the memory this process may take (" +
                                  (more ? "more than " : "") + std::to_string(bytes) + " bytes)");
}

/// Runs `take`, which takes memory for `bytes` bytes of `what`; a failed allocation is refused naming it.
template <typename Take>
decltype(auto) taking_memory(const std::string &what, std::size_t bytes, Take &&take) {
    try {
        return take();
    } catch (const std::bad_alloc &) {
        refuse_memory(what, bytes);
    }
}

/// How messages about memory name the file, whose size they give.
constexpr const char *kFile = "the file";

// ---------------------------------------------------------------------------------------------
// A small XML scanner: enough for VTK's XML files (elements, attributes, comments, processing
// instructions, character data), held to XML's rules as VTK's XML parser holds them. Text between tags
// is handed out by position, never copied.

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

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

/// Whether XML 1.0 holds the character `code` (its production Char), raw or as a reference.
bool is_xml_char(unsigned long code) {
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

/// Whether text[0, size) is printable ASCII and XML's white space only, without '&' or ']': text whose
/// every byte XML holds as it is between tags, with no reference and no "]]>" to look at. Written
/// without branches, so the compiler tests many bytes at once: the long texts of ASCII arrays pass
/// at a small part of the cost of reading their numbers.
bool plain_ascii(const char *text, std::size_t size) {
    unsigned char flagged = 0;  // of the bytes' own width, so that a vector holds as many as it can
    for (std::size_t i = 0; i < size; ++i) {
        // A byte above 0x7F is negative as a signed char: one test finds it with the control characters.
        const auto c = static_cast<signed char>(text[i]);
        const unsigned char odd = (c < 0x20) & (c != '\t') & (c != '\n') & (c != '\r');
        flagged |= odd | (c == '&') | (c == ']');
    }
    return flagged == 0;
}

/// Whether `id` holds only what an XML public identifier may: ASCII letters and digits, white space
/// but tabs, and some marks.
bool is_public_id(std::string_view id) {
    constexpr std::string_view kMarks = " \r\n-'()+,./:=?;!*#@$_%";
    return std::all_of(id.begin(), id.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               kMarks.find(c) != std::string_view::npos;
    });
}

/// "U+0001", as the writer names a character it refuses.
std::string code_point_text(unsigned long code) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (; code > 0 || hex.size() < 4; code >>= 4) hex.insert(hex.begin(), digits[code & 15]);
    return "U+" + hex;
}

/// Appends the UTF-8 encoding of the code point `code` (at most 0x10FFFF).
void append_utf8(std::string &out, unsigned long code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

/// How the bytes of the XML text stand for characters: UTF-8, unless the XML declaration names
/// US-ASCII or ISO-8859-1, the other encodings of single bytes VTK's XML parser reads.
enum class Encoding : std::uint8_t { UTF8, ASCII, Latin1 };

const char *encoding_name(Encoding encoding) {
    switch (encoding) {
        case Encoding::ASCII: return "US-ASCII";
        case Encoding::Latin1: return "ISO-8859-1";
        case Encoding::UTF8: break;
    }
    return "UTF-8";
}

bool same_letters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

/// The encoding an XML declaration names (compared without regard to letter case, as XML does).
Encoding encoding_named(std::string_view name) {
    for (Encoding encoding : {Encoding::UTF8, Encoding::ASCII, Encoding::Latin1})
        if (same_letters(name, encoding_name(encoding))) return encoding;
    throw FormatError("the file's encoding " + quoted(name) +
                      " is not supported: VTU files are read in UTF-8, US-ASCII or ISO-8859-1");
}

/// The character at text[i]: its code point and its length in bytes. False where the bytes are no
/// character of `encoding`: in UTF-8 a stray or cut sequence, an overlong form, a surrogate or a
/// code beyond U+10FFFF; in US-ASCII a byte above 0x7F.
bool decode(std::string_view text, std::size_t i, Encoding encoding, unsigned long &code, std::size_t &length) {
    const auto byte = static_cast<unsigned char>(text[i]);
    code = byte;
    length = 1;
    if (byte < 0x80 || encoding == Encoding::Latin1) return true;
    if (encoding == Encoding::ASCII) return false;
    // The lead byte gives the length, and the range of the next byte that keeps the form shortest
    // and below the surrogates and U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (byte >= 0xC2 && byte <= 0xDF) {
        length = 2;
        code = byte & 0x1F;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
        length = 3;
        code = byte & 0x0F;
        low = byte == 0xE0 ? 0xA0 : 0x80;
        high = byte == 0xED ? 0x9F : 0xBF;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
        length = 4;
        code = byte & 0x07;
        low = byte == 0xF0 ? 0x90 : 0x80;
        high = byte == 0xF4 ? 0x8F : 0xBF;
    } else {
        return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
        code = code << 6 | (next & 0x3F);
    }
    return true;
}

/// The end of the XML name that begins at text[i]; i itself where none does.
std::size_t name_end(std::string_view text, std::size_t i, Encoding encoding) {
    const std::size_t start = i;
    unsigned long code = 0;
    std::size_t length = 0;
    while (i < text.size() && decode(text, i, encoding, code, length) &&
           (i == start ? is_xml_name_start(code) : is_xml_name_char(code)))
        i += length;
    return i;
}

/// The end of a piece of markup that is not what XML wants there: up to white space or one of `stops`
/// (at least one byte), for a message that shows it.
std::size_t markup_end(std::string_view text, std::size_t i, std::string_view stops) {
    std::size_t end = i + 1;
    while (end < text.size() && !is_space(text[end]) && stops.find(text[end]) == std::string_view::npos) ++end;
    return std::min(end, text.size());
}

/// Markup quoted for a message: control characters written as \xNN and a long piece cut short.
/// Other bytes that are not UTF-8 are shown escaped by the binding.
std::string shown_markup(std::string_view text) {
    constexpr std::size_t shown = 40;
    static const char digits[] = "0123456789abcdef";
    std::string out = "'";
    for (char c : text.substr(0, shown)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 15];
        } else {
            out += c;
        }
    }
    return out + (text.size() > shown ? "...'" : "'");
}

/// A name from the file as a message shows it: cut short, since a message that repeats a huge name
/// helps nobody.
std::string shown_name(std::string_view name) {
    constexpr std::size_t shown = 40;
    return name.size() > shown ? std::string(name.substr(0, shown)) + "..." : std::string(name);
}

/// "<name>" or "</name>" for a message.
std::string shown_tag(std::string_view name, bool closing = false) {
    return (closing ? "</" : "<") + shown_name(name) + ">";
}

/// Where an attribute value stands, for the messages that refuse it.
struct AttributePlace {
    std::string_view element, attribute;

    std::string text() const { return "the attribute " + shown_name(attribute) + " of " + shown_tag(element); }
};

/// Reads the reference at raw[i] (its '&') into `out` and returns the position after it. XML's
/// references are &#digits; and &#xhex; (a lower-case x) to a character XML holds, and the five
/// entities it defines itself; VTK's files declare no others. `place` (an AttributePlace, or a place
/// of text) names where it stands in the messages that refuse it.
template <typename Place>
std::size_t read_reference(std::string_view raw, std::size_t i, const Place &place, Encoding encoding,
                           std::string &out) {
    if (raw.compare(i, 2, "&#") == 0) {
        const bool hex = raw.compare(i, 3, "&#x") == 0;
        const char *first = raw.data() + i + (hex ? 3 : 2);
        const char *last = raw.data() + raw.size();
        unsigned long code = 0;
        const auto r = std::from_chars(first, last, code, hex ? 16 : 10);
        const std::size_t end = static_cast<std::size_t>(r.ptr - raw.data());
        if (r.ptr == first || r.ptr == last || *r.ptr != ';') {
            const std::size_t shown = std::min(raw.find(';', i), raw.size() - 1) + 1;
            throw FormatError("malformed XML: " + place.text() + " holds a bad character reference " +
                              shown_markup(raw.substr(i, shown - i)));
        }
        if (r.ec != std::errc() || !is_xml_char(code))
            throw FormatError("malformed XML: " + place.text() + " refers to a character XML cannot hold: " +
                              std::string(raw.substr(i, end + 1 - i)));
        append_utf8(out, code);
        return end + 1;
    }
    const std::size_t end = name_end(raw, i + 1, encoding);
    if (end == i + 1 || end == raw.size() || raw[end] != ';')
        throw FormatError("malformed XML: " + place.text() +
                          " holds an '&' that begins no reference, where XML holds it only as &amp;");
    constexpr std::pair<std::string_view, char> kEntities[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    const std::string_view entity = raw.substr(i + 1, end - i - 1);
    for (const auto &[name, character] : kEntities) {
        if (entity == name) {
            out += character;
            return end + 1;
        }
    }
    throw FormatError("malformed XML: " + place.text() + " refers to the entity &" + std::string(entity) +
                      ";, which the file does not define");
}

/// An attribute value as an XML reader gives it, in UTF-8: a literal tab, line feed or carriage
/// return (a carriage return and line feed together, which XML reads as one line end) becomes one
/// space, and entity and character references are replaced (a reference to a tab stays a tab). What
/// XML does not accept in a value is refused, naming `place`: a raw '<', bytes that are not text of
/// the file's encoding, a character outside XML's Char production (raw or referred to), so that no
/// name read from a file holds what no VTU file can be written with.
std::string attribute_value(std::string_view raw, const AttributePlace &place, Encoding encoding) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        const char c = raw[i];
        if (c == '\t' || c == '\n' || c == '\r') {
            i += c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n' ? 2 : 1;
            out += ' ';
            continue;
        }
        if (c == '<')
            throw FormatError("malformed XML: " + place.text() + " holds a '<', which XML holds only as &lt;");
        if (c == '&') {
            i = read_reference(raw, i, place, encoding, out);
            continue;
        }
        unsigned long code = 0;
        std::size_t length = 0;
        if (!decode(raw, i, encoding, code, length))
            throw FormatError("malformed XML: " + place.text() + " holds bytes that are not " +
                              encoding_name(encoding) + " text");
        if (!is_xml_char(code))
            throw FormatError("malformed XML: " + place.text() + " holds the character " + code_point_text(code) +
                              ", which XML cannot hold");
        if (encoding == Encoding::Latin1) append_utf8(out, code);
        else out.append(raw, i, length);
        i += length;
    }
    return out;
}

/// Thrown by a scan of the start of a file that ends inside what it scans: more must be read.
struct Incomplete {};

/// How much of the start of a file tells whether it is a VTK file with text before its root element
/// or no VTK file at all.
constexpr std::size_t kStartWindow = std::size_t(1) << 16;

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
    void prolog() {
        refuse_utf16();
        if (starts("\xEF\xBB\xBF")) pos_ = 3;
        if (starts("<?xml") && (at_end(pos_ + 5) || is_space(text_[pos_ + 5]) || text_[pos_ + 5] == '?'))
            read_declaration();
        bool doctype = false;
        for (;;) {
            skip_space();
            if (at_end(pos_)) return;
            if (starts("<!DOCTYPE")) {
                if (doctype) throw FormatError("malformed XML: a second document type declaration");
                read_doctype();
                doctype = true;
                continue;
            }
            if (text_[pos_] != '<') refuse_text_before_root();
            if (!skip_markup()) break;
        }
        const std::size_t end = name_end(text_, pos_ + 1, encoding_);
        if (at_end(end)) return;
        if (text_.substr(pos_ + 1, end - pos_ - 1) != "VTKFile") throw FormatError("not a VTK XML file");
    }

    /// Reads the next tag, skipping character data, comments and processing instructions. Returns
    /// false at the end of the text. End tags must match the elements open.
    bool next(Tag &tag) {
        for (;;) {
            const std::size_t lt = std::min(text_.find('<', pos_), text_.size());
            check_characters(pos_, lt, Content::Text);
            pos_ = lt;
            if (lt == text_.size()) return false;
            if (!skip_markup()) {
                read_tag(tag);
                return true;
            }
        }
    }

    /// Consumes the content of the element whose start tag was just read, through its end tag, and
    /// returns its own character data (text inside child elements, such as the InformationKey records
    /// VTK writes into a DataArray, is skipped). One piece of text is handed out in place; several are
    /// joined into `joined` with spaces.
    std::string_view element_text(std::string &joined) {
        const std::size_t depth = open_.size();
        std::vector<std::string_view> pieces;
        Tag tag;
        for (;;) {
            const std::size_t lt = text_.find('<', pos_);
            if (lt == std::string_view::npos)
                throw FormatError("the file ends before " + shown_tag(open_.back(), true));
            check_characters(pos_, lt, Content::Text);
            if (open_.size() == depth) {
                std::string_view piece = text_.substr(pos_, lt - pos_);
                if (piece.find_first_not_of(" \t\r\n") != std::string_view::npos) pieces.push_back(piece);
            }
            pos_ = lt;
            if (skip_markup()) continue;
            read_tag(tag);
            if (open_.size() < depth) break;
        }
        if (pieces.empty()) return std::string_view();
        if (pieces.size() == 1) return pieces.front();
        for (std::string_view piece : pieces) {
            joined.append(piece);
            joined.push_back(' ');
        }
        return joined;
    }

    /// Where the scan stands: just after the last tag read.
    std::size_t position() const { return pos_; }

    /// Refuses what follows the end of the root element other than white space, comments and
    /// processing instructions: XML holds one root element and no text beside it (nor a declaration).
    void check_after_root() {
        if (skip_misc()) return;
        if (!starts("<")) throw FormatError("malformed XML: text after </VTKFile>");
        if (starts("<!")) refuse_markup();
        Tag tag;
        read_tag(tag);
        throw FormatError("malformed XML: a second element " + shown_tag(tag.name) + " after </VTKFile>");
    }

    /// Reads the end of a file of appended data, from its </AppendedData> (a scan that starts inside
    /// <VTKFile> and <AppendedData>): only </VTKFile> may follow, with white space, comments and
    /// processing instructions around it.
    void end_appended() {
        Tag tag;
        read_tag(tag);
        const bool ended = skip_misc();
        std::string_view rest = text_.substr(pos_);
        while (!rest.empty() && is_space(rest.back())) rest.remove_suffix(1);
        constexpr std::string_view kFileClose = "</VTKFile>";
        if (ended || (rest.size() < kFileClose.size() && kFileClose.substr(0, rest.size()) == rest))
            throw FormatError("the file ends before </VTKFile>");
        if (starts("<!")) refuse_markup();
        if (!starts("</")) {
            std::string found = "text";
            if (starts("<")) {
                read_tag(tag);
                found = "the element " + shown_tag(tag.name);
            }
            throw FormatError("malformed XML: " + found + " after </AppendedData>, where only </VTKFile> may follow");
        }
        read_tag(tag);
        check_after_root();
    }

  private:
    bool starts(std::string_view prefix) const { return text_.compare(pos_, prefix.size(), prefix) == 0; }

    /// Whether `i` lies at the end of the text; at the end of the start of a file, more must be read.
    bool at_end(std::size_t i) const {
        if (i < text_.size()) return false;
        if (!complete_) throw Incomplete();
        return true;
    }

    void skip_space() {
        while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    }

    /// Where the scan stands, for messages: in which element and after which of its children, or before
    /// or after the root element.
    std::string where() const {
        if (open_.empty()) return root_closed_ ? " after </VTKFile>" : " before <VTKFile>";
        std::string at = " in " + shown_tag(open_.back());
        // A start tag that leaves its element open is the innermost's own: nothing stands before it there.
        if (!last_.name.empty() && (last_.closing || last_.self_closing))
            at += " after " + (last_.closing ? shown_tag(last_.name, true) : "<" + shown_name(last_.name) + "/>");
        return at;
    }

    /// What check_characters checks.
    enum class Content { Text, Comment, Instruction, Literal };

    /// What holds the characters, for messages.
    std::string described(Content content) const {
        switch (content) {
            case Content::Text: return "the text" + where();
            case Content::Comment: return "a comment" + where();
            case Content::Instruction: return "a processing instruction" + where();
            case Content::Literal: break;
        }
        return "the document type declaration";
    }

    /// A place of text for read_reference.
    struct TextPlace {
        const Scanner &scanner;
        std::string text() const { return scanner.described(Content::Text); }
    };

    /// Refuses what XML does not hold in text_[begin, end): bytes that are not characters of the file's
    /// encoding, characters outside XML's Char production, and in text between tags an '&' that begins
    /// no reference XML has, or "]]>". Pieces of plain ASCII pass a quick test; the first piece that
    /// does not is looked at character by character from there on. [O(end - begin)]
    void check_characters(std::size_t begin, std::size_t end, Content content) const {
        constexpr std::size_t kPiece = 4096;
        for (std::size_t at = begin; at < end; at += kPiece) {
            // A piece before holds no '&', ']' or byte above 0x7F: the close look can start here.
            if (!plain_ascii(text_.data() + at, std::min(kPiece, end - at))) return check_closely(at, end, content);
        }
    }

    void check_closely(std::size_t begin, std::size_t end, Content content) const {
        const std::string_view text = text_.substr(0, end);
        const bool between_tags = content == Content::Text;
        std::string replaced;  // what a reference stands for, which the check does not keep
        for (std::size_t i = begin; i < end;) {
            if (between_tags && text[i] == '&') {
                replaced.clear();
                i = read_reference(text, i, TextPlace{*this}, encoding_, replaced);
                continue;
            }
            if (between_tags && text.compare(i, 3, "]]>") == 0)
                throw FormatError("malformed XML: " + described(content) +
                                  " holds ']]>', which XML holds only at the end of a CDATA section");
            unsigned long code = 0;
            std::size_t length = 0;
            if (!decode(text, i, encoding_, code, length))
                throw FormatError("malformed XML: " + described(content) + " holds bytes that are not " +
                                  encoding_name(encoding_) + " text");
            if (!is_xml_char(code))
                throw FormatError("malformed XML: " + described(content) + " holds the character " +
                                  code_point_text(code) + ", which XML cannot hold");
            i += length;
        }
    }

    /// UTF-16 text, which VTK's files never are, reads as no markup at all: it is named instead.
    void refuse_utf16() const {
        const bool marked = starts("\xFE\xFF") || starts("\xFF\xFE");
        if (marked || (text_.size() >= 2 && (text_.substr(0, 2) == std::string_view("<\0", 2) ||
                                             text_.substr(0, 2) == std::string_view("\0<", 2))))
            throw FormatError("the file is encoded in UTF-16, which is not supported: VTU files are read in "
                              "UTF-8, US-ASCII or ISO-8859-1");
    }

    [[noreturn]] void refuse_text_before_root() const {
        if (text_.substr(0, kStartWindow).find("<VTKFile") != std::string_view::npos)
            throw FormatError("malformed XML: text before <VTKFile>");
        throw FormatError("not a VTK XML file");
    }

    /// The position of `end` at or after `from`, where `what` (a comment, ...) ends.
    std::size_t find_end(std::string_view end, std::size_t from, const char *what) const {
        const std::size_t at = text_.find(end, from);
        if (at != std::string_view::npos) return at;
        at_end(text_.size());
        throw FormatError(std::string("malformed XML: unterminated ") + what + where());
    }

    /// Reads the XML declaration: its version, then its encoding and standalone, in this order, each
    /// but the version optional. Takes the encoding it names.
    void read_declaration() {
        const std::size_t start = pos_;
        const std::size_t end = find_end("?>", pos_ + 5, "XML declaration");
        const std::string_view inside = text_.substr(pos_ + 5, end - pos_ - 5);
        pos_ = end + 2;
        const FormatError bad("malformed XML: the XML declaration is not well-formed: " +
                              shown_markup(text_.substr(start, pos_ - start)));
        constexpr std::string_view kKeys[] = {"version", "encoding", "standalone"};
        std::size_t next_key = 0, i = 0;
        for (;;) {
            const std::size_t spaced = i;
            while (i < inside.size() && is_space(inside[i])) ++i;
            if (i == inside.size()) break;
            if (i == spaced) throw bad;
            const std::size_t key_start = i;
            while (i < inside.size() && inside[i] >= 'a' && inside[i] <= 'z') ++i;
            const std::string_view key = inside.substr(key_start, i - key_start);
            const auto *found = std::find(std::begin(kKeys) + next_key, std::end(kKeys), key);
            if (found == std::end(kKeys) || (next_key == 0 && found != std::begin(kKeys))) throw bad;
            next_key = static_cast<std::size_t>(found - std::begin(kKeys)) + 1;
            while (i < inside.size() && is_space(inside[i])) ++i;
            if (i == inside.size() || inside[i++] != '=') throw bad;
            while (i < inside.size() && is_space(inside[i])) ++i;
            if (i == inside.size() || (inside[i] != '"' && inside[i] != '\'')) throw bad;
            const std::size_t close = inside.find(inside[i], i + 1);
            if (close == std::string_view::npos) throw bad;
            const std::string_view value = inside.substr(i + 1, close - i - 1);
            i = close + 1;
            if (!declared_value(next_key - 1, value)) throw bad;
            if (next_key == 2) encoding_ = encoding_named(value);
        }
        if (next_key == 0) throw bad;
    }

    /// Whether `value` is what the XML declaration's pseudo-attribute kKeys[key] may hold.
    static bool declared_value(std::size_t key, std::string_view value) {
        auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
        auto digit = [](char c) { return c >= '0' && c <= '9'; };
        if (key == 2) return value == "yes" || value == "no";
        if (value.empty() || (key == 1 && !letter(value.front()))) return false;
        const std::string_view more = key == 0 ? "_.:-" : "._-";
        return std::all_of(value.begin(), value.end(), [&](char c) {
            return letter(c) || digit(c) || more.find(c) != std::string_view::npos;
        });
    }

    /// Reads a document type declaration: its name and external identifier, which VTK's parser does not
    /// load. An internal subset can declare entities and attribute defaults that change what the file
    /// says: one that holds more than white space is refused.
    void read_doctype() {
        const FormatError bad("malformed XML: the document type declaration is not well-formed");
        std::size_t i = pos_ + 9;
        auto at = [&](std::size_t k) { return at_end(k) ? '\0' : text_[k]; };
        auto spaces = [&] {
            const std::size_t start = i;
            while (is_space(at(i))) ++i;
            return i > start;
        };
        if (!spaces()) throw bad;
        const std::size_t name = i;
        i = name_end(text_, i, encoding_);
        if (i == name) throw bad;
        // An external identifier: SYSTEM and a literal, or PUBLIC and two.
        std::size_t literals = 0;
        if (spaces() && at(i + 5) != '\0') {
            if (text_.compare(i, 6, "SYSTEM") == 0) literals = 1;
            if (text_.compare(i, 6, "PUBLIC") == 0) literals = 2;
        }
        if (literals > 0) i += 6;
        for (std::size_t k = 0; k < literals; ++k) {
            if (!spaces() || (at(i) != '"' && at(i) != '\'')) throw bad;
            const std::size_t close = text_.find(text_[i], i + 1);
            if (close == std::string_view::npos) {
                at_end(text_.size());
                throw bad;
            }
            if (literals == 2 && k == 0 && !is_public_id(text_.substr(i + 1, close - i - 1))) throw bad;
            check_characters(i + 1, close, Content::Literal);
            i = close + 1;
            if (k + 1 == literals) spaces();
        }
        if (at(i) == '[') {
            ++i;
            spaces();
            if (at(i) != ']') throw FormatError("document type declarations with an internal subset are not supported");
            ++i;
            spaces();
        }
        if (at(i) != '>') throw bad;
        pos_ = i + 1;
    }

    /// At a '<': skips a comment or processing instruction and returns true; returns false at a tag.
    bool skip_markup() {
        at_end(pos_ + 8);  // the start of a file must hold "<![CDATA[" whole to tell what begins here
        if (starts("<!--")) {
            skip_comment();
        } else if (starts("<?")) {
            skip_instruction();
        } else if (starts("<![CDATA[")) {
            throw FormatError("CDATA sections are not supported");
        } else if (starts("<!")) {
            refuse_markup();
        } else {
            return false;
        }
        return true;
    }

    void skip_comment() {
        const std::size_t end = find_end("-->", pos_ + 4, "comment");
        check_characters(pos_ + 4, end, Content::Comment);
        const std::string_view body = text_.substr(pos_ + 4, end - pos_ - 4);
        // "--" only ends a comment, so a comment cannot end with "--->" either.
        if (body.find("--") != std::string_view::npos || (!body.empty() && body.back() == '-'))
            throw FormatError("malformed XML: a comment" + where() + " holds '--', which XML holds only at its end");
        pos_ = end + 3;
    }

    void skip_instruction() {
        const std::size_t target = pos_ + 2;
        const std::size_t target_end = name_end(text_, target, encoding_);
        const std::size_t end = find_end("?>", target, "processing instruction");
        const std::string_view name = text_.substr(target, target_end - target);
        if (name == "xml")
            throw FormatError("malformed XML: an XML declaration" + where() +
                              ": it belongs at the very start of the file");
        if (name.empty() || (target_end != end && !is_space(text_[target_end])))
            throw FormatError("malformed XML: a processing instruction" + where() + " has the target " +
                              shown_markup(text_.substr(target, markup_end(text_, target, "?") - target)) +
                              ", which is not an XML name");
        if (same_letters(name, "xml"))
            throw FormatError("malformed XML: a processing instruction" + where() + " has the target " + quoted(name) +
                              ", a name XML keeps for itself");
        check_characters(target_end, end, Content::Instruction);
        pos_ = end + 2;
    }

    /// Skips white space, comments and processing instructions; returns whether the text ends there.
    bool skip_misc() {
        for (;;) {
            skip_space();
            if (pos_ == text_.size()) return true;
            if (!starts("<!--") && !starts("<?")) return false;
            skip_markup();
        }
    }

    /// Reads the tag at pos_ and keeps track of the elements it opens and ends.
    void read_tag(Tag &tag) {
        tag = Tag();
        std::size_t i = pos_ + 1;
        const std::size_t n = text_.size();
        if (i < n && text_[i] == '/') {
            tag.closing = true;
            ++i;
        }
        const std::size_t start = i;
        i = name_end(text_, i, encoding_);
        tag.name = text_.substr(start, i - start);
        if (i < n && !is_space(text_[i]) && text_[i] != '>' && text_[i] != '/')
            throw FormatError("malformed XML: an element" + where() + " is named " +
                              shown_markup(text_.substr(start, markup_end(text_, i, "/>") - start)) +
                              ", which is not an XML name");
        if (tag.name.empty()) throw FormatError("malformed XML: a tag without a name" + where());
        // Hashed, so that a tag of many attributes takes time in step with its text.
        std::unordered_set<std::string_view> names;
        for (;;) {
            const std::size_t spaced = i;
            while (i < n && is_space(text_[i])) ++i;
            if (at_end(i))
                throw FormatError(std::string("malformed XML: unterminated tag <") + (tag.closing ? "/" : "") +
                                  shown_name(tag.name));
            if (text_[i] == '>') {
                ++i;
                break;
            }
            if (tag.closing)
                throw FormatError("malformed XML: the end tag " + shown_tag(tag.name, true) +
                                  " holds more than its name");
            if (text_[i] == '/') {
                if (at_end(i + 1) || text_[i + 1] != '>')
                    throw FormatError("malformed XML: " + shown_tag(tag.name) + " holds a '/' that does not end it");
                tag.self_closing = true;
                i += 2;
                break;
            }
            if (i == spaced)
                throw FormatError("malformed XML: " + shown_tag(tag.name) + " has no white space between its " +
                                  "attribute " + shown_name(tag.attributes.back().name) + " and " +
                                  shown_markup(text_.substr(i, markup_end(text_, i, "=/>") - i)));
            i = read_attribute(tag, names, i);
        }
        pos_ = i;
        track(tag);
    }

    /// Reads the attribute at text_[i] into `tag`, whose attributes so far are named in `names`; returns
    /// the position after its value.
    std::size_t read_attribute(Tag &tag, std::unordered_set<std::string_view> &names, std::size_t i) {
        const std::size_t n = text_.size();
        const std::size_t start = i;
        i = name_end(text_, i, encoding_);
        const std::string_view name = text_.substr(start, i - start);
        if (name.empty() || (!at_end(i) && !is_space(text_[i]) && text_[i] != '='))
            throw FormatError("malformed XML: " + shown_tag(tag.name) + " has an attribute named " +
                              shown_markup(text_.substr(start, markup_end(text_, start, "=/>") - start)) +
                              ", which is not an XML name");
        const AttributePlace place{tag.name, name};
        while (i < n && is_space(text_[i])) ++i;
        if (at_end(i) || text_[i] != '=') throw FormatError("malformed XML: " + place.text() + " has no value");
        ++i;
        while (i < n && is_space(text_[i])) ++i;
        if (at_end(i) || (text_[i] != '"' && text_[i] != '\''))
            throw FormatError("malformed XML: " + place.text() + " has a value that is not quoted");
        const char quote = text_[i++];
        const std::size_t value_end = text_.find(quote, i);
        if (value_end == std::string_view::npos) {
            at_end(text_.size());  // the start of a file may hold only part of the value
            throw FormatError("malformed XML: " + place.text() + " has a value without its closing quote");
        }
        if (!names.insert(name).second)
            throw FormatError("malformed XML: " + shown_tag(tag.name) + " has the attribute " + shown_name(name) +
                              " twice");
        tag.attributes.push_back({name, attribute_value(text_.substr(i, value_end - i), place, encoding_)});
        return value_end + 1;
    }

    /// Keeps the elements open: a start tag opens one, and an end tag must end the innermost.
    void track(const Tag &tag) {
        if (tag.closing) {
            if (open_.empty()) throw FormatError("malformed XML: unexpected " + shown_tag(tag.name, true) + where());
            if (open_.back() != tag.name)
                throw FormatError("malformed XML: " + shown_tag(open_.back()) + " is ended by " +
                                  shown_tag(tag.name, true));
            open_.pop_back();
        } else if (!tag.self_closing) {
            open_.push_back(tag.name);
        }
        root_closed_ = open_.empty();
        last_ = {tag.name, tag.closing, tag.self_closing};
    }

    /// Refuses the markup at pos_ that begins with "<!" but is neither a comment nor what else may stand there.
    [[noreturn]] void refuse_markup() const {
        constexpr std::string_view kCData = "<![CDATA[";
        const std::string_view markup =
            starts(kCData) ? kCData : text_.substr(pos_, markup_end(text_, pos_, ">") - pos_);
        throw FormatError("malformed XML: unexpected " + shown_markup(markup) + where());
    }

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

// ---------------------------------------------------------------------------------------------
// Numbers.

const char *skip_space(const char *p, const char *e) {
    while (p < e && is_space(*p)) ++p;
    return p;
}

const char *token_end(const char *p, const char *e) {
    while (p < e && !is_space(*p)) ++p;
    return p;
}

/// Whether a decimal number in [first, last) that from_chars found out of range lies below one in
/// magnitude: such a value is either below the type's smallest step or beyond its largest value, so
/// the decimal exponent of its first digit that is not 0 tells which. [O(length of the number)]
bool below_one(const char *first, const char *last) {
    const char *p = first;
    if (p < last && (*p == '-' || *p == '+')) ++p;
    // The value is 0.d1d2... times ten to the power `scale`, d1 its first digit that is not 0.
    long long scale = 0;
    bool point = false, significant = false;
    for (; p < last && ((*p >= '0' && *p <= '9') || *p == '.'); ++p) {
        if (*p == '.') {
            point = true;
        } else if (*p != '0' || significant) {
            significant = true;
            if (!point) ++scale;
        } else if (point) {
            --scale;
        }
    }
    if (p < last && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool negative = p < last && *p == '-';
        if (p < last && (*p == '-' || *p == '+')) ++p;
        // Held far beyond every type's range, far within the counter's.
        constexpr long long kBound = 1'000'000'000'000LL;
        long long exponent = 0;
        for (; p < last && *p >= '0' && *p <= '9'; ++p) exponent = std::min(exponent * 10 + (*p - '0'), kBound);
        scale += negative ? -exponent : exponent;
    }
    return scale <= 0;
}

/// A refused value as a message shows it: shortened, since a message that repeats a huge token
/// helps nobody.
std::string shown_token(const char *start, const char *end) {
    constexpr std::ptrdiff_t shown = 40;
    std::string token(start, end - start > shown ? start + shown : end);
    if (end - start > shown) token += "...";
    return token;
}

/// Whether [first, last) is one floating-point number, in range or not.
bool reads_as_float(const char *first, const char *last) {
    double value = 0;
    const auto r = std::from_chars(first, last, value);
    return first != last && r.ptr == last && (r.ec == std::errc() || r.ec == std::errc::result_out_of_range);
}

/// Refuses the token at `start`: out of range for `type`, a number where an integer belongs, or no
/// number at all. `number` is where the number begins once a leading '+' is passed. Kept out of line,
/// so the loop that reads every value stays small (about a tenth quicker).
[[noreturn, gnu::cold, gnu::noinline]] void refuse_value(const char *start, const char *number, const char *e,
                                                         Scalar type, bool out_of_range, const std::string &what) {
    const char *end = token_end(start, e);
    const std::string token = shown_token(start, end);
    if (out_of_range) throw FormatError(what + " holds a value out of range for " + scalar_name(type) + ": " + token);
    if (type != Scalar::Float32 && type != Scalar::Float64 && reads_as_float(number, end))
        throw FormatError(what + " holds a value that is not an integer: " + token);
    throw FormatError(what + " holds a value that is not a number: " + token);
}

/// Reads one value at p (white space already skipped) as the type T it is declared as, once: an
/// integer within T's range, a float rounded to the nearest T (so Float32 text is never rounded
/// twice). As VTK reads them, a float below T's smallest step is the zero of its sign and "-0" is
/// 0 in every integer type. Returns the position after the value.
template <typename T>
const char *read_value(const char *p, const char *e, T &value, Scalar type, const std::string &what) {
    const char *start = p;
    if (*p == '+' && p + 1 < e && *(p + 1) != '-') ++p;
    const char *number = p;
    bool negative = false;
    if constexpr (std::is_unsigned_v<T>) {
        // from_chars takes no sign for unsigned types: the digits after it decide.
        negative = *p == '-';
        if (negative) ++p;
    }
    const auto r = std::from_chars(p, e, value);
    const bool whole = r.ptr == e || is_space(*r.ptr);
    if (r.ec == std::errc() && whole && (!negative || value == 0)) return r.ptr;
    if constexpr (std::is_floating_point_v<T>) {
        if (r.ec == std::errc::result_out_of_range && whole && below_one(p, r.ptr)) {
            value = *p == '-' ? -T(0) : T(0);
            return r.ptr;
        }
    }
    const bool out_of_range = r.ec == std::errc::result_out_of_range || (r.ec == std::errc() && negative);
    refuse_value(start, number, e, type, whole && out_of_range, what);
}

/// Parses whitespace-separated numbers of `type` into `bytes`. With a known `expected` count the
/// buffer is sized once and extra values are only counted; returns the number of values read.
template <typename T>
std::size_t parse_typed(std::string_view body, Scalar type, std::size_t expected, Bytes &bytes,
                        const std::string &what) {
    const char *p = body.data();
    const char *e = p + body.size();
    std::size_t count = 0;
    // A declared count is trusted for sizing only when the text could hold it (every value takes at
    // least one character and a separator), so a false count in a small file cannot claim memory.
    const bool known = expected != kUnknown && expected <= body.size() / 2 + 1;
    if (known) taking_memory(what + "'s data", expected * sizeof(T), [&] { bytes.assign(expected * sizeof(T), 0); });
    for (;;) {
        p = skip_space(p, e);
        if (p == e) break;
        T value{};
        p = read_value(p, e, value, type, what);
        if (known) {
            if (count < expected) std::memcpy(bytes.data() + count * sizeof(T), &value, sizeof(T));
        } else {
            const auto *raw = reinterpret_cast<const unsigned char *>(&value);
            bytes.insert(bytes.end(), raw, raw + sizeof(T));
        }
        ++count;
    }
    return count;
}

std::size_t parse_values(std::string_view body, Scalar type, std::size_t expected, Bytes &bytes,
                         const std::string &what) try {
    switch (type) {
        case Scalar::Int8: return parse_typed<std::int8_t>(body, type, expected, bytes, what);
        case Scalar::UInt8: return parse_typed<std::uint8_t>(body, type, expected, bytes, what);
        case Scalar::Int16: return parse_typed<std::int16_t>(body, type, expected, bytes, what);
        case Scalar::UInt16: return parse_typed<std::uint16_t>(body, type, expected, bytes, what);
        case Scalar::Int32: return parse_typed<std::int32_t>(body, type, expected, bytes, what);
        case Scalar::UInt32: return parse_typed<std::uint32_t>(body, type, expected, bytes, what);
        case Scalar::Int64: return parse_typed<std::int64_t>(body, type, expected, bytes, what);
        case Scalar::UInt64: return parse_typed<std::uint64_t>(body, type, expected, bytes, what);
        case Scalar::Float32: return parse_typed<float>(body, type, expected, bytes, what);
        case Scalar::Float64: return parse_typed<double>(body, type, expected, bytes, what);
    }
    throw FormatError(what + " has an unknown scalar type");
} catch (const std::bad_alloc &) {
    // Values of no stated count take memory as they are read: they needed more than they had when it failed.
    refuse_memory(what + "'s data", bytes.size(), true);
}

std::size_t parse_count(const Tag &tag, std::string_view key, bool required) {
    const std::string *text = tag.find(key);
    if (!text) {
        if (required) throw FormatError("<" + std::string(tag.name) + "> has no " + std::string(key));
        return kUnknown;
    }
    std::size_t value = 0;
    auto r = std::from_chars(text->data(), text->data() + text->size(), value);
    if (r.ec != std::errc() || r.ptr != text->data() + text->size() || text->empty())
        throw FormatError("<" + std::string(tag.name) + "> has a bad " + std::string(key) + ": " + quoted(*text));
    // No count can exceed the largest index; the very largest value is also the "not given" mark.
    if (value > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()))
        throw FormatError("<" + std::string(tag.name) + "> has a " + std::string(key) + " too large to be a count: " +
                          quoted(*text));
    return value;
}

// ---------------------------------------------------------------------------------------------
// Where the data of a file lies. Appended data follows the XML text of the file and may hold any
// byte (a '<' among them), so the XML scan stops at <AppendedData> and the data is read by range.

constexpr std::string_view kAppendedOpen = "<AppendedData";
constexpr std::string_view kAppendedClose = "</AppendedData";

struct Layout {
    std::string_view head;        ///< the XML text before <AppendedData>, or the whole file
    bool appended = false;
    std::string encoding;         ///< of the appended data: "raw" or "base64"
    std::size_t data_begin = 0;   ///< the first byte after the '_' that opens the data
    std::size_t data_end = 0;     ///< the '<' of </AppendedData>
};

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
    constexpr std::string_view kClose = "</AppendedData", kFile = "VTKFile";
    if (state < kBetween) {
        const auto read = static_cast<std::size_t>(state - kAppendedTag);
        if (read < kClose.size()) return c == kClose[read] ? state + 1 : kRefused;
        return is_space(c) ? state : c == '>' ? kBetween + kOutside : kRefused;
    }
    if (state < kFileTag) return misc_step(kBetween, state, c, true);
    if (state < kAfter) {
        const auto read = static_cast<std::size_t>(state - kFileTag);
        if (read < kFile.size()) return c == kFile[read] ? state + 1 : kRefused;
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

/// Whether the appended data holds the tag of a second <AppendedData>, which no writer writes: its arrays
/// would read the second one's markup as data. [O(size of the data), by pieces]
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

/// Reads what stands before the root element and the root element's start tag, which must be a VTK
/// unstructured grid file's.
void read_root(Scanner &scanner, Tag &root) {
    scanner.prolog();
    if (!scanner.next(root) || root.closing || root.name != "VTKFile") throw FormatError("not a VTK XML file");
    const std::string *file_type = root.find("type");
    if (!file_type || *file_type != "UnstructuredGrid")
        throw FormatError("not a VTK unstructured grid file (type " +
                          (file_type ? quoted(*file_type) : std::string("missing")) + ")");
}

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

/// Reads what the XML scan needs (`storage` keeps it when the file is not in memory) and finds the
/// appended data. A file with appended data is read only up to it.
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

// ---------------------------------------------------------------------------------------------
// Binary data: a stream of bytes (raw, or base64 text decoded on the way), the header that states
// the size of the data, and the blocks of compressed data.

/// A sequence of bytes read in order.
class ByteStream {
  public:
    virtual ~ByteStream() = default;
    /// The most bytes the rest of the stream can hold: stated sizes beyond it are refused before
    /// memory is taken for them.
    virtual std::size_t capacity() const = 0;
    /// Reads exactly `count` bytes to `out`.
    virtual void read(unsigned char *out, std::size_t count) = 0;
};

/// Bytes [begin, end) of a source as they are.
class RawStream : public ByteStream {
  public:
    RawStream(const Source &source, std::size_t begin, std::size_t end, const std::string &what)
        : source_(source), pos_(begin), end_(end), what_(what) {}
    std::size_t capacity() const override { return end_ - pos_; }
    void read(unsigned char *out, std::size_t count) override {
        if (count > end_ - pos_) throw FormatError(what_ + " ends before its data does");
        source_.read(pos_, count, out);
        pos_ += count;
    }

  private:
    const Source &source_;
    std::size_t pos_, end_;
    const std::string &what_;
};

constexpr unsigned char kPadding = 0x40, kSpace = 0x80, kInvalid = 0xFF;

struct Base64Table {
    unsigned char value[256];
    constexpr Base64Table() : value() {
        for (auto &v : value) v = kInvalid;
        const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (unsigned char i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = i;
        value[static_cast<unsigned char>('=')] = kPadding;
        for (char c : {' ', '\n', '\r', '\t'}) value[static_cast<unsigned char>(c)] = kSpace;
    }
};
constexpr Base64Table kBase64{};

/// Base64 text in bytes [begin, end) of a source, decoded. Padding ends a group of four characters
/// without ending the stream, since VTK encodes a compressed array's header and its blocks apart;
/// white space is skipped.
class Base64Stream : public ByteStream {
  public:
    Base64Stream(const Source &source, std::size_t begin, std::size_t end, const std::string &what)
        : source_(source), next_(begin), end_(end), what_(what) {}

    std::size_t capacity() const override { return (end_ - next_ + chunk_.size() - at_) / 4 * 3 + carried_; }

    void read(unsigned char *out, std::size_t count) override {
        while (count > 0) {
            if (carried_ > 0) {
                const std::size_t n = std::min(count, carried_);
                std::memcpy(out, carry_ + carry_at_, n);
                carry_at_ += n;
                carried_ -= n;
                out += n;
                count -= n;
                continue;
            }
            const std::size_t fast = decode_groups(out, count / 3);
            out += fast * 3;
            count -= fast * 3;
            wanted_ = count;
            if (count > 0) decode_group_slowly();
        }
    }

  private:
    /// Decodes up to `groups` whole groups of four plain characters in place; stops at the first
    /// group with white space, padding or a bad character. Returns the number decoded.
    std::size_t decode_groups(unsigned char *out, std::size_t groups) {
        const auto *p = reinterpret_cast<const unsigned char *>(chunk_.data()) + at_;
        groups = std::min(groups, (chunk_.size() - at_) / 4);
        std::size_t done = 0;
        for (; done < groups; ++done, p += 4, out += 3) {
            const unsigned a = kBase64.value[p[0]], b = kBase64.value[p[1]], c = kBase64.value[p[2]],
                           d = kBase64.value[p[3]];
            if ((a | b | c | d) & 0xC0) break;
            const unsigned word = a << 18 | b << 12 | c << 6 | d;
            out[0] = static_cast<unsigned char>(word >> 16);
            out[1] = static_cast<unsigned char>(word >> 8);
            out[2] = static_cast<unsigned char>(word);
        }
        at_ += done * 4;
        return done;
    }

    /// Takes the next piece of the text into chunk_: in place where the source is in memory, else a copy
    /// of what the read under way still wants (at least twice the last piece), so that the stream of a
    /// short array reads little more of a file than its own text, however much appended data follows.
    void next_chunk() {
        if (next_ >= end_) throw FormatError(what_ + " ends before its data does");
        std::size_t n = std::min(end_ - next_, source_.piece());
        if (const char *memory = source_.memory()) {
            chunk_ = std::string_view(memory + next_, n);
        } else {
            constexpr std::size_t kLeast = 64;
            n = std::min(n, std::max({(wanted_ + 2) / 3 * 4, 2 * scratch_.size(), kLeast}));
            scratch_.resize(n);
            source_.read(next_, n, reinterpret_cast<unsigned char *>(scratch_.data()));
            chunk_ = scratch_;
        }
        next_ += n;
        at_ = 0;
    }

    /// The next character that is not white space, and its value.
    unsigned next_value(char &shown) {
        for (;;) {
            if (at_ == chunk_.size()) next_chunk();
            shown = chunk_[at_++];
            const unsigned value = kBase64.value[static_cast<unsigned char>(shown)];
            if (value == kInvalid) throw FormatError(what_ + " holds a character that is not base64: " + shown_byte(shown));
            if (value != kSpace) return value;
        }
    }

    static std::string shown_byte(char c) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) return quoted(std::string(1, c));
        static const char digits[] = "0123456789abcdef";
        return std::string("byte 0x") + digits[byte >> 4] + digits[byte & 15];
    }

    /// Decodes one group of four characters, padding and white space included, into the carry.
    void decode_group_slowly() {
        char shown = 0;
        unsigned v[4];
        for (int i = 0; i < 4; ++i) v[i] = next_value(shown);
        const bool pad2 = v[2] == kPadding, pad3 = v[3] == kPadding;
        if (v[0] == kPadding || v[1] == kPadding || (pad2 && !pad3))
            throw FormatError(what_ + " holds misplaced base64 padding");
        const unsigned word = v[0] << 18 | v[1] << 12 | (pad2 ? 0 : v[2] << 6) | (pad3 ? 0 : v[3]);
        carry_[0] = static_cast<unsigned char>(word >> 16);
        carry_[1] = static_cast<unsigned char>(word >> 8);
        carry_[2] = static_cast<unsigned char>(word);
        carry_at_ = 0;
        carried_ = pad2 ? 1 : pad3 ? 2 : 3;
    }

    const Source &source_;
    std::size_t next_, end_;  // the part of the text not yet in chunk_
    const std::string &what_;
    std::string_view chunk_;
    std::size_t at_ = 0;
    std::string scratch_;
    std::size_t wanted_ = 0;  // bytes the read under way has yet to decode
    unsigned char carry_[3] = {0, 0, 0};
    std::size_t carry_at_ = 0, carried_ = 0;
};

/// How the binary data of a file is stored, from the attributes of <VTKFile>.
struct BinaryForm {
    std::size_t word = 4;  ///< bytes of one header value
    bool swap = false;     ///< the file's byte order is not this machine's
    std::optional<Compressor> compressor;
};

bool little_endian_machine() {
    const std::uint16_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

/// How the file stores binary data, as the attributes of its root element <VTKFile> say. VTK checks
/// them in every file, an ASCII one too, and reads an empty value as the attribute's default.
BinaryForm binary_form(const Tag &root) {
    auto given = [&](std::string_view key) {
        const std::string *value = root.find(key);
        return value && !value->empty() ? value : nullptr;
    };
    BinaryForm form;
    if (const std::string *header_type = given("header_type")) {
        if (*header_type == "UInt64") form.word = 8;
        else if (*header_type != "UInt32")
            throw FormatError("<VTKFile> has an unsupported header_type " + quoted(*header_type) +
                              ": VTK's are UInt32 and UInt64");
    }
    bool little = true;
    if (const std::string *byte_order = given("byte_order")) {
        if (*byte_order == "BigEndian") little = false;
        else if (*byte_order != "LittleEndian")
            throw FormatError("<VTKFile> has an unsupported byte_order " + quoted(*byte_order) +
                              ": VTK's are LittleEndian and BigEndian");
    }
    form.swap = little != little_endian_machine();
    if (const std::string *compressor = given("compressor")) {
        for (Compressor c : {Compressor::ZLib, Compressor::LZ4, Compressor::LZMA})
            if (*compressor == compressor_name(c)) form.compressor = c;
        if (!form.compressor)
            throw FormatError("<VTKFile> has the compressor " + quoted(*compressor) +
                              ", which is not one of VTK's compressors (vtkZLibDataCompressor, "
                              "vtkLZ4DataCompressor, vtkLZMADataCompressor)");
    }
    return form;
}

void swap_bytes(unsigned char *bytes, std::size_t size, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, bytes += size) std::reverse(bytes, bytes + size);
}

/// One header value of the stream.
std::uint64_t read_word(ByteStream &in, const BinaryForm &form) {
    unsigned char bytes[8];
    in.read(bytes, form.word);
    if (form.swap) std::reverse(bytes, bytes + form.word);
    if (form.word == 4) {
        std::uint32_t value = 0;
        std::memcpy(&value, bytes, 4);
        return value;
    }
    std::uint64_t value = 0;
    std::memcpy(&value, bytes, 8);
    return value;
}

/// What one DataArray's binary data must be: the size of one value and, when the file states the
/// count of values, the size of them all.
struct Expected {
    Scalar type = Scalar::Float64;
    std::size_t bytes = kUnknown;
};

/// Checks a stated size of data against what the array must hold, before memory is taken for it.
void check_stated(std::uint64_t stated, const Expected &expected, const std::string &what) {
    const std::size_t size = scalar_size(expected.type);
    if (stated % size != 0)
        throw FormatError(what + " holds " + std::to_string(stated) + " bytes, not a whole number of " +
                          scalar_name(expected.type) + " values");
    if (expected.bytes != kUnknown && stated != expected.bytes)
        throw FormatError(what + " holds " + std::to_string(stated / size) + " values, expected " +
                          std::to_string(expected.bytes / size));
}

/// Storage for `size` bytes of an array's data. More than the machine has free now is refused (the
/// binding raises MemoryError) before it is taken: LZMA data may state sizes no file holds, and may
/// really grow to them.
Bytes storage_for(std::size_t size, const std::string &what) {
    if (size >= (std::size_t(64) << 20)) vespane::core::require_memory(static_cast<double>(size), what + "'s data");
    return taking_memory(what + "'s data", size, [&] { return Bytes(size); });
}

Bytes read_uncompressed(ByteStream &in, const BinaryForm &form, const Expected &expected, const std::string &what) {
    const std::uint64_t stated = read_word(in, form);
    if (stated > in.capacity())
        throw FormatError(what + " states " + std::to_string(stated) + " bytes of data but the file holds at most " +
                          std::to_string(in.capacity()) + " more");
    check_stated(stated, expected, what);
    Bytes out = storage_for(static_cast<std::size_t>(stated), what);
    in.read(out.data(), out.size());
    return out;
}

/// The decompressed size of each block: all but the last have the block size; the last has its own
/// size where the header states one (0 means a whole block).
std::vector<std::size_t> block_sizes(std::size_t blocks, std::uint64_t block_size, std::uint64_t last_size) {
    std::vector<std::size_t> sizes(blocks, static_cast<std::size_t>(block_size));
    if (blocks > 0 && last_size != 0) sizes.back() = static_cast<std::size_t>(last_size);
    return sizes;
}

Bytes read_compressed(ByteStream &in, const BinaryForm &form, const Expected &expected, const std::string &what,
                      const Decompressor *decompressor) {
    const Compressor compressor = *form.compressor;
    if (compressor != Compressor::LZ4 && !(decompressor && decompressor->can_decompress(compressor)))
        throw FormatError(what + " is compressed with " + compressor_name(compressor) +
                          ", which cannot be decompressed here");
    const std::uint64_t blocks = read_word(in, form);
    const std::uint64_t block_size = read_word(in, form);
    const std::uint64_t last_size = read_word(in, form);
    if (blocks > in.capacity() / form.word)
        throw FormatError(what + " states " + std::to_string(blocks) + " compressed blocks, more than the file holds");
    if (block_size > kUnknown / 2 || last_size > kUnknown / 2)
        throw FormatError(what + " states a block size too large to be a size");
    const std::vector<std::size_t> out_sizes = block_sizes(static_cast<std::size_t>(blocks), block_size, last_size);
    std::vector<std::size_t> in_sizes(out_sizes.size());
    std::size_t packed = 0, total = 0;
    const std::size_t expansion = largest_expansion(compressor);
    for (std::size_t i = 0; i < in_sizes.size(); ++i) {
        const std::uint64_t size = read_word(in, form);
        if (size > in.capacity() - std::min(in.capacity(), packed))
            throw FormatError(what + " states " + std::to_string(packed + size) +
                              " bytes of compressed blocks, more than the file holds");
        in_sizes[i] = static_cast<std::size_t>(size);
        packed += in_sizes[i];
        // A bomb: a block no real compressed data of its size can grow to.
        if (out_sizes[i] / expansion > in_sizes[i])
            throw FormatError(what + " states " + std::to_string(out_sizes[i]) + " bytes for compressed block " +
                              std::to_string(i + 1) + " of " + std::to_string(blocks) + ", more than its " +
                              std::to_string(in_sizes[i]) + " bytes can hold");
        total += out_sizes[i];
    }
    check_stated(total, expected, what);
    Bytes input = taking_memory(what + "'s compressed data", packed, [&] { return Bytes(packed); });
    in.read(input.data(), packed);
    Bytes out = storage_for(total, what);
    std::vector<Block> list(in_sizes.size());
    for (std::size_t i = 0, at = 0, to = 0; i < list.size(); ++i) {
        list[i] = Block{input.data() + at, in_sizes[i], out.data() + to, out_sizes[i]};
        at += in_sizes[i];
        to += out_sizes[i];
    }
    std::optional<BlockFailure> failure;
    if (compressor == Compressor::LZ4) {
        for (std::size_t i = 0; i < list.size() && !failure; ++i) {
            std::string reason = decode_lz4_block(list[i].data, list[i].size, list[i].out, list[i].out_size);
            if (!reason.empty()) failure = BlockFailure{i, std::move(reason)};
        }
    } else if (!list.empty()) {
        failure = decompressor->decompress(compressor, list);
    }
    if (failure)
        throw FormatError(what + " has a damaged compressed block " + std::to_string(failure->block + 1) + " of " +
                          std::to_string(blocks) + ": " + failure->reason);
    return out;
}

/// Calls `visit` with a value of the C++ type of `type`.
template <typename Visit>
decltype(auto) visit_scalar(Scalar type, Visit &&visit) {
    switch (type) {
        case Scalar::Int8: return visit(std::int8_t());
        case Scalar::UInt8: return visit(std::uint8_t());
        case Scalar::Int16: return visit(std::int16_t());
        case Scalar::UInt16: return visit(std::uint16_t());
        case Scalar::Int32: return visit(std::int32_t());
        case Scalar::UInt32: return visit(std::uint32_t());
        case Scalar::Int64: return visit(std::int64_t());
        case Scalar::UInt64: return visit(std::uint64_t());
        case Scalar::Float32: return visit(float());
        case Scalar::Float64: break;
    }
    return visit(double());
}

/// Values of the declared type widened to Float64 (points) or Int64 (cells).
Bytes converted(const Bytes &raw, Scalar from, Scalar to, const std::string &what) {
    return visit_scalar(from, [&](auto zero) {
        using From = decltype(zero);
        const std::size_t count = raw.size() / sizeof(From);
        Bytes out = taking_memory(what + "'s data", count * 8, [&] { return Bytes(count * 8); });
        for (std::size_t i = 0; i < count; ++i) {
            From value;
            std::memcpy(&value, raw.data() + i * sizeof(From), sizeof(From));
            if (to == Scalar::Float64) {
                const auto wide = static_cast<double>(value);
                std::memcpy(out.data() + i * 8, &wide, 8);
                continue;
            }
            std::int64_t index = 0;
            if constexpr (std::is_floating_point_v<From>) {
                // Every value of the range is below 2^63 and at least -2^63, both exact in floating point.
                if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0) || std::trunc(value) != value)
                    throw FormatError(what + " holds a value that is not an integer: " + std::to_string(value));
                index = static_cast<std::int64_t>(value);
            } else if constexpr (std::is_same_v<From, std::uint64_t>) {
                if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    throw FormatError(what + " holds a value out of range for " + scalar_name(to) + ": " +
                                      std::to_string(value));
                index = static_cast<std::int64_t>(value);
            } else {
                index = static_cast<std::int64_t>(value);
            }
            std::memcpy(out.data() + i * 8, &index, 8);
        }
        return out;
    });
}

/// Where and how the file keeps binary data, for read_array.
struct DataContext {
    const Source *file = nullptr;
    const Decompressor *decompressor = nullptr;
    const Layout *layout = nullptr;
    BinaryForm form;
};

/// The decoded bytes of a DataArray stored as "binary" (base64 in the element) or "appended".
Bytes read_binary(const Tag &tag, std::string_view body, const std::string &format, const Expected &expected,
                  const DataContext &data, const BinaryForm &form, const std::string &what) {
    auto payload = [&](ByteStream &in) {
        return form.compressor ? read_compressed(in, form, expected, what, data.decompressor)
                               : read_uncompressed(in, form, expected, what);
    };
    if (format == "binary") {
        MemorySource text(body);
        Base64Stream in(text, 0, body.size(), what);
        return payload(in);
    }
    const Layout &layout = *data.layout;
    if (!layout.appended) throw FormatError(what + " is appended but the file has no <AppendedData>");
    const std::size_t offset = parse_count(tag, "offset", true);
    if (offset > layout.data_end - layout.data_begin)
        throw FormatError(what + " has an offset " + std::to_string(offset) + " beyond the appended data");
    const std::size_t begin = layout.data_begin + offset;
    if (layout.encoding == "raw") {
        RawStream in(*data.file, begin, layout.data_end, what);
        return payload(in);
    }
    if (layout.encoding == "base64") {
        Base64Stream in(*data.file, begin, layout.data_end, what);
        return payload(in);
    }
    throw FormatError("<AppendedData> has an unsupported encoding " + quoted(layout.encoding));
}

/// Reads the values of one DataArray into an Array (names, type, components, values). Points and
/// cell arrays are `forced` to Float64 and Int64 whatever type the file declares: read as declared
/// first, then widened, so that a file's values do not depend on its encoding (Float32 points read
/// from text are the floats their binary form holds, as VTK reads both).
Array read_array(const Tag &tag, std::string_view body, std::size_t tuples, Scalar forced, bool force,
                 const DataContext &data) {
    Array array;
    if (const std::string *name = tag.find("Name")) array.name = *name;
    std::string what = std::string(tag.name) + " " + quoted(array.name);
    const std::string *format = tag.find("format");
    if (!format) throw FormatError(what + " has no format");
    if (*format != "ascii" && *format != "binary" && *format != "appended")
        throw FormatError(what + " has an unsupported format " + quoted(*format));
    const std::string *type_name = tag.find("type");
    Scalar declared;
    if (!type_name || !scalar_from_name(*type_name, declared))
        throw FormatError(what + " has an unsupported type " + (type_name ? quoted(*type_name) : std::string("(none)")));
    array.type = force ? forced : declared;
    std::size_t components = parse_count(tag, "NumberOfComponents", false);
    array.components = components == kUnknown ? 1 : components;
    array.columns_declared = components != kUnknown;
    if (array.components == 0) throw FormatError(what + " has 0 components");
    if (tuples == kUnknown) tuples = parse_count(tag, "NumberOfTuples", false);
    if (tuples != kUnknown && tuples > (kUnknown - 1) / array.components / 8)
        throw FormatError(what + " declares more values than can be stored");
    std::size_t expected = tuples == kUnknown ? kUnknown : tuples * array.components;
    std::size_t count = 0;
    Bytes raw;
    if (*format == "ascii") {
        count = parse_values(body, declared, expected, raw, what);
    } else {
        const BinaryForm &form = data.form;
        const Expected sizes{declared, expected == kUnknown ? kUnknown : expected * scalar_size(declared)};
        raw = read_binary(tag, body, *format, sizes, data, form, what);
        count = raw.size() / scalar_size(declared);
        if (form.swap) swap_bytes(raw.data(), scalar_size(declared), count);
    }
    if (expected != kUnknown && count != expected)
        throw FormatError(what + " holds " + std::to_string(count) + " values, expected " + std::to_string(expected));
    if (count % array.components != 0)
        throw FormatError(what + " holds " + std::to_string(count) + " values, not a multiple of its " +
                          std::to_string(array.components) + " components");
    array.bytes = array.type == declared ? std::move(raw) : converted(raw, declared, array.type, what);
    array.tuples = count / array.components;
    return array;
}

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

// ---------------------------------------------------------------------------------------------
// Formatting.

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
    template <typename T>
    void number(T value) {
        char buffer[64];
        std::to_chars_result r;
        if constexpr (std::is_integral_v<T> && sizeof(T) == 1)
            r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<int>(value));
        else
            r = std::to_chars(buffer, buffer + sizeof buffer, value);
        text_.append(buffer, r.ptr);
    }
    std::string take() { return std::move(text_); }

  private:
    std::string text_;
};

/// Text for an attribute value. Tabs and line breaks are written as character references: an XML
/// reader turns them into spaces when they stand in an attribute as they are.
std::string escape(std::string_view raw) {
    std::string out;
    for (char c : raw) {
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

void open_array(Out &out, const std::string &name, Scalar type, std::size_t components, std::size_t tuples,
                bool with_tuples, bool columns = false) {
    out << "<DataArray type=\"" << scalar_name(type) << "\" Name=\"" << escape(name) << '"';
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

void check_rows(const std::vector<ArrayRef> &arrays, std::size_t rows, const char *where) {
    for (const auto &array : arrays) {
        if (array.tuples != rows)
            throw FormatError(std::string(where) + " " + quoted(array.name) + " has " + std::to_string(array.tuples) +
                              " rows, expected " + std::to_string(rows));
        if (array.components == 0) throw FormatError(std::string(where) + " " + quoted(array.name) + " has no columns");
    }
}

}  // namespace

std::size_t scalar_size(Scalar type) {
    for (const auto &info : kScalars)
        if (info.type == type) return info.size;
    return 0;
}

const char *scalar_name(Scalar type) {
    for (const auto &info : kScalars)
        if (info.type == type) return info.name;
    return "?";
}

bool scalar_from_name(std::string_view name, Scalar &type) {
    for (const auto &info : kScalars) {
        if (name == info.name) {
            type = info.type;
            return true;
        }
    }
    return false;
}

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

const char *compressor_name(Compressor compressor) {
    switch (compressor) {
        case Compressor::ZLib: return "vtkZLibDataCompressor";
        case Compressor::LZ4: return "vtkLZ4DataCompressor";
        case Compressor::LZMA: break;
    }
    return "vtkLZMADataCompressor";
}

std::size_t largest_expansion(Compressor compressor) {
    switch (compressor) {
        // Deflate codes a match of at most 258 bytes in no less than 2 bits.
        case Compressor::ZLib: return 1032;
        // A match grows by 255 bytes for each further length byte.
        case Compressor::LZ4: return 256;
        case Compressor::LZMA: break;
    }
    // LZMA's range coder spends at least about 0.022 bit on the likeliest decision and a match of at
    // most 273 bytes takes a dozen of them: under 8000 to 1 (64 MiB of zeros shrink 6800 times).
    return 16384;
}

std::string decode_lz4_block(const unsigned char *data, std::size_t size, unsigned char *out, std::size_t out_size) {
    std::size_t in = 0, to = 0;
    // A length nibble of 15 continues in bytes of 255 until a smaller one.
    auto extended = [&](std::size_t length, bool &cut) {
        if (length != 15) return length;
        for (;;) {
            if (in >= size) {
                cut = true;
                return length;
            }
            const unsigned char more = data[in++];
            length += more;
            if (more != 255) return length;
        }
    };
    if (size == 0) return out_size == 0 ? std::string() : std::string("it is empty");
    for (;;) {
        const unsigned token = data[in++];
        bool cut = false;
        const std::size_t literals = extended(token >> 4, cut);
        if (cut || literals > size - in) return "it ends inside a sequence";
        if (literals > out_size - to) return "it decompresses to more than its stated " + std::to_string(out_size) + " bytes";
        if (literals) std::memcpy(out + to, data + in, literals);
        in += literals;
        to += literals;
        if (in == size) break;  // the last sequence has literals only
        if (size - in < 2) return "it ends inside a sequence";
        const std::size_t distance = data[in] | static_cast<std::size_t>(data[in + 1]) << 8;
        in += 2;
        if (distance == 0 || distance > to) return "a match refers to bytes before the block's start";
        const std::size_t length = extended(token & 15, cut) + 4;
        if (cut) return "it ends inside a sequence";
        if (length > out_size - to) return "it decompresses to more than its stated " + std::to_string(out_size) + " bytes";
        const unsigned char *from = out + to - distance;
        if (distance >= length) {
            std::memcpy(out + to, from, length);
        } else {
            for (std::size_t i = 0; i < length; ++i) out[to + i] = from[i];  // the match overlaps its copy
        }
        to += length;
        if (in == size) return "it ends with a match instead of literals";
    }
    if (to != out_size)
        return "it decompresses to " + std::to_string(to) + " bytes, not its stated " + std::to_string(out_size);
    return std::string();
}

namespace {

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
            if (v < 0 || static_cast<std::size_t>(v) >= points)
                throw FormatError("the element connectivity refers to node " + std::to_string(v) + " but there are " +
                                  std::to_string(points) + " nodes");
        }
        if (block.vtk_type <= 0 || block.vtk_type > 255)
            throw FormatError("unsupported VTK cell type " + std::to_string(block.vtk_type));
    }
    check_rows(point_data, points, "node field");
    check_rows(cell_data, cells, "element field");

    Out out;
    out.reserve(points * 3 * 24 + connectivity_size * 9 + cells * 12 + 1024);
    out << "<?xml version=\"1.0\"?>\n"
           "<VTKFile type=\"UnstructuredGrid\" version=\"0.1\" byte_order=\"LittleEndian\">\n"
           "<UnstructuredGrid>\n";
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
            out.number(c < dim ? coordinates[i * dim + c] : 0.0);
        }
        out << '\n';
    }
    out << "</DataArray>\n</Points>\n<Cells>\n";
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
