// The binary data of a .vtu file's arrays (see binary_data.h): byte streams, size headers, compressed blocks.
#include "binary_data.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "refusals.h"

namespace vespane::io {

namespace {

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

bool little_endian_machine() {
    const std::uint16_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

}  // namespace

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

namespace {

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

}  // namespace

Bytes read_binary(const Tag &tag, std::string_view body, const std::string &format, const Expected &expected,
                  const DataContext &data, const std::string &what) {
    const BinaryForm &form = data.form;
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

}  // namespace vespane::io
