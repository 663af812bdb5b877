// VTK XML unstructured grid parsing (ASCII, binary, appended, compressed) and ASCII formatting.
#include "vtu.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <system_error>
#include <type_traits>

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

// ---------------------------------------------------------------------------------------------
// A small XML tag scanner: enough for VTK's XML files (elements, attributes, comments, processing
// instructions, character data). Text between tags is handed out by position, never copied.

struct Attribute {
    std::string_view name;
    std::string value;  // as XML reads it: references replaced, white space normalised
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

/// Where an attribute value stands, for the messages that refuse it.
struct AttributePlace {
    std::string_view element, attribute;

    std::string text() const {
        return "the attribute " + std::string(attribute) + " of <" + std::string(element) + ">";
    }
};

/// The raw character at raw[i] that XML 1.0 does not hold, as a code point: a control character
/// other than a tab or line break, or U+FFFE or U+FFFF (UTF-8 EF BF BE and EF BF BF); 0 for any
/// other. Other bytes that are not UTF-8 are left to the checks of what the value must be (a name
/// that is not UTF-8 text is refused as such).
unsigned long raw_non_char(std::string_view raw, std::size_t i) {
    const auto byte = static_cast<unsigned char>(raw[i]);
    if (byte < 0x20) return byte;
    if (byte == 0xEF && i + 2 < raw.size() && static_cast<unsigned char>(raw[i + 1]) == 0xBF) {
        const auto last = static_cast<unsigned char>(raw[i + 2]);
        if (last == 0xBE || last == 0xBF) return 0xFFC0 | (last & 0x3F);
    }
    return 0;
}

/// An attribute value as an XML reader gives it: a literal tab, line feed or carriage return (a
/// carriage return and line feed together, which XML reads as one line end) becomes one space, and
/// entity and character references are replaced (a reference to a tab stays a tab). What XML does not
/// accept in a value is refused, naming `place`: a raw '<', a character outside XML's Char production
/// (raw or referred to), so that no name read from a file holds what no VTU file can be written with.
std::string attribute_value(std::string_view raw, const AttributePlace &place) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\t' || raw[i] == '\n' || raw[i] == '\r') {
            if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
            out += ' ';
            continue;
        }
        if (raw[i] == '<')
            throw FormatError("malformed XML: " + place.text() + " holds a '<', which XML holds only as &lt;");
        if (const unsigned long code = raw_non_char(raw, i))
            throw FormatError("malformed XML: " + place.text() + " holds the character " + code_point_text(code) +
                              ", which XML cannot hold");
        if (raw[i] != '&') {
            out += raw[i];
            continue;
        }
        std::size_t end = raw.find(';', i);
        if (end == std::string_view::npos) throw FormatError("malformed XML: unterminated entity reference");
        std::string_view entity = raw.substr(i + 1, end - i - 1);
        if (entity == "amp") out += '&';
        else if (entity == "lt") out += '<';
        else if (entity == "gt") out += '>';
        else if (entity == "quot") out += '"';
        else if (entity == "apos") out += '\'';
        else if (entity.size() > 1 && entity[0] == '#') {
            unsigned long code = 0;
            bool hex = entity[1] == 'x' || entity[1] == 'X';
            const char *first = entity.data() + (hex ? 2 : 1);
            const char *last = entity.data() + entity.size();
            auto r = std::from_chars(first, last, code, hex ? 16 : 10);
            if (r.ec != std::errc() || r.ptr != last || code > 0x10FFFF || first == last)
                throw FormatError("malformed XML: bad character reference &" + std::string(entity) + ";");
            if (!is_xml_char(code))
                throw FormatError("malformed XML: " + place.text() + " refers to a character XML cannot hold: &" +
                                  std::string(entity) + ";");
            append_utf8(out, code);
        } else {
            throw FormatError("malformed XML: unknown entity &" + std::string(entity) + ";");
        }
        i = end;
    }
    return out;
}

class Scanner {
  public:
    explicit Scanner(std::string_view text) : text_(text) {}

    /// Reads the next tag, skipping character data, comments, processing instructions and
    /// declarations. Returns false at the end of the text.
    bool next(Tag &tag) {
        for (;;) {
            std::size_t lt = text_.find('<', pos_);
            if (lt == std::string_view::npos) {
                pos_ = text_.size();
                return false;
            }
            pos_ = lt;
            if (!skip_markup()) {
                read_tag(tag);
                return true;
            }
        }
    }

    /// Consumes the content of the element `name` whose start tag was just read, through its end
    /// tag, and returns its own character data (text inside child elements, such as the
    /// InformationKey records VTK writes into a DataArray, is skipped). One piece of text is handed
    /// out in place; several are joined into `joined` with spaces.
    std::string_view element_text(std::string_view name, std::string &joined) {
        std::vector<std::string_view> pieces;
        int depth = 0;
        Tag tag;
        for (;;) {
            std::size_t lt = text_.find('<', pos_);
            if (lt == std::string_view::npos) throw FormatError("the file ends before </" + std::string(name) + ">");
            if (depth == 0) {
                std::string_view piece = text_.substr(pos_, lt - pos_);
                if (piece.find_first_not_of(" \t\r\n") != std::string_view::npos) pieces.push_back(piece);
            }
            pos_ = lt;
            if (!skip_markup()) {
                read_tag(tag);
                if (tag.closing) {
                    if (depth == 0) {
                        if (tag.name != name)
                            throw FormatError("malformed XML: unexpected </" + std::string(tag.name) + ">");
                        break;
                    }
                    --depth;
                } else if (!tag.self_closing) {
                    ++depth;
                }
            }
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

    /// Whether character data stands before the first tag, where XML holds only white space,
    /// comments, processing instructions, a document type declaration and, first of all, a byte
    /// order mark. Leaves the scan after what XML holds there.
    bool text_before_root() {
        if (starts("\xEF\xBB\xBF")) pos_ += 3;
        return !skip_misc(true) && text_[pos_] != '<';
    }

    /// Refuses what follows the end of the root element `root` other than white space, comments and
    /// processing instructions: XML holds one root element and no text beside it (nor a declaration).
    void check_after_root(std::string_view root) {
        if (skip_misc(false)) return;
        if (!starts("<") || starts("<!")) throw FormatError("malformed XML: text after </" + std::string(root) + ">");
        Tag tag;
        read_tag(tag);
        if (tag.closing) throw FormatError("malformed XML: unexpected </" + std::string(tag.name) + ">");
        throw FormatError("malformed XML: a second element <" + std::string(tag.name) + "> after </" +
                          std::string(root) + ">");
    }

  private:
    bool starts(std::string_view prefix) const { return text_.compare(pos_, prefix.size(), prefix) == 0; }

    /// Skips white space, comments and processing instructions, and declarations too where
    /// `declarations`; returns whether the scan is then at the end of the text.
    bool skip_misc(bool declarations) {
        for (;;) {
            pos_ = std::min(text_.find_first_not_of(" \t\r\n", pos_), text_.size());
            if (pos_ == text_.size()) return true;
            if (!starts("<!--") && !starts("<?") && !(declarations && starts("<!"))) return false;
            skip_markup();
        }
    }

    /// At a '<': skips a comment, processing instruction or declaration and returns true; returns
    /// false at an element tag.
    bool skip_markup() {
        if (starts("<!--")) {
            skip_past("-->", "comment");
        } else if (starts("<?")) {
            skip_past("?>", "processing instruction");
        } else if (starts("<![CDATA[")) {
            throw FormatError("CDATA sections are not supported");
        } else if (starts("<!")) {
            skip_past(">", "declaration");
        } else {
            return false;
        }
        return true;
    }

    void skip_past(std::string_view end, const char *what) {
        std::size_t at = text_.find(end, pos_);
        if (at == std::string_view::npos) throw FormatError(std::string("malformed XML: unterminated ") + what);
        pos_ = at + end.size();
    }

    void read_tag(Tag &tag) {
        tag = Tag();
        std::size_t i = pos_ + 1;
        const std::size_t n = text_.size();
        if (i < n && text_[i] == '/') {
            tag.closing = true;
            ++i;
        }
        std::size_t start = i;
        while (i < n && !is_space(text_[i]) && text_[i] != '>' && text_[i] != '/') ++i;
        tag.name = text_.substr(start, i - start);
        if (tag.name.empty()) throw FormatError("malformed XML: a tag without a name");
        for (;;) {
            while (i < n && is_space(text_[i])) ++i;
            if (i >= n) throw FormatError("malformed XML: unterminated tag <" + std::string(tag.name));
            if (text_[i] == '>') {
                ++i;
                break;
            }
            if (text_[i] == '/' && i + 1 < n && text_[i + 1] == '>') {
                tag.self_closing = true;
                i += 2;
                break;
            }
            std::size_t name_start = i;
            while (i < n && !is_space(text_[i]) && text_[i] != '=' && text_[i] != '>' && text_[i] != '/') ++i;
            std::string_view name = text_.substr(name_start, i - name_start);
            while (i < n && is_space(text_[i])) ++i;
            if (name.empty() || i >= n || text_[i] != '=')
                throw FormatError("malformed XML: bad attribute in <" + std::string(tag.name) + ">");
            ++i;
            while (i < n && is_space(text_[i])) ++i;
            if (i >= n || (text_[i] != '"' && text_[i] != '\''))
                throw FormatError("malformed XML: unquoted attribute " + std::string(name));
            char quote = text_[i++];
            std::size_t value_end = text_.find(quote, i);
            if (value_end == std::string_view::npos)
                throw FormatError("malformed XML: unterminated attribute " + std::string(name));
            if (tag.find(name))
                throw FormatError("malformed XML: <" + std::string(tag.name) + "> has the attribute " +
                                  std::string(name) + " twice");
            tag.attributes.push_back({name, attribute_value(text_.substr(i, value_end - i), {tag.name, name})});
            i = value_end + 1;
        }
        pos_ = i;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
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
    if (known) bytes.assign(expected * sizeof(T), 0);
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
                         const std::string &what) {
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
constexpr std::string_view kAppendedClose = "</AppendedData>";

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
    storage.resize(count);
    file.read(old, count - old, storage.data() + old);
}

/// The end of the appended data: the file must end with </AppendedData> and </VTKFile>, followed by
/// nothing but what XML holds after its root element (white space, comments, processing instructions).
std::size_t appended_end(const Source &file, std::size_t data_begin) {
    const std::size_t tail_size = std::min<std::size_t>(file.size() - data_begin, 4096);
    const std::size_t tail_begin = file.size() - tail_size;
    std::string tail(tail_size, '\0');
    file.read(tail_begin, tail_size, reinterpret_cast<unsigned char *>(tail.data()));
    const std::size_t close = tail.rfind(kAppendedClose);
    if (close == std::string::npos) throw FormatError("the file ends before </AppendedData>");
    std::string_view after = std::string_view(tail).substr(close + kAppendedClose.size());
    while (!after.empty() && is_space(after.front())) after.remove_prefix(1);
    constexpr std::string_view kFileClose = "</VTKFile>";
    if (!starts_with(after, kFileClose)) {
        while (!after.empty() && is_space(after.back())) after.remove_suffix(1);
        if (kFileClose.substr(0, after.size()) == after) throw FormatError("the file ends before </VTKFile>");
        throw FormatError("malformed XML: unexpected text after </AppendedData>");
    }
    Scanner(after.substr(kFileClose.size())).check_after_root("VTKFile");
    return tail_begin + close;
}

/// Reads what the XML scan needs (`storage` keeps it when the file is not in memory) and finds the
/// appended data. A file with appended data is read only up to it.
Layout locate(const Source &file, Bytes &storage) {
    Layout layout;
    std::string_view text;
    std::size_t found = std::string_view::npos, resume = 0;
    if (const char *memory = file.memory()) {
        text = std::string_view(memory, file.size());
        found = find_appended(text, 0, true, resume);
    } else {
        // The head of an appended file is small; any other file is XML text to the end.
        read_prefix(file, storage, std::size_t(1) << 16);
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
    Scanner scanner(text.substr(found));
    Tag tag;
    scanner.next(tag);
    if (tag.self_closing) throw FormatError("<AppendedData> holds no data");
    const std::string *encoding = tag.find("encoding");
    if (!encoding) throw FormatError("<AppendedData> has no encoding");
    layout.encoding = *encoding;
    std::size_t underscore = found + scanner.position();
    while (underscore < text.size() && is_space(text[underscore])) ++underscore;
    if (underscore >= text.size() || text[underscore] != '_')
        throw FormatError("the appended data does not start with '_'");
    layout.data_begin = underscore + 1;
    layout.data_end = appended_end(file, layout.data_begin);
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

    /// The next character that is not white space, and its value.
    unsigned next_value(char &shown) {
        for (;;) {
            if (at_ == chunk_.size()) {
                if (next_ >= end_) throw FormatError(what_ + " ends before its data does");
                const std::size_t n = std::min(end_ - next_, source_.piece());
                if (const char *memory = source_.memory()) {
                    chunk_ = std::string_view(memory + next_, n);
                } else {
                    scratch_.resize(n);
                    source_.read(next_, n, reinterpret_cast<unsigned char *>(scratch_.data()));
                    chunk_ = scratch_;
                }
                next_ += n;
                at_ = 0;
            }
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

/// What <VTKFile> says of binary data. Checked only once binary data is read, so an ASCII file
/// does not fail on an attribute that does not concern it.
struct FileAttributes {
    std::optional<std::string> header_type, byte_order, compressor;

    BinaryForm form() const {
        BinaryForm form;
        if (header_type && *header_type == "UInt64") form.word = 8;
        else if (header_type && *header_type != "UInt32")
            throw FormatError("the file has an unsupported header_type " + quoted(*header_type));
        bool little = true;
        if (byte_order && *byte_order == "BigEndian") little = false;
        else if (byte_order && *byte_order != "LittleEndian")
            throw FormatError("the file has an unsupported byte_order " + quoted(*byte_order));
        form.swap = little != little_endian_machine();
        if (compressor && !compressor->empty()) {
            for (Compressor c : {Compressor::ZLib, Compressor::LZ4, Compressor::LZMA})
                if (*compressor == compressor_name(c)) form.compressor = c;
            if (!form.compressor)
                throw FormatError("the file's data is compressed with " + quoted(*compressor) +
                                  ", which is not one of VTK's compressors (vtkZLibDataCompressor, "
                                  "vtkLZ4DataCompressor, vtkLZMADataCompressor)");
        }
        return form;
    }
};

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
    return Bytes(size);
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
    Bytes input(packed);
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
        Bytes out(count * 8);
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
    FileAttributes attributes;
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
        const BinaryForm form = data.attributes.form();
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
    std::size_t offset_count = offsets.tuples * offsets.components;
    if (offset_count == n + 1 && n + 1 > 0 && off[0] == 0) {
        ++off;  // offsets that start with a leading 0
    } else if (offset_count != n) {
        throw FormatError("the cell offsets hold " + std::to_string(offset_count) + " values, expected " +
                          std::to_string(n));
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

/// Whether the element `name` in `parent` is an array of data: every DataArray, and the Array
/// elements VTK writes for arrays of other kinds (text among them) in a piece's point and cell data,
/// which VTK reads as it reads a DataArray when they are numeric. Others are skipped.
bool is_data_array(std::string_view name, std::string_view parent, bool in_piece) {
    if (name == "DataArray") return true;
    return name == "Array" && in_piece && (parent == "PointData" || parent == "CellData");
}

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

}  // namespace

Grid parse_vtu(const Source &file, const Decompressor *decompressor) {
    Bytes storage;
    const Layout layout = locate(file, storage);
    Scanner scanner(layout.head);
    Tag tag;
    const bool text_first = scanner.text_before_root();
    if (!scanner.next(tag) || tag.closing || tag.name != "VTKFile") throw FormatError("not a VTK XML file");
    if (text_first) throw FormatError("malformed XML: text before <VTKFile>");
    const std::string *file_type = tag.find("type");
    if (!file_type || *file_type != "UnstructuredGrid")
        throw FormatError("not a VTK unstructured grid file (type " +
                          (file_type ? quoted(*file_type) : std::string("missing")) + ")");
    DataContext data{&file, decompressor, &layout, {}};
    auto attribute = [&](const char *key) {
        const std::string *value = tag.find(key);
        return value ? std::optional<std::string>(*value) : std::nullopt;
    };
    data.attributes = {attribute("header_type"), attribute("byte_order"), attribute("compressor")};

    Grid grid;
    std::vector<std::string_view> stack{"VTKFile"};
    int pieces = 0;
    std::size_t points = kUnknown;
    std::vector<Pending> pending;
    std::size_t points_arrays = 0;
    std::set<std::string> point_field_names, cell_field_names;

    while (scanner.next(tag)) {
        if (tag.closing) {
            if (stack.empty() || stack.back() != tag.name)
                throw FormatError("malformed XML: unexpected </" + std::string(tag.name) + ">");
            stack.pop_back();
            if (stack.empty()) {
                scanner.check_after_root(tag.name);
                break;
            }
            continue;
        }
        std::string_view parent = stack.back();
        const bool in_piece = stack.size() >= 2 && stack[stack.size() - 2] == "Piece";
        const bool data_array = is_data_array(tag.name, parent, in_piece);
        if (tag.name == "Piece") {
            if (++pieces > 1) throw FormatError("VTU files with more than one piece are not supported");
            points = parse_count(tag, "NumberOfPoints", true);
            grid.cells = parse_count(tag, "NumberOfCells", true);
        } else if (data_array) {
            Pending array{Role::FieldData, tag, {}, {}};
            if (!tag.self_closing) array.body = scanner.element_text(tag.name, array.joined);
            const std::string *name = tag.find("Name");
            const std::string_view role = name ? std::string_view(*name) : std::string_view();
            bool kept = true;
            if (parent == "Points" && in_piece) {
                // VTK reads no points from such a file; taking one of them would be a guess.
                if (++points_arrays > 1)
                    throw FormatError("<Points> holds more than one DataArray, which is ambiguous: the points "
                                      "are one array");
                array.role = Role::Points;
            } else if (parent == "Cells" && in_piece) {
                if (role == "connectivity") array.role = Role::Connectivity;
                else if (role == "offsets") array.role = Role::Offsets;
                else if (role == "types") array.role = Role::Types;
                else if (role == "faces" || role == "faceoffsets") throw FormatError("polyhedron cells are not supported");
                else kept = false;
            } else if (parent == "PointData" && in_piece) {
                array.role = Role::PointData;
                claim_field_name(point_field_names, name, "PointData", "node");
            } else if (parent == "CellData" && in_piece) {
                array.role = Role::CellData;
                claim_field_name(cell_field_names, name, "CellData", "element");
            } else {
                kept = parent == "FieldData";
            }
            if (kept) pending.push_back(std::move(array));
        }
        // A data array's content has been consumed with it.
        if (!tag.self_closing && !data_array) stack.push_back(tag.name);
    }
    if (layout.appended) {
        // The XML text stops at <AppendedData>, which belongs directly in <VTKFile>.
        if (stack.size() != 1)
            throw FormatError(stack.empty() ? std::string("malformed XML: <AppendedData> after </VTKFile>")
                                            : "the file ends before </" + std::string(stack.back()) + ">");
    } else if (!stack.empty()) {
        throw FormatError("the file ends before </" + std::string(stack.back()) + ">");
    }
    if (pieces == 0) throw FormatError("the file holds no <Piece>");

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
    return grid;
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
