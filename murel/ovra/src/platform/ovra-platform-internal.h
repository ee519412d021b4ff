// What the two halves of the platform layer share beside its public header.
#pragma once

#include <cstdio>

#include "ovra-platform.h"

namespace ovra_plat_internal {

// Held by ovra_plat_write_all while it writes to the process's standard
// output or error, so that the text of one call (a whole diagnostic line)
// reaches the stream in one piece, whatever other threads write there: a
// pipe with little room takes a line in parts, and another thread's line
// would otherwise go in between. Both streams share it, since standard
// output may be standard error (the workers point it there). It takes no
// memory, at its first use either, so that the out-of-memory line gets out.
void standard_streams_lock();
void standard_streams_unlock();

// Holds the lock for a write to `stream` when it is standard output or error.
class stream_hold {
public:
    explicit stream_hold(FILE* stream) : held_(stream == stdout || stream == stderr) {
        if (held_) standard_streams_lock();
    }
    ~stream_hold() {
        if (held_) standard_streams_unlock();
    }
    stream_hold(const stream_hold&) = delete;
    stream_hold& operator=(const stream_hold&) = delete;

private:
    bool held_;
};

// The rename of ovra_plat_rename_durable_noting, once the file's data is
// synced: each half's own, with what it does for the folder.
enum ovra_plat_rename_result rename_synced(const char* from, const char* to);

}  // namespace ovra_plat_internal
