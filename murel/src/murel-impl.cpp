// Formatting, logging and tensor-text helpers of the inference library.
#include "murel-impl.h"

#include "ovra-platform.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// The inference library's logger pair; the tensor library keeps its own.
struct murel_logger_state {
    // Never null: murel_log_set puts the default back for a null callback, so murel_log_internal
    // calls it without a test.
    ovra_log_callback callback = murel_log_callback_default;
    void* user_data = nullptr;
};

murel_logger_state g_logger_state;

// The index counts elements of the given type, not bytes; scalars are read with index 0. Strings
// and nested arrays have no case here and would come out as an unknown type, so okto_kv_to_str
// handles them first.
std::string okto_data_to_str(okto_type type, const void* data, int64_t i) {
    switch (type) {
        case OKTO_TYPE_UINT8: return std::to_string(static_cast<const uint8_t*>(data)[i]);
        case OKTO_TYPE_INT8: return std::to_string(static_cast<const int8_t*>(data)[i]);
        case OKTO_TYPE_UINT16: return std::to_string(static_cast<const uint16_t*>(data)[i]);
        case OKTO_TYPE_INT16: return std::to_string(static_cast<const int16_t*>(data)[i]);
        case OKTO_TYPE_UINT32: return std::to_string(static_cast<const uint32_t*>(data)[i]);
        case OKTO_TYPE_INT32: return std::to_string(static_cast<const int32_t*>(data)[i]);
        case OKTO_TYPE_UINT64: return std::to_string(static_cast<const uint64_t*>(data)[i]);
        case OKTO_TYPE_INT64: return std::to_string(static_cast<const int64_t*>(data)[i]);
        // Six decimals are printed, so 0.00001 shows as 0.000010 and 0.0000001 as 0.000000.
        case OKTO_TYPE_FLOAT32: return murel_format("%f", static_cast<const float*>(data)[i]);
        case OKTO_TYPE_FLOAT64: return murel_format("%f", static_cast<const double*>(data)[i]);
        case OKTO_TYPE_BOOL: return static_cast<const int8_t*>(data)[i] ? "true" : "false";
        default: return murel_format("unknown type %d", static_cast<int>(type));
    }
}

}  // namespace

// Writes messages of every level exactly as given, adding no newline. Null text is skipped because
// strlen needs a string.
void murel_log_callback_default(ovra_log_level level, const char* text, void* user_data) {
    (void)level;
    (void)user_data;
    if (text) ovra_plat_log_write(text, strlen(text));
}

void murel_log_internal(ovra_log_level level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The first vsnprintf uses up args, so the second pass for long messages needs a copy taken
    // beforehand.
    va_list args_copy;
    va_copy(args_copy, args);
    char buffer[128];
    const int len = vsnprintf(buffer, sizeof(buffer), format, args);
    // vsnprintf returns the full length without the terminator: 127 characters fit the buffer,
    // while 128 have already lost their last one and take the heap path.
    if (len < static_cast<int>(sizeof(buffer))) {
        g_logger_state.callback(level, buffer, g_logger_state.user_data);
    } else {
        char* big = static_cast<char*>(calloc(static_cast<size_t>(len) + 1, 1));
        if (big) {
            vsnprintf(big, static_cast<size_t>(len) + 1, format, args_copy);
            big[len] = 0;
            // The text is freed as soon as the callback returns, so a callback that keeps it must
            // copy it.
            g_logger_state.callback(level, big, g_logger_state.user_data);
            free(big);
        } else {
            // Without memory for the whole message, its first 127 characters are still delivered.
            g_logger_state.callback(level, buffer, g_logger_state.user_data);
        }
    }
    va_end(args_copy);
    va_end(args);
}

// Formats twice: once without a buffer to learn the length, then into one of exactly that size
// plus the terminator. A formatting error gives a negative size and stops at the assertion.
std::string murel_format(const char* fmt, ...) {
    va_list ap;
    va_list ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    const int size = vsnprintf(nullptr, 0, fmt, ap);
    OVRA_ASSERT(size >= 0 && size < INT_MAX);
    std::vector<char> buf(static_cast<size_t>(size) + 1, 0);
    const int size2 = vsnprintf(buf.data(), static_cast<size_t>(size) + 1, fmt, ap2);
    OVRA_ASSERT(size2 == size);
    va_end(ap2);
    va_end(ap);
    // The explicit length drops the terminator but keeps a zero byte that %c may have written.
    return std::string(buf.data(), static_cast<size_t>(size));
}

// The limit applies to arrays only and is tested before each element, so the text can run past it
// by one element. With limit 5, the integers 10, 20, 30 give "[10, 20", and the missing bracket
// shows the cut.
std::string okto_kv_to_str(const okto_context* ctx, int64_t i, size_t limit) {
    const okto_type type = okto_get_kv_type(ctx, i);
    switch (type) {
        case OKTO_TYPE_STRING: return okto_get_val_str(ctx, i);
        case OKTO_TYPE_ARRAY: {
            const okto_type arr_type = okto_get_arr_type(ctx, i);
            const size_t n = okto_get_arr_n(ctx, i);
            // Strings are fetched one by one in the loop, so no data pointer is asked for.
            const void* data = arr_type == OKTO_TYPE_STRING ? nullptr : okto_get_arr_data(ctx, i);
            std::string ss = "[";
            for (size_t j = 0; j < n; j++) {
                if (ss.size() > limit) return ss;
                if (j > 0) ss += ", ";
                if (arr_type == OKTO_TYPE_STRING) {
                    std::string val = okto_get_arr_str(ctx, i, j);
                    std::string escaped;
                    for (char c : val) {
                        // Only backslashes and quotes are escaped, so an element's end stays
                        // recognisable; newlines pass through. A string value outside an array is
                        // returned raw.
                        if (c == '\\' || c == '"') escaped += '\\';
                        escaped += c;
                    }
                    ss += '"' + escaped + '"';
                } else if (arr_type == OKTO_TYPE_ARRAY) {
                    ss += "???";
                } else {
                    ss += okto_data_to_str(arr_type, data, static_cast<int64_t>(j));
                }
            }
            ss += "]";
            return ss;
        }
        default: return okto_data_to_str(type, okto_get_val_data(ctx, i), 0);
    }
}

std::string murel_format_shape_list(const std::vector<int64_t>& ne) {
    char buf[256];
    // An empty list is a caller error.
    snprintf(buf, sizeof(buf), "%6lld", static_cast<long long>(ne.at(0)));
    // Each size is appended at the current end, and snprintf gets only the space left, so a list
    // too long for the buffer is cut short. Sizes 4096 and 32 give "  4096,     32".
    for (size_t i = 1; i < ne.size(); i++) {
        const size_t used = strlen(buf);
        snprintf(buf + used, sizeof(buf) - used, ", %6lld", static_cast<long long>(ne[i]));
    }
    return buf;
}

std::string murel_format_tensor_shape(const ovra_tensor* t) {
    char buf[256];
    snprintf(buf, sizeof(buf), "%6lld", static_cast<long long>(t->ne[0]));
    // Prints all OVRA_MAX_DIMS sizes, including trailing ones of 1, so every tensor's text has the
    // same number of columns.
    for (int i = 1; i < OVRA_MAX_DIMS; i++) {
        const size_t used = strlen(buf);
        snprintf(buf + used, sizeof(buf) - used, ", %6lld", static_cast<long long>(t->ne[i]));
    }
    return buf;
}

// The tensor library gets the arguments unchanged, null included; only this library's own copy
// replaces null with its default.
void murel_log_set(ovra_log_callback callback, void* user_data) {
    ovra_log_set(callback, user_data);
    g_logger_state.callback = callback ? callback : murel_log_callback_default;
    g_logger_state.user_data = user_data;
}

// Answers from the tensor library's pair, not from g_logger_state; murel_log_set passes the same
// arguments to both.
void murel_log_get(ovra_log_callback* callback, void** user_data) {
    ovra_log_get(callback, user_data);
}
