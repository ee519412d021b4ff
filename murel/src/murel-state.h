// Byte streams that memories write their state to and read it back from;
// the caller owns the storage (a memory buffer, a file). A failing stream
// operation throws.
#pragma once

#include "ovra.h"

#include <cstddef>

class murel_state_writer {
public:
    virtual ~murel_state_writer() = default;
    // Appends n bytes.
    virtual void write(const void* src, size_t n) = 0;
    // Appends n bytes of the tensor's data starting at byte offset.
    virtual void write_tensor(const ovra_tensor* tensor, size_t offset, size_t n) = 0;
};

class murel_state_reader {
public:
    virtual ~murel_state_reader() = default;
    // Stores the next n bytes at dst; throws when fewer are left.
    virtual void read_to(void* dst, size_t n) = 0;
    // Stores the next n bytes into the tensor at byte offset.
    virtual void read_to_tensor(ovra_tensor* tensor, size_t offset, size_t n) = 0;
};
