// The XML scanner of the .vtu core (see xml_scan.h): names, attributes, encodings and character references.
#include "xml_scan.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>
#include <system_error>

#include "refusals.h"
#include "vtu.h"
#include "xml_names.h"

namespace vespane::io {

namespace {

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

}  // namespace

std::string shown_tag(std::string_view name, bool closing) {
    return (closing ? "</" : "<") + shown_name(name) + ">";
}

namespace {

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

}  // namespace

void Scanner::prolog() {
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

bool Scanner::next(Tag &tag) {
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

std::string_view Scanner::element_text(std::string &joined) {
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

void Scanner::check_after_root() {
    if (skip_misc()) return;
    if (!starts("<")) throw FormatError("malformed XML: text after </VTKFile>");
    if (starts("<!")) refuse_markup();
    Tag tag;
    read_tag(tag);
    throw FormatError("malformed XML: a second element " + shown_tag(tag.name) + " after </VTKFile>");
}

void Scanner::end_appended() {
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

bool Scanner::starts(std::string_view prefix) const { return text_.compare(pos_, prefix.size(), prefix) == 0; }

/// Whether `i` lies at the end of the text; at the end of the start of a file, more must be read.
bool Scanner::at_end(std::size_t i) const {
    if (i < text_.size()) return false;
    if (!complete_) throw Incomplete();
    return true;
}

void Scanner::skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

/// Where the scan stands, for messages: in which element and after which of its children, or before
/// or after the root element.
std::string Scanner::where() const {
    if (open_.empty()) return root_closed_ ? " after </VTKFile>" : " before <VTKFile>";
    std::string at = " in " + shown_tag(open_.back());
    // A start tag that leaves its element open is the innermost's own: nothing stands before it there.
    if (!last_.name.empty() && (last_.closing || last_.self_closing))
        at += " after " + (last_.closing ? shown_tag(last_.name, true) : "<" + shown_name(last_.name) + "/>");
    return at;
}

/// What holds the characters, for messages.
std::string Scanner::described(Content content) const {
    switch (content) {
        case Content::Text: return "the text" + where();
        case Content::Comment: return "a comment" + where();
        case Content::Instruction: return "a processing instruction" + where();
        case Content::Literal: break;
    }
    return "the document type declaration";
}

/// A place of text for read_reference.
struct Scanner::TextPlace {
    const Scanner &scanner;
    std::string text() const { return scanner.described(Content::Text); }
};

/// Refuses what XML does not hold in text_[begin, end): bytes that are not characters of the file's
/// encoding, characters outside XML's Char production, and in text between tags an '&' that begins
/// no reference XML has, or "]]>". Pieces of plain ASCII pass a quick test; the first piece that
/// does not is looked at character by character from there on. [O(end - begin)]
void Scanner::check_characters(std::size_t begin, std::size_t end, Content content) const {
    constexpr std::size_t kPiece = 4096;
    for (std::size_t at = begin; at < end; at += kPiece) {
        // A piece before holds no '&', ']' or byte above 0x7F: the close look can start here.
        if (!plain_ascii(text_.data() + at, std::min(kPiece, end - at))) return check_closely(at, end, content);
    }
}

void Scanner::check_closely(std::size_t begin, std::size_t end, Content content) const {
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
void Scanner::refuse_utf16() const {
    const bool marked = starts("\xFE\xFF") || starts("\xFF\xFE");
    if (marked || (text_.size() >= 2 && (text_.substr(0, 2) == std::string_view("<\0", 2) ||
                                         text_.substr(0, 2) == std::string_view("\0<", 2))))
        throw FormatError("the file is encoded in UTF-16, which is not supported: VTU files are read in "
                          "UTF-8, US-ASCII or ISO-8859-1");
}

[[noreturn]] void Scanner::refuse_text_before_root() const {
    if (text_.substr(0, kStartWindow).find("<VTKFile") != std::string_view::npos)
        throw FormatError("malformed XML: text before <VTKFile>");
    throw FormatError("not a VTK XML file");
}

/// The position of `end` at or after `from`, where `what` (a comment, ...) ends.
std::size_t Scanner::find_end(std::string_view end, std::size_t from, const char *what) const {
    const std::size_t at = text_.find(end, from);
    if (at != std::string_view::npos) return at;
    at_end(text_.size());
    throw FormatError(std::string("malformed XML: unterminated ") + what + where());
}

/// Reads the XML declaration: its version, then its encoding and standalone, in this order, each
/// but the version optional. Takes the encoding it names.
void Scanner::read_declaration() {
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
bool Scanner::declared_value(std::size_t key, std::string_view value) {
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
void Scanner::read_doctype() {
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
bool Scanner::skip_markup() {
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

void Scanner::skip_comment() {
    const std::size_t end = find_end("-->", pos_ + 4, "comment");
    check_characters(pos_ + 4, end, Content::Comment);
    const std::string_view body = text_.substr(pos_ + 4, end - pos_ - 4);
    // "--" only ends a comment, so a comment cannot end with "--->" either.
    if (body.find("--") != std::string_view::npos || (!body.empty() && body.back() == '-'))
        throw FormatError("malformed XML: a comment" + where() + " holds '--', which XML holds only at its end");
    pos_ = end + 3;
}

void Scanner::skip_instruction() {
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
bool Scanner::skip_misc() {
    for (;;) {
        skip_space();
        if (pos_ == text_.size()) return true;
        if (!starts("<!--") && !starts("<?")) return false;
        skip_markup();
    }
}

/// Reads the tag at pos_ and keeps track of the elements it opens and ends.
void Scanner::read_tag(Tag &tag) {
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
std::size_t Scanner::read_attribute(Tag &tag, std::unordered_set<std::string_view> &names, std::size_t i) {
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
void Scanner::track(const Tag &tag) {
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
[[noreturn]] void Scanner::refuse_markup() const {
    constexpr std::string_view kCData = "<![CDATA[";
    const std::string_view markup =
        starts(kCData) ? kCData : text_.substr(pos_, markup_end(text_, pos_, ">") - pos_);
    throw FormatError("malformed XML: unexpected " + shown_markup(markup) + where());
}

}  // namespace vespane::io
