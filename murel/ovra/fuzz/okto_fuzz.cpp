// Fuzz target: arbitrary bytes through the okto reader, parsed the three ways
// callers do (metadata only, tensors without data, tensors with data), and
// every accessor run over whatever it accepts. Writes no files.
#include "okto-writer.h"

#include <stdlib.h>

// Installed as the log callback before the first input runs, so the messages that malformed inputs
// may provoke don't flood the fuzzer's output.
static void log_nothing(ovra_log_level, const char*, void*) {}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ovra_log_set(log_nothing, nullptr);
    return 0;
}

// Calls abort() rather than using assert, so the checks stay active in builds that define NDEBUG
// and a failure ends the process where libFuzzer can record the input.
static void check(bool cond) {
    if (!cond) abort();
}

// Being volatile, it makes each accumulated result observable, so the compiler can't drop the
// reads that feed it.
static volatile uint64_t g_sink;

// Touches each of the n bytes, which lets a memory sanitizer catch a range that is too long. With
// n == 0, p is never dereferenced.
static void sink_bytes(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += b[i];
    g_sink = g_sink + sum;
}

static void read_back(const okto_context* ctx) {
    const int64_t n_kv = okto_get_n_kv(ctx);
    for (int64_t i = 0; i < n_kv; ++i) {
        const char* key = okto_get_key(ctx, i);
        // Lookup takes a C string, which stops at the first NUL. If key 0 is "a\0b" and key 1 is
        // "a\0c", both look up as "a", so i = 1 may find 0; a later index would be wrong.
        check(okto_find_key(ctx, key) <= i); // keys are unique as bytes, not as C texts
        const okto_type type = okto_get_kv_type(ctx, i);
        if (type == OKTO_TYPE_ARRAY) {
            const okto_type elem = okto_get_arr_type(ctx, i);
            const size_t n = okto_get_arr_n(ctx, i);
            if (elem == OKTO_TYPE_STRING) {
                // One byte is readable even for an empty string, since its terminator is there.
                for (size_t j = 0; j < n; ++j) sink_bytes(okto_get_arr_str(ctx, i, j), 1);
            } else {
                check(okto_type_size(elem) > 0);
                sink_bytes(okto_get_arr_data(ctx, i), n * okto_type_size(elem));
            }
            continue;
        }
        check(okto_type_name(type) != nullptr);
        switch (type) {
        case OKTO_TYPE_STRING: sink_bytes(okto_get_val_str(ctx, i), 1); break;
        case OKTO_TYPE_BOOL: g_sink = g_sink + okto_get_val_bool(ctx, i); break;
        case OKTO_TYPE_UINT16: g_sink = g_sink + okto_get_val_u16(ctx, i); break;
        case OKTO_TYPE_INT32: g_sink = g_sink + (uint64_t)okto_get_val_i32(ctx, i); break;
        case OKTO_TYPE_UINT32: g_sink = g_sink + okto_get_val_u32(ctx, i); break;
        // Compared instead of cast, because converting a NaN or out-of-range float to an integer
        // is undefined behaviour.
        case OKTO_TYPE_FLOAT32: g_sink = g_sink + (okto_get_val_f32(ctx, i) == 0.0f); break;
        default: sink_bytes(okto_get_val_data(ctx, i), okto_type_size(type)); break;
        }
    }

    const int64_t n_tensors = okto_get_n_tensors(ctx);
    uint64_t end = 0;
    for (int64_t i = 0; i < n_tensors; ++i) {
        check(okto_find_tensor(ctx, okto_get_tensor_name(ctx, i)) <= i);
        const ovra_type type = okto_get_tensor_type(ctx, i);
        check(type >= 0 && type < OVRA_TYPE_COUNT);
        const uint64_t offset = okto_get_tensor_offset(ctx, i);
        // Gaps are allowed: after 10 bytes at offset 0, end is 10, so a next offset of 32 passes
        // while 8 aborts.
        check(offset >= end); // in info order, without overlap
        end = offset + okto_get_tensor_size(ctx, i);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    enum { META, NO_ALLOC, LOAD };
    for (int mode : {META, NO_ALLOC, LOAD}) {
        ovra_context* tensors = nullptr;
        okto_init_params params = {mode == NO_ALLOC, mode == META ? nullptr : &tensors};
        okto_writer::memory_source src = {data, size};
        // Short chunks in one of the modes exercise the reader's chunking.
        okto_reader r = okto_writer::memory_reader(&src, 0, mode == NO_ALLOC ? 5 : SIZE_MAX);
        okto_context* ctx = okto_init_from_reader(&r, params);
        // Rejecting an input is a normal outcome, but it must leave no tensor context behind, as
        // this path skips both frees.
        if (ctx == nullptr) {
            check(tensors == nullptr);
            continue;
        }
        read_back(ctx);
        if (mode != META) {
            check(tensors != nullptr);
            int64_t n = 0;
            for (ovra_tensor* t = ovra_get_first_tensor(tensors); t; t = ovra_get_next_tensor(tensors, t)) ++n;
            // LOAD expects one tensor beyond those the input describes: for 3 described, 4 are
            // counted, against 3 in NO_ALLOC.
            check(n == okto_get_n_tensors(ctx) + (mode == LOAD ? 1 : 0));
        }
        if (mode == LOAD) {
            // Loaded data lies within the input, and every tensor within the loaded data.
            check(okto_get_data_offset(ctx) + ctx->size <= size);
            if (ctx->size > 0) sink_bytes(ctx->data, ctx->size);
            for (int64_t i = 0; i < okto_get_n_tensors(ctx); ++i) {
                ovra_tensor* t = ovra_get_tensor(tensors, okto_get_tensor_name(ctx, i));
                check(t != nullptr);
                const size_t nbytes = ovra_nbytes(t);
                // Empty tensors are left out of both the bounds check and the read, so nothing is
                // demanded of their data pointer.
                if (nbytes > 0) {
                    check(static_cast<char*>(t->data) + nbytes <= static_cast<char*>(ctx->data) + ctx->size);
                    sink_bytes(t->data, nbytes);
                }
            }
        }
        okto_free(ctx);
        ovra_free(tensors);
    }
    return 0;
}
