// Independent tasks run at once on helper threads, for the numeric cores.
#pragma once

#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace vespane::core {

/// Runs `task(0)` .. `task(count - 1)` at once: tasks 1 and on on helper threads, task 0 here, and
/// here too every task that gets no thread (none to be had). An exception of any task is raised here
/// once every task has ended: none may leave a thread (that would end the process).
template <typename Task>
void run_tasks(std::size_t count, Task &&task) {
    std::vector<std::exception_ptr> failures(count);
    auto guarded = [&](std::size_t t) {
        try {
            task(t);
        } catch (...) {
            failures[t] = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(count);
    std::size_t started = 1;
    try {
        for (; started < count; ++started) helpers.emplace_back(guarded, started);
    } catch (const std::system_error &) {
    }
    for (std::size_t t = started; t < count; ++t) guarded(t);
    if (count > 0) guarded(0);
    for (std::thread &helper : helpers) helper.join();
    for (const std::exception_ptr &failure : failures)
        if (failure) std::rethrow_exception(failure);
}

}  // namespace vespane::core
