// Guard for recursive walks over host values: deep or cyclic data raises the host's RecursionError
// long before the native stack can overflow.
#pragma once

#include "corvane/nb.h"

namespace corvane {

/// Counts one level of a recursive walk for as long as it lives. Raises RecursionError when the
/// walk is deeper than the host's recursion limit, or when the host's own recursion check refuses.
class RecursionGuard {
public:
    explicit RecursionGuard(const char *where);
    ~RecursionGuard();
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

}  // namespace corvane
