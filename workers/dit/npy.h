// NumPy .npy array files: the float32 arrays and integer id lists the audio
// worker exchanges with the driving process.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

// A float32 array as read from a file.
struct NpyArray {
    std::vector<int64_t> shape;  // the header's shape tuple, in order (empty for a scalar)
    std::vector<float> data;     // product(shape) values in file order (row-major)
};

// Reads a '<f4' array in C order. Ends the process with an "[npy] " message
// when the file cannot be opened, is not a .npy file, holds another element
// type, a Fortran-ordered array, an invalid shape or less data than its shape.
NpyArray read_npy_f32(const char* path);

// The same, with `check_shape` called on the header's shape before any data
// is read or allocated: a caller that refuses the shape (by ending the
// process) reads nothing of an array it would not take.
NpyArray read_npy_f32(const char* path, const std::function<void(const std::vector<int64_t>& shape)>& check_shape);

// Reads every id of a '<i4' or '<i8' array in file order; the shape only sets
// the count. Fails like read_npy_f32, and also on an int64 id outside int32.
std::vector<int32_t> read_npy_i32(const char* path);

// The same, with `check_count` called on the element count of the header's
// shape before any data is read or allocated.
std::vector<int32_t> read_npy_i32(const char* path, const std::function<void(int64_t count)>& check_count);

// Writes product(shape) floats from values as a version 1.0 '<f4' file,
// replacing any existing one. The file is written under a temporary name in
// the same folder (a link's: the folder of the file it leads to, which is
// replaced, the link kept) and renamed once whole, so a failure, or a stop
// signal while it writes, leaves whatever the name held before and no
// temporary file. Devices are written in place. Ends the process with an
// "[npy] " message when the file cannot be created, written or renamed.
void write_npy_f32(const char* path, const float* values, const std::vector<int64_t>& shape);
