// VTK's compressors: their names, how far a block may grow, and the decoder of LZ4 blocks.
#include "vtu.h"

#include <cstring>
#include <string>

namespace vespane::io {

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

}  // namespace vespane::io
