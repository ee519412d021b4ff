// What the two halves of the platform layer share beside its public header.
#pragma once

#include <cstdio>
#include <mutex>

namespace ovra_plat_internal {

// Held by ovra_plat_write_all while it writes to the process's standard
// output or error, so that the text of one call (a whole diagnostic line)
// reaches the stream in one piece, whatever other threads write there: a
// pipe with little room takes a line in parts, and another thread's line
// would otherwise go in between. Both streams share it, since standard
// output may be standard error (the workers point it there).
std::mutex& standard_streams_lock();

// The lock for a write to `stream`, held when the stream is standard output
// or error and not otherwise.
inline std::unique_lock<std::mutex> lock_for(FILE* stream) {
    if (stream != stdout && stream != stderr) return std::unique_lock<std::mutex>();
    return std::unique_lock<std::mutex>(standard_streams_lock());
}

}  // namespace ovra_plat_internal
