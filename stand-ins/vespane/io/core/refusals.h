// How the .vtu core words what it refuses: texts from the file quoted, and memory it could not take.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <string_view>

#include "creation.h"

namespace vespane::io {

inline std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

/// Refuses `what`, `bytes` bytes (or `more` than that) for which the process could not take memory, as
/// TooLarge (the binding raises MemoryError): the allocator's own failure would not say what was too large.
[[noreturn]] inline void refuse_memory(const std::string &what, std::size_t bytes, bool more = false) {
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

}  // namespace vespane::io
