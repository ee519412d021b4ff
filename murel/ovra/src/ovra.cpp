// Core of the tensor library: abort and logging, heap helpers, the timer,
// contexts and tensor records, views and shapes, computation graphs.
#include "ovra-impl.h"
#include "ovra-platform.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <atomic>
#include <memory>
#include <mutex>

// ---- abort ----

void ovra_abort(const char* file, int line, const char* fmt, ...) {
    // Buffered output goes out first, because abort() at the end is not guaranteed to flush open
    // streams.
    fflush(stdout);

    // Report the source without its extension: "ovra/src/ovra", not ".../ovra.cpp".
    char path[512];
    snprintf(path, sizeof(path), "%s", file ? file : "?");
    char* dot = strrchr(path, '.');
    char* slash = strrchr(path, '/');
    // The dot counts only when it follows the last slash, so "lib.d/core" keeps its full text
    // while "lib/core.cpp" becomes "lib/core".
    if (dot && (!slash || dot > slash)) *dot = '\0';

    char message[2048];
    int offset = snprintf(message, sizeof(message), "%s:%d: ", path, line);
    if (offset < 0) offset = 0;
    // The location prefix and the caller's text share one buffer. The second write starts over the
    // first one's terminator and gets only the space left, so an overlong message is cut, never
    // overrun.
    if ((size_t)offset < sizeof(message)) {
        va_list args;
        va_start(args, fmt);
        vsnprintf(message + offset, sizeof(message) - offset, fmt, args);
        va_end(args);
    }
    ovra_plat_log_printf("%s\n", message);
    abort();
}

// ---- logging ----

static void log_callback_default(ovra_log_level level, const char* text, void* user_data) {
    (void)level;
    (void)user_data;
    if (text) ovra_plat_log_write(text, strlen(text));
}

// Never null: ovra_log_set puts the default back when it is handed null, so log_internal_v calls
// it without a check. Callback and user data are plain globals with no lock, so install them
// before other threads start logging.
static ovra_log_callback g_log_callback = log_callback_default;
static void* g_log_user_data = nullptr;

void ovra_log_set(ovra_log_callback callback, void* user_data) {
    g_log_callback = callback ? callback : log_callback_default;
    g_log_user_data = user_data;
}

// Either output pointer may be null when the caller wants just the other value. Reading the pair
// first lets a caller restore it later through ovra_log_set.
void ovra_log_get(ovra_log_callback* callback, void** user_data) {
    if (callback) *callback = g_log_callback;
    if (user_data) *user_data = g_log_user_data;
}

// Formats into a small stack buffer first and turns to the heap only when the text does not fit. A
// null format or a formatting error drops the message silently.
static void log_internal_v(ovra_log_level level, const char* fmt, va_list args) {
    if (fmt == nullptr) return;
    va_list args_copy;
    // The first vsnprintf consumes args, so a second formatting pass needs its own copy, and each
    // return after this point has to end it.
    va_copy(args_copy, args);
    char buffer[128];
    int len = vsnprintf(buffer, sizeof(buffer), fmt, args);
    if (len < 0) {
        va_end(args_copy);
        return;
    }
    // vsnprintf returns the full length without the terminator. 127 characters still fit the 128
    // bytes; at 128 the last one would be cut, so that length already takes the heap path.
    if (len < (int)sizeof(buffer)) {
        g_log_callback(level, buffer, g_log_user_data);
    } else {
        // Freed however the callback returns: a C++ callback may throw.
        std::unique_ptr<char, decltype(&free)> heap(static_cast<char*>(calloc((size_t)len + 1, 1)), &free);
        // When this allocation fails the message is lost but the process goes on. Plain calloc is
        // used because ovra_malloc would itself log and abort.
        if (heap) {
            vsnprintf(heap.get(), (size_t)len + 1, fmt, args_copy);
            heap.get()[len] = 0;
            g_log_callback(level, heap.get(), g_log_user_data);
        }
    }
    va_end(args_copy);
}

void ovra_log_internal(ovra_log_level level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log_internal_v(level, fmt, args);
    va_end(args);
}

// ---- memory ----

void* ovra_malloc(size_t size) {
    // Null comes back only for a zero size; running out of memory ends the process instead.
    // Callers therefore need no null check for sizes they know to be positive. The block is
    // released with free.
    if (size == 0) {
        OVRA_LOG_WARN("Behavior may be unexpected when allocating 0 bytes for ovra_malloc!\n");
        return nullptr;
    }
    void* p = malloc(size);
    if (p == nullptr) {
        OVRA_LOG_ERROR("%s: failed to allocate %6.2f MB\n", "ovra_malloc", size / (1024.0 * 1024.0));
        OVRA_ABORT("fatal error");
    }
    return p;
}

void* ovra_calloc(size_t count, size_t size) {
    if (count == 0 || size == 0) {
        OVRA_LOG_WARN("Behavior may be unexpected when allocating 0 bytes for ovra_calloc!\n");
        return nullptr;
    }
    void* p = calloc(count, size);
    if (p == nullptr) {
        // The cast makes the whole product floating point, so the reported size cannot wrap even
        // when count times size exceeds size_t.
        OVRA_LOG_ERROR("%s: failed to allocate %6.2f MB\n", "ovra_calloc", (double)size * count / (1024.0 * 1024.0));
        OVRA_ABORT("fatal error");
    }
    return p;
}

// Memory from here goes back through ovra_aligned_free, not free. Unlike ovra_malloc there is no
// abort in this wrapper, which is why ovra_init tests the result for null.
void* ovra_aligned_malloc(size_t size) { return ovra_plat_aligned_alloc(size); }

void ovra_aligned_free(void* ptr) { ovra_plat_aligned_free(ptr); }

// ---- timer ----

static int64_t g_timer_freq;
// Zero point for both clocks. Until timer_init_once has run, the frequency is zero and the time
// functions have nothing valid to divide by; ovra_init triggers it, and code that reads the time
// without a context must call ovra_time_init itself.
static int64_t g_timer_start;
static ovra_plat_once g_timer_once;

static void timer_init_once(void) {
    g_timer_freq = ovra_plat_counter_frequency();
    g_timer_start = ovra_plat_counter();
}

void ovra_time_init(void) { ovra_plat_run_once(&g_timer_once, timer_init_once); }

int64_t ovra_time_ms(void) {
    // Ticks are turned into seconds as a double before scaling: 3,000,000 ticks at 10,000,000 per
    // second give 0.3, hence 300 ms. The cast drops the fraction.
    return (int64_t)((double)(ovra_plat_counter() - g_timer_start) / (double)g_timer_freq * 1000.0);
}

int64_t ovra_time_us(void) {
    return (int64_t)((double)(ovra_plat_counter() - g_timer_start) / (double)g_timer_freq * 1000000.0);
}

// ---- files and text ----

// Decodes UTF-8 without depending on the process locale. A 32-bit wchar_t
// holds whole code points; a 16-bit one (Windows) holds UTF-16, so code points
// past U+FFFF take a surrogate pair.
static bool utf8_decode(const char* text, wchar_t* out, size_t* n_out) {
    // Runs in two modes: with a null out it just measures, otherwise it also writes. Both follow
    // the same path, so the count from a measuring pass is exactly what a writing pass needs. On
    // failure n_out is left untouched. Unsigned bytes matter here, since the comparisons below
    // would go wrong on negative chars.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t n = 0;
    while (*p) {
        uint32_t cp;
        int extra;
        if (*p < 0x80) {
            cp = *p;
            extra = 0;
        } else if ((*p & 0xE0) == 0xC0) {
            cp = *p & 0x1F;
            extra = 1;
        } else if ((*p & 0xF0) == 0xE0) {
            cp = *p & 0x0F;
            extra = 2;
        } else if ((*p & 0xF8) == 0xF0) {
            cp = *p & 0x07;
            extra = 3;
        } else {
            // Reached by a stray continuation byte (0x80 to 0xBF) and by 0xF8 and above, none of
            // which can start a sequence.
            return false;
        }
        ++p;
        for (int i = 0; i < extra; ++i, ++p) {
            // This also stops at a truncated sequence: the terminating zero is not a continuation
            // byte, so the scan never steps past the end of the text.
            if ((*p & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits. For C3 A9 the lead leaves 3, and (3 << 6) |
            // 0x29 gives 0xE9.
            cp = (cp << 6) | (*p & 0x3F);
        }
        static const uint32_t min_cp[4] = {0, 0x80, 0x800, 0x10000};
        // Rejects encodings longer than needed, values past the Unicode limit and lone surrogates.
        // C0 80 decodes to 0, below the 0x80 minimum for two bytes, so it fails rather than
        // smuggling a zero into the string.
        if (cp < min_cp[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (sizeof(wchar_t) == 2 && cp >= 0x10000) {
            if (out) {
                // U+1F600 minus 0x10000 is 0xF600; its upper bits give 0x3D and its lower ten
                // 0x200, so the pair is D83D DE00.
                out[n] = (wchar_t)(0xD800 + ((cp - 0x10000) >> 10));
                out[n + 1] = (wchar_t)(0xDC00 + ((cp - 0x10000) & 0x3FF));
            }
            n += 2;
            continue;
        }
        if (out) out[n] = (wchar_t)cp;
        ++n;
    }
    // The terminator is written here and included in the reported count, so an empty string yields
    // 1.
    if (out) out[n] = 0;
    *n_out = n + 1;
    return true;
}

// Measures, allocates, then decodes again into the buffer. The caller owns the result and releases
// it with free. Invalid UTF-8 gives null with errno set to EINVAL.
wchar_t* ovra_mbstowcs(const char* text) {
    size_t len = 0;
    if (!utf8_decode(text, nullptr, &len)) {
        errno = EINVAL;
        return nullptr;
    }
    // The length includes the terminator and is at least 1, so the zero-size branch of
    // ovra_malloc, which returns null, is never taken.
    wchar_t* out = static_cast<wchar_t*>(ovra_malloc(len * sizeof(wchar_t)));
    if (!utf8_decode(text, out, &len)) {
        free(out);
        errno = EINVAL;
        return nullptr;
    }
    return out;
}

// File names on this platform are UTF-8 byte strings, so the path is opened as it stands.
FILE* ovra_fopen(const char* path, const char* mode) { return ovra_plat_fopen_utf8(path, mode); }

// Standard error is switched first, so a failure there returns null before standard output has
// been taken over.
FILE* ovra_open_reply_stream(void) {
    // Messages are bytes too: no line-ending translation on standard error.
    if (!ovra_plat_set_binary(stderr)) return nullptr;
    return ovra_plat_take_stdout();
}

// ---- critical section and identifiers ----

static std::mutex g_critical_section;

// The mutex is not recursive: a thread that already holds it must not lock it again, and the same
// thread has to unlock it. ovra_init takes it too, so do not call ovra_init from inside the
// section.
void ovra_critical_section_start(void) { g_critical_section.lock(); }
void ovra_critical_section_end(void) { g_critical_section.unlock(); }

// Compares the identifier bytes, so two separate copies of the same identifier match.
bool ovra_guid_matches(ovra_guid_t a, ovra_guid_t b) { return memcmp(a, b, sizeof(ovra_guid)) == 0; }

// ---- contexts ----

static bool g_first_init = true;

// Builds a context around a single memory pool from which ovra_new_object carves tensors and
// graphs. The pool never grows, so its size must cover every object's header, record and data.
// Returns null when either allocation fails.
ovra_context* ovra_init(ovra_init_params params) {
    // The lock covers the test and the change of g_first_init together, so contexts created at
    // once on several threads start the timer a single time.
    ovra_critical_section_start();
    if (g_first_init) {
        ovra_time_init();
        g_first_init = false;
    }
    ovra_critical_section_end();

    // Short of memory the caller gets null and a line saying how much was asked.
    ovra_context* ctx = static_cast<ovra_context*>(malloc(sizeof(ovra_context)));
    if (ctx == nullptr) {
        OVRA_LOG_ERROR("%s: failed to allocate %6.2f MB\n", "ovra_init", sizeof(ovra_context) / (1024.0 * 1024.0));
        return nullptr;
    }

    // A size of zero becomes one alignment unit, so the pool is never empty.
    size_t mem_size = params.mem_size ? params.mem_size : OVRA_MEM_ALIGN;
    if (params.mem_buffer) {
        // A caller's buffer is borrowed: its size is used as given, it must already be aligned, as
        // the assertion at the end demands, and ovra_free leaves it alone.
        ctx->mem_buffer = params.mem_buffer;
        ctx->mem_size = mem_size;
        ctx->mem_buffer_owned = false;
    } else {
        // Rounds up to a whole number of alignment units. If the unit were 16, 100 would become
        // (100 + 15) / 16 * 16 = 112.
        mem_size = (mem_size + OVRA_MEM_ALIGN - 1) / OVRA_MEM_ALIGN * OVRA_MEM_ALIGN;
        ctx->mem_buffer = ovra_aligned_malloc(mem_size);
        ctx->mem_size = mem_size;
        ctx->mem_buffer_owned = true;
        if (ctx->mem_buffer == nullptr) {
            OVRA_LOG_ERROR("%s: failed to allocate %6.2f MB for a context's memory pool\n", "ovra_init",
                           mem_size / (1024.0 * 1024.0));
            // The context record was allocated first and nothing else refers to it yet, so it has
            // to be released here.
            free(ctx);
            return nullptr;
        }
    }
    ctx->no_alloc = params.no_alloc;
    ctx->n_objects = 0;
    ctx->objects_begin = nullptr;
    ctx->objects_end = nullptr;

    OVRA_ASSERT(((uintptr_t) (ctx->mem_buffer))%OVRA_MEM_ALIGN == 0);
    return ctx;
}

// Forgets all objects but keeps the pool and its contents. The next object is placed at offset 0
// again, so every tensor or graph pointer obtained earlier must be dropped.
void ovra_reset(ovra_context* ctx) {
    if (ctx == nullptr) return;
    ctx->n_objects = 0;
    ctx->objects_begin = nullptr;
    ctx->objects_end = nullptr;
}

// Tensors and graphs live inside the pool, so with an owned buffer they all vanish here. None of
// them is freed individually.
void ovra_free(ovra_context* ctx) {
    if (ctx == nullptr) return;
    if (ctx->mem_buffer_owned) ovra_aligned_free(ctx->mem_buffer);
    free(ctx);
}

bool ovra_get_no_alloc(ovra_context* ctx) { return ctx->no_alloc; }
// Affects only tensors created afterwards. While it is set, a new non-view tensor gets its record
// but no data.
void ovra_set_no_alloc(ovra_context* ctx, bool no_alloc) { ctx->no_alloc = no_alloc; }
size_t ovra_get_mem_size(const ovra_context* ctx) { return ctx->mem_size; }
void* ovra_get_mem_buffer(const ovra_context* ctx) { return ctx->mem_buffer; }

// Bump allocator: each object is a header followed by its payload, placed right behind the
// previous one and linked in creation order. Nothing is released singly. Returns null when the
// pool is full, and the tensor and graph constructors here assert against that.
ovra_object* ovra_new_object(ovra_context* ctx, ovra_object_type type, size_t size) {
    // Guards the rounding on the next line, whose addition would otherwise wrap for sizes close to
    // SIZE_MAX.
    OVRA_ASSERT(size <= SIZE_MAX - (OVRA_MEM_ALIGN - 1));
    const size_t size_needed = (size + OVRA_MEM_ALIGN - 1) / OVRA_MEM_ALIGN * OVRA_MEM_ALIGN;
    ovra_object* obj_cur = ctx->objects_end;
    // offs points at the payload, not the header, so offs + size is the first free byte. Were
    // headers 32 bytes and the unit 16, a first request for 100 would get offs 32 and size 112,
    // and the next header would start at 144.
    const size_t cur_end = obj_cur ? obj_cur->offs + obj_cur->size : 0;

    // The three checks build on each other: this one makes cur_end + size_needed valid, the next
    // makes adding the header valid, and only then is the total compared with the pool size.
    if (cur_end > SIZE_MAX - size_needed) {
        OVRA_LOG_WARN("%s: overflow detected in cur_end (%zu) + size_needed (%zu)\n", "ovra_new_object", cur_end,
                      size_needed);
        return nullptr;
    }
    if (cur_end + size_needed > SIZE_MAX - OVRA_OBJECT_SIZE) {
        OVRA_LOG_WARN("%s: overflow detected in cur_end (%zu) + size_needed (%zu) + OVRA_OBJECT_SIZE (%zu)\n",
                      "ovra_new_object", cur_end, size_needed, (size_t)OVRA_OBJECT_SIZE);
        return nullptr;
    }
    if (cur_end + size_needed + OVRA_OBJECT_SIZE > ctx->mem_size) {
        OVRA_LOG_WARN("%s: not enough space in the context's memory pool (needed %zu, available %zu)\n",
                      "ovra_new_object", cur_end + size_needed + OVRA_OBJECT_SIZE, ctx->mem_size);
        return nullptr;
    }

    char* const mem_buffer = static_cast<char*>(ctx->mem_buffer);
    ovra_object* obj_new = reinterpret_cast<ovra_object*>(mem_buffer + cur_end);
    obj_new->offs = cur_end + OVRA_OBJECT_SIZE;
    obj_new->size = size_needed;
    obj_new->next = nullptr;
    obj_new->type = type;
    // Holds only if the buffer is aligned and the header size is a multiple of the alignment, so a
    // change to the header layout can trip it.
    OVRA_ASSERT(((uintptr_t) (mem_buffer + obj_new->offs))%OVRA_MEM_ALIGN == 0);

    if (obj_cur) {
        obj_cur->next = obj_new;
    } else {
        // An empty list has no last object, so the first one also becomes the head from which
        // iteration starts.
        ctx->objects_begin = obj_new;
    }
    ctx->objects_end = obj_new;
    return obj_new;
}

// The constants take part in pointer arithmetic, such as the step from a tensor back to its header
// in ovra_get_next_tensor, so they must equal the real struct sizes. Adding a field means updating
// the constant.
static_assert(sizeof(ovra_tensor) == OVRA_TENSOR_SIZE, "tensor record size");
static_assert(sizeof(ovra_object) == OVRA_OBJECT_SIZE, "object header size");

// All tensors in this file come through here. Without view_src the data, if any, follows the
// record in the pool; with it, the tensor shares the source's data and takes only a record. nb may
// be null for packed strides, but when given must hold OVRA_MAX_DIMS entries whatever n_dims is.
ovra_tensor* ovra_new_tensor_impl(ovra_context* ctx, ovra_type type, int n_dims, const int64_t* ne,
                                  const size_t* nb, ovra_tensor* view_src, size_t view_offs) {
    OVRA_ASSERT(type >= 0 && type < OVRA_TYPE_COUNT);
    OVRA_ASSERT(n_dims >= 1 && n_dims <= OVRA_MAX_DIMS);

    // Views are flattened: a view at offset 64 of a view at offset 128 becomes one at 192 on the
    // root. One step is enough because the source was flattened when it was created. The offset is
    // added before view_src is replaced, since it is read from the old source.
    if (view_src != nullptr && view_src->view_src != nullptr) {
        view_offs += view_src->view_offs;
        view_src = view_src->view_src;
    }

    int64_t current_nelements = ne[0];
    for (int i = 1; i < n_dims; ++i) {
        if (ne[i] > 1) {
            // Division tests for overflow before the multiplication happens. Dimensions of 0 or 1
            // are skipped, which also keeps zero out of the divisor.
            OVRA_ASSERT(INT64_MAX / ne[i] > current_nelements);
            current_nelements *= ne[i];
        }
    }

    // Multiplying before dividing keeps block types exact: with 18 bytes per block of 32 elements,
    // a row of 64 takes 64 * 18 / 32 = 36 bytes.
    size_t data_size = (size_t)ne[0] * ovra_type_size(type) / (size_t)ovra_blck_size(type);
    for (int i = 1; i < n_dims; ++i) data_size *= (size_t)ne[i];

    void* data = nullptr;
    size_t obj_alloc_size = 0;
    if (view_src != nullptr) {
        // A source without data yields a view without data; its place is still recorded in
        // view_offs.
        if (view_src->data != nullptr) data = static_cast<char*>(view_src->data) + view_offs;
    } else if (!ctx->no_alloc) {
        obj_alloc_size = data_size;
    }
    OVRA_ASSERT(OVRA_TENSOR_SIZE <= SIZE_MAX - obj_alloc_size);

    ovra_object* const obj_new = ovra_new_object(ctx, OVRA_OBJECT_TYPE_TENSOR, OVRA_TENSOR_SIZE + obj_alloc_size);
    OVRA_ASSERT(obj_new);

    ovra_tensor* const result = reinterpret_cast<ovra_tensor*>(static_cast<char*>(ctx->mem_buffer) + obj_new->offs);
    // Pool memory may hold old contents, especially after ovra_reset, so name, flags, sources and
    // parameters are cleared before any are set.
    memset(result, 0, sizeof(*result));
    result->type = type;
    // Unused dimensions become 1, not 0, so products over all four stay correct.
    for (int i = 0; i < OVRA_MAX_DIMS; ++i) result->ne[i] = i < n_dims ? ne[i] : 1;
    result->op = OVRA_OP_NONE;
    result->view_src = view_src;
    result->view_offs = view_offs;
    // The data begins right behind the record. A tensor of zero bytes, or one made under no_alloc,
    // keeps a null pointer.
    if (view_src == nullptr && obj_alloc_size > 0) data = result + 1;
    result->data = data;

    if (nb != nullptr) {
        for (int i = 0; i < OVRA_MAX_DIMS; ++i) result->nb[i] = nb[i];
    } else {
        // Packed strides in bytes: a type of 4 bytes and block size 1 with shape {3, 2} gets {4,
        // 12, 24, 24}.
        result->nb[0] = ovra_type_size(type);
        result->nb[1] = result->nb[0] * (size_t)(result->ne[0] / ovra_blck_size(type));
        for (int i = 2; i < OVRA_MAX_DIMS; ++i) result->nb[i] = result->nb[i - 1] * (size_t)result->ne[i - 1];
    }

    const size_t view_size = ovra_nbytes(result);
    OVRA_UNUSED(view_size);
    // The view must end inside its root. The check uses the true extent from ovra_nbytes, so the
    // strides have to be filled in first. An empty view passes at any offset.
    OVRA_ASSERT(view_src == NULL || view_size == 0 || view_size + view_offs <= ovra_nbytes(view_src));

    // Counts tensors only: graphs also go through ovra_new_object but do not reach this line.
    ctx->n_objects++;
    return result;
}

ovra_tensor* ovra_new_tensor(ovra_context* ctx, ovra_type type, int n_dims, const int64_t* ne) {
    return ovra_new_tensor_impl(ctx, type, n_dims, ne, nullptr, nullptr, 0);
}

ovra_tensor* ovra_new_tensor_1d(ovra_context* ctx, ovra_type type, int64_t ne0) {
    return ovra_new_tensor(ctx, type, 1, &ne0);
}

ovra_tensor* ovra_new_tensor_2d(ovra_context* ctx, ovra_type type, int64_t ne0, int64_t ne1) {
    const int64_t ne[2] = {ne0, ne1};
    return ovra_new_tensor(ctx, type, 2, ne);
}

ovra_tensor* ovra_new_tensor_3d(ovra_context* ctx, ovra_type type, int64_t ne0, int64_t ne1, int64_t ne2) {
    const int64_t ne[3] = {ne0, ne1, ne2};
    return ovra_new_tensor(ctx, type, 3, ne);
}

ovra_tensor* ovra_new_tensor_4d(ovra_context* ctx, ovra_type type, int64_t ne0, int64_t ne1, int64_t ne2,
                                int64_t ne3) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return ovra_new_tensor(ctx, type, 4, ne);
}

// Takes over type and shape only. The strides are packed even if the source's are not, and no data
// is copied.
ovra_tensor* ovra_dup_tensor(ovra_context* ctx, const ovra_tensor* a) {
    return ovra_new_tensor(ctx, a->type, OVRA_MAX_DIMS, a->ne);
}

// Pool bytes a tensor needs besides its data; multiply by the number of tensors to size a no_alloc
// context.
size_t ovra_tensor_overhead(void) { return OVRA_OBJECT_SIZE + OVRA_TENSOR_SIZE; }

static ovra_tensor* tensor_of(const ovra_context* ctx, const ovra_object* obj) {
    return reinterpret_cast<ovra_tensor*>(static_cast<char*>(ctx->mem_buffer) + obj->offs);
}

// Graphs share the object list with tensors, so iteration has to step over them. Returns null at
// the end of the list.
static const ovra_object* next_tensor_object(const ovra_object* obj) {
    while (obj != nullptr && obj->type != OVRA_OBJECT_TYPE_TENSOR) obj = obj->next;
    return obj;
}

ovra_tensor* ovra_get_first_tensor(const ovra_context* ctx) {
    const ovra_object* obj = next_tensor_object(ctx->objects_begin);
    return obj ? tensor_of(ctx, obj) : nullptr;
}

// Finds the header by stepping back from the record, which works only for a tensor that lives in a
// context pool, with its header directly in front.
ovra_tensor* ovra_get_next_tensor(const ovra_context* ctx, ovra_tensor* tensor) {
    const ovra_object* obj =
        reinterpret_cast<const ovra_object*>(reinterpret_cast<const char*>(tensor) - OVRA_OBJECT_SIZE);
    obj = next_tensor_object(obj->next);
    return obj ? tensor_of(ctx, obj) : nullptr;
}

// Linear search in creation order. Names need not be unique; the earliest match wins, and null
// means none.
ovra_tensor* ovra_get_tensor(ovra_context* ctx, const char* name) {
    for (ovra_tensor* t = ovra_get_first_tensor(ctx); t; t = ovra_get_next_tensor(ctx, t)) {
        if (strcmp(t->name, name) == 0) return t;
    }
    return nullptr;
}

// Views count with their own extent as well. An empty context gives 0.
size_t ovra_get_max_tensor_size(const ovra_context* ctx) {
    size_t max_size = 0;
    for (ovra_tensor* t = ovra_get_first_tensor(ctx); t; t = ovra_get_next_tensor(ctx, t)) {
        const size_t bytes = ovra_nbytes(t);
        if (bytes > max_size) max_size = bytes;
    }
    return max_size;
}

ovra_tensor* ovra_set_name(ovra_tensor* tensor, const char* name) {
    size_t i = 0;
    // Stops one short of the array, leaving room for the terminator; longer names are cut.
    for (; i < sizeof(tensor->name) - 1 && name[i] != '\0'; ++i) tensor->name[i] = name[i];
    tensor->name[i] = '\0';
    return tensor;
}

ovra_tensor* ovra_format_name(ovra_tensor* tensor, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vsnprintf(tensor->name, sizeof(tensor->name), fmt, args);
    va_end(args);
    return tensor;
}

const char* ovra_get_name(const ovra_tensor* tensor) { return tensor->name; }

float* ovra_get_data_f32(const ovra_tensor* tensor) { return static_cast<float*>(tensor->data); }

void ovra_set_input(ovra_tensor* tensor) {
    // Inputs are filled from outside, so a tensor computed by an operation cannot be one.
    OVRA_ASSERT(tensor->op == OVRA_OP_NONE);
    tensor->flags |= OVRA_TENSOR_FLAG_INPUT;
}

void ovra_set_output(ovra_tensor* tensor) {
    // The flag is passed on to the view's source too, because that is where the output's data
    // really lives.
    for (ovra_tensor* t = tensor; t != nullptr; t = t->view_src) t->flags |= OVRA_TENSOR_FLAG_OUTPUT;
}

// ---- shapes and predicates ----

int64_t ovra_nelements(const ovra_tensor* t) { return t->ne[0] * t->ne[1] * t->ne[2] * t->ne[3]; }

int64_t ovra_nrows(const ovra_tensor* t) { return t->ne[1] * t->ne[2] * t->ne[3]; }

// Measures the distance from the first byte to the end of the last element, not the packed size.
// With a 4-byte type, shape {3, 2} and strides {4, 16}, that is 4 + 2*4 + 1*16 = 28, although the
// elements fill only 24. Strides in any order work, which is why permuted views can be measured
// too.
size_t ovra_nbytes(const ovra_tensor* t) {
    for (int i = 0; i < OVRA_MAX_DIMS; ++i) {
        if (t->ne[i] <= 0) return 0;
    }
    size_t nbytes;
    const size_t blck_size = (size_t)ovra_blck_size(t->type);
    if (blck_size == 1) {
        nbytes = ovra_type_size(t->type);
        for (int i = 0; i < OVRA_MAX_DIMS; ++i) nbytes += (size_t)(t->ne[i] - 1) * t->nb[i];
    } else {
        // Block types count dimension 0 in whole blocks, because nb[0] is the size of a block
        // rather than of an element.
        nbytes = (size_t)t->ne[0] * t->nb[0] / blck_size;
        for (int i = 1; i < OVRA_MAX_DIMS; ++i) nbytes += (size_t)(t->ne[i] - 1) * t->nb[i];
    }
    return nbytes;
}

size_t ovra_row_size(ovra_type type, int64_t ne) {
    return ovra_type_size(type) * (size_t)ne / (size_t)ovra_blck_size(type);
}

// Looks for the last dimension larger than 1, so {5, 1, 3, 1} counts as three. A scalar still has
// one.
int ovra_n_dims(const ovra_tensor* t) {
    for (int i = OVRA_MAX_DIMS - 1; i >= 1; --i) {
        if (t->ne[i] > 1) return i + 1;
    }
    return 1;
}

bool ovra_is_empty(const ovra_tensor* t) {
    for (int i = 0; i < OVRA_MAX_DIMS; ++i) {
        if (t->ne[i] == 0) return true;
    }
    return false;
}

// These four nest: a scalar also passes as a vector, a vector as a matrix and a matrix as 3d. Test
// the narrowest first when the cases differ.
bool ovra_is_scalar(const ovra_tensor* t) { return t->ne[0] == 1 && t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1; }
bool ovra_is_vector(const ovra_tensor* t) { return t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1; }
bool ovra_is_matrix(const ovra_tensor* t) { return t->ne[2] == 1 && t->ne[3] == 1; }
bool ovra_is_3d(const ovra_tensor* t) { return t->ne[3] == 1; }
bool ovra_is_transposed(const ovra_tensor* t) { return t->nb[0] > t->nb[1]; }
// Looks at strides alone: they must not decrease from one dimension to the next. Equal strides, as
// next to a dimension of size 1, do not count as permuted.
bool ovra_is_permuted(const ovra_tensor* t) {
    return t->nb[0] > t->nb[1] || t->nb[1] > t->nb[2] || t->nb[2] > t->nb[3];
}
bool ovra_is_view(const ovra_tensor* t) { return t->view_src != nullptr; }

// Dimensions 1 to n may have any stride; those after them must follow without gaps. With a 4-byte
// type, shape {4, 3, 2, 1} and strides {4, 32, 96, 192}, n = 0 fails because 32 is not 16, while n
// = 1 passes because 32 * 3 = 96.
static bool is_contiguous_n(const ovra_tensor* t, int n) {
    const size_t type_size = ovra_type_size(t->type);
    const int64_t blck_size = ovra_blck_size(t->type);
    // With just one block in a row no second block depends on nb[0], so its value is irrelevant.
    // Dimensions of size 1 are excused below for the same reason.
    if (t->ne[0] != blck_size && t->nb[0] != type_size) return false;
    size_t next_nb = type_size * (size_t)(t->ne[0] / blck_size);
    for (int i = 1; i < OVRA_MAX_DIMS; ++i) {
        if (i <= n) {
            next_nb = t->nb[i] * (size_t)t->ne[i];
        } else if (t->ne[i] != 1) {
            if (t->nb[i] != next_nb) return false;
            next_nb *= (size_t)t->ne[i];
        }
    }
    return true;
}

bool ovra_is_contiguous(const ovra_tensor* t) { return is_contiguous_n(t, 0); }
bool ovra_is_contiguous_1(const ovra_tensor* t) { return is_contiguous_n(t, 1); }
bool ovra_is_contiguous_rows(const ovra_tensor* t) {
    return t->ne[0] == ovra_blck_size(t->type) || t->nb[0] == ovra_type_size(t->type);
}
bool ovra_is_contiguous_channels(const ovra_tensor* t) {
    // True when dimension 2 is innermost, as in interleaved pixels: 8 wide with 3 channels of 4
    // bytes gives strides {12, 96, 4}.
    return t->nb[0] > t->nb[2] && t->nb[1] > t->nb[0] && t->nb[2] == ovra_type_size(t->type);
}
bool ovra_is_contiguously_allocated(const ovra_tensor* t) {
    // Accepts any order of dimensions as long as there are no gaps. A packed {3, 2} tensor of
    // 4-byte elements, transposed to {2, 3} with strides {12, 4}, spans 24 bytes and passes,
    // although ovra_is_contiguous rejects it.
    return ovra_nbytes(t) ==
           (size_t)ovra_nelements(t) * ovra_type_size(t->type) / (size_t)ovra_blck_size(t->type);
}

bool ovra_are_same_shape(const ovra_tensor* a, const ovra_tensor* b) {
    return a->ne[0] == b->ne[0] && a->ne[1] == b->ne[1] && a->ne[2] == b->ne[2] && a->ne[3] == b->ne[3];
}
bool ovra_are_same_stride(const ovra_tensor* a, const ovra_tensor* b) {
    return a->nb[0] == b->nb[0] && a->nb[1] == b->nb[1] && a->nb[2] == b->nb[2] && a->nb[3] == b->nb[3];
}

// True when t0 can be tiled to fill t1: each dimension of t1 is a multiple of t0's. The empty case
// is settled first because the remainders would divide by zero.
bool ovra_can_repeat(const ovra_tensor* t0, const ovra_tensor* t1) {
    if (ovra_is_empty(t0)) return ovra_is_empty(t1);
    return t1->ne[0] % t0->ne[0] == 0 && t1->ne[1] % t0->ne[1] == 0 && t1->ne[2] % t0->ne[2] == 0 &&
           t1->ne[3] % t0->ne[3] == 0;
}

bool ovra_can_mul_mat(const ovra_tensor* a, const ovra_tensor* b) {
    // Dimension 0 is the one summed over and must be equal. In dimensions 2 and 3 a may be smaller
    // and is then reused across b, provided it divides evenly.
    return a->ne[0] == b->ne[0] && b->ne[2] % a->ne[2] == 0 && b->ne[3] % a->ne[3] == 0;
}

bool ovra_can_out_prod(const ovra_tensor* a, const ovra_tensor* b) {
    return a->ne[1] == b->ne[1] && b->ne[2] % a->ne[2] == 0 && b->ne[3] % a->ne[3] == 0;
}

// ---- layout operators ----

// Created with the source's own strides, so the bound check measures the extent the view really covers (a
// broadcast or overlapping source may be smaller than its packed size).
ovra_tensor* ovra_view_tensor(ovra_context* ctx, ovra_tensor* a) {
    ovra_tensor* result = ovra_new_tensor_impl(ctx, a->type, OVRA_MAX_DIMS, a->ne, a->nb, a, 0);
    // Only the default name is set; op stays OVRA_OP_NONE. ovra_permute and ovra_transpose rename
    // the view and fill in their own op and source.
    ovra_format_name(result, "%s (view)", a->name);
    return result;
}

static ovra_tensor* view_impl(ovra_context* ctx, ovra_tensor* a, int n_dims, const int64_t* ne, const size_t* nb,
                              size_t offset) {
    // The callers that pass strides fill nb[0] with the plain type size, which is true only if the
    // source's elements are adjacent. ovra_view_1d passes none and gets packed strides.
    OVRA_ASSERT(nb == NULL || a->nb[0] == ovra_type_size(a->type));
    ovra_tensor* result = ovra_new_tensor_impl(ctx, a->type, n_dims, ne, nb, a, offset);
    ovra_format_name(result, "%s (view)", a->name);
    // This offset is relative to a, whereas view_offs may have grown to be relative to the root
    // when a is itself a view. The two must not be mixed up. For the same reason src[0] names a,
    // not the root, so the graph keeps the real dependency.
    ovra_set_op_params(result, &offset, sizeof(offset));
    result->op = OVRA_OP_VIEW;
    result->src[0] = a;
    return result;
}

ovra_tensor* ovra_view_1d(ovra_context* ctx, ovra_tensor* a, int64_t ne0, size_t offset) {
    return view_impl(ctx, a, 1, &ne0, nullptr, offset);
}

ovra_tensor* ovra_view_2d(ovra_context* ctx, ovra_tensor* a, int64_t ne0, int64_t ne1, size_t nb1, size_t offset) {
    const int64_t ne[2] = {ne0, ne1};
    // All four strides are needed even for two dimensions. The last two belong to dimensions of
    // size 1 and simply continue the packed progression.
    const size_t nb[4] = {ovra_type_size(a->type), nb1, nb1 * (size_t)ne1, nb1 * (size_t)ne1};
    return view_impl(ctx, a, 2, ne, nb, offset);
}

ovra_tensor* ovra_view_3d(ovra_context* ctx, ovra_tensor* a, int64_t ne0, int64_t ne1, int64_t ne2, size_t nb1,
                          size_t nb2, size_t offset) {
    const int64_t ne[3] = {ne0, ne1, ne2};
    const size_t nb[4] = {ovra_type_size(a->type), nb1, nb2, nb2 * (size_t)ne2};
    return view_impl(ctx, a, 3, ne, nb, offset);
}

ovra_tensor* ovra_view_4d(ovra_context* ctx, ovra_tensor* a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                          size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    const size_t nb[4] = {ovra_type_size(a->type), nb1, nb2, nb3};
    return view_impl(ctx, a, 4, ne, nb, offset);
}

// Shares the source's data under fresh packed strides. That reads the right elements only if the
// source is contiguous and the element counts agree, so each public reshape asserts both first.
static ovra_tensor* reshape_impl(ovra_context* ctx, ovra_tensor* a, int n_dims, const int64_t* ne) {
    ovra_tensor* result = ovra_new_tensor_impl(ctx, a->type, n_dims, ne, nullptr, a, 0);
    ovra_format_name(result, "%s (reshaped)", a->name);
    result->op = OVRA_OP_RESHAPE;
    result->src[0] = a;
    return result;
}

ovra_tensor* ovra_reshape_1d(ovra_context* ctx, ovra_tensor* a, int64_t ne0) {
    OVRA_ASSERT(ovra_is_contiguous(a));
    OVRA_ASSERT(ovra_nelements(a) == ne0);
    return reshape_impl(ctx, a, 1, &ne0);
}

ovra_tensor* ovra_reshape_2d(ovra_context* ctx, ovra_tensor* a, int64_t ne0, int64_t ne1) {
    OVRA_ASSERT(ovra_is_contiguous(a));
    OVRA_ASSERT(ovra_nelements(a) == ne0*ne1);
    const int64_t ne[2] = {ne0, ne1};
    return reshape_impl(ctx, a, 2, ne);
}

ovra_tensor* ovra_reshape_3d(ovra_context* ctx, ovra_tensor* a, int64_t ne0, int64_t ne1, int64_t ne2) {
    OVRA_ASSERT(ovra_is_contiguous(a));
    OVRA_ASSERT(ovra_nelements(a) == ne0*ne1*ne2);
    const int64_t ne[3] = {ne0, ne1, ne2};
    return reshape_impl(ctx, a, 3, ne);
}

ovra_tensor* ovra_reshape_4d(ovra_context* ctx, ovra_tensor* a, int64_t ne0, int64_t ne1, int64_t ne2,
                             int64_t ne3) {
    OVRA_ASSERT(ovra_is_contiguous(a));
    OVRA_ASSERT(ovra_nelements(a) == ne0*ne1*ne2*ne3);
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return reshape_impl(ctx, a, 4, ne);
}

// Dimension i of the source moves to position axis i of the result, with its stride. No data
// moves. Shape {5, 4, 3, 1} with axes (1, 2, 0, 3) becomes {3, 5, 4, 1}.
ovra_tensor* ovra_permute(ovra_context* ctx, ovra_tensor* a, int axis0, int axis1, int axis2, int axis3) {
    OVRA_ASSERT(axis0 >= 0 && axis0 < OVRA_MAX_DIMS);
    OVRA_ASSERT(axis1 >= 0 && axis1 < OVRA_MAX_DIMS);
    OVRA_ASSERT(axis2 >= 0 && axis2 < OVRA_MAX_DIMS);
    OVRA_ASSERT(axis3 >= 0 && axis3 < OVRA_MAX_DIMS);
    // The axes must be a true permutation: a repeated one would write a position twice and leave
    // another holding the copied source value.
    OVRA_ASSERT(axis0 != axis1);
    OVRA_ASSERT(axis0 != axis2);
    OVRA_ASSERT(axis0 != axis3);
    OVRA_ASSERT(axis1 != axis2);
    OVRA_ASSERT(axis1 != axis3);
    OVRA_ASSERT(axis2 != axis3);

    ovra_tensor* result = ovra_view_tensor(ctx, a);
    ovra_format_name(result, "%s (permuted)", a->name);
    const int axes[4] = {axis0, axis1, axis2, axis3};
    for (int i = 0; i < OVRA_MAX_DIMS; ++i) {
        result->ne[axes[i]] = a->ne[i];
        result->nb[axes[i]] = a->nb[i];
    }
    result->op = OVRA_OP_PERMUTE;
    result->src[0] = a;
    ovra_set_op_params(result, axes, sizeof(axes));
    return result;
}

ovra_tensor* ovra_transpose(ovra_context* ctx, ovra_tensor* a) {
    // Starts as an identical view, so dimensions 2 and 3 are already right and only the first two
    // need swapping.
    ovra_tensor* result = ovra_view_tensor(ctx, a);
    ovra_format_name(result, "%s (transposed)", a->name);
    result->ne[0] = a->ne[1];
    result->ne[1] = a->ne[0];
    result->nb[0] = a->nb[1];
    result->nb[1] = a->nb[0];
    result->op = OVRA_OP_TRANSPOSE;
    result->src[0] = a;
    return result;
}

// Creates a tensor with packed strides and storage of its own instead of a view. Here the copy is
// just recorded as an operation; no data moves yet.
static ovra_tensor* cont_impl(ovra_context* ctx, ovra_tensor* a, const int64_t* ne) {
    ovra_tensor* result = ovra_new_tensor(ctx, a->type, 4, ne);
    ovra_format_name(result, "%s (cont)", a->name);
    result->op = OVRA_OP_CONT;
    result->src[0] = a;
    return result;
}

ovra_tensor* ovra_cont(ovra_context* ctx, ovra_tensor* a) { return cont_impl(ctx, a, a->ne); }

ovra_tensor* ovra_cont_4d(ovra_context* ctx, ovra_tensor* a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    // Unlike a reshape this does not need a contiguous source, only the same number of elements.
    OVRA_ASSERT(ovra_nelements(a) == (ne0*ne1*ne2*ne3));
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return cont_impl(ctx, a, ne);
}

ovra_tensor* ovra_cont_1d(ovra_context* ctx, ovra_tensor* a, int64_t ne0) { return ovra_cont_4d(ctx, a, ne0, 1, 1, 1); }

ovra_tensor* ovra_cont_2d(ovra_context* ctx, ovra_tensor* a, int64_t ne0, int64_t ne1) {
    return ovra_cont_4d(ctx, a, ne0, ne1, 1, 1);
}

ovra_tensor* ovra_cont_3d(ovra_context* ctx, ovra_tensor* a, int64_t ne0, int64_t ne1, int64_t ne2) {
    return ovra_cont_4d(ctx, a, ne0, ne1, ne2, 1);
}

// ---- hash sets ----

size_t ovra_hash_size(size_t min_sz) {
    // Entry k is the smallest prime above 2^k.
    static const size_t primes[] = {
        2,        3,        5,         11,        17,        37,        67,         131,
        257,      521,      1031,      2053,      4099,      8209,      16411,      32771,
        65537,    131101,   262147,    524309,    1048583,   2097169,   4194319,    8388617,
        16777259, 33554467, 67108879,  134217757, 268435459, 536870923, 1073741827, 2147483659};
    static const size_t n_primes = sizeof(primes) / sizeof(primes[0]);
    // Binary search for the first prime not below min_sz: 9 gives 11, and 4096 gives 4099.
    size_t l = 0, r = n_primes;
    while (l < r) {
        const size_t m = (l + r) / 2;
        if (primes[m] < min_sz) {
            l = m + 1;
        } else {
            r = m;
        }
    }
    // Past the end of the table the size is merely made odd and need not be prime.
    return l < n_primes ? primes[l] : (min_sz | 1);
}

ovra_hash_set ovra_hash_set_new(size_t size) {
    ovra_hash_set result;
    result.size = ovra_hash_size(size);
    // Null keys when memory is short; the caller reports it.
    result.keys = static_cast<ovra_tensor**>(malloc(sizeof(ovra_tensor*) * result.size));
    // Only the bitset starts out zeroed. A key means something only while its bit is set, so the
    // key array can stay uninitialised.
    result.used = static_cast<uint32_t*>(calloc(ovra_bitset_size(result.size), sizeof(uint32_t)));
    if (result.keys == nullptr || result.used == nullptr) {
        OVRA_LOG_ERROR("%s: failed to allocate %6.2f MB\n", "ovra_hash_set_new",
                       (sizeof(ovra_tensor*) * result.size + sizeof(uint32_t) * ovra_bitset_size(result.size)) /
                           (1024.0 * 1024.0));
        // One of the two may have succeeded, and free accepts null, so both are released and
        // cleared together. size keeps its value, so callers test the pointers.
        free(result.keys);
        free(result.used);
        result.keys = nullptr;
        result.used = nullptr;
    }
    return result;
}

// Frees the arrays but not the struct, whose pointers are stale afterwards. Not for a graph's
// visited set: its arrays lie inside the context pool.
void ovra_hash_set_free(ovra_hash_set* hash_set) {
    free(hash_set->used);
    free(hash_set->keys);
}

// Clearing the bits is enough to empty the set; the old keys stay behind and are ignored.
void ovra_hash_set_reset(ovra_hash_set* hash_set) {
    memset(hash_set->used, 0, sizeof(uint32_t) * ovra_bitset_size(hash_set->size));
}

// ---- graphs ----

static size_t align_up(size_t n, size_t a) { return (n + a - 1) / a * a; }

// Must mirror the layout in ovra_new_graph_custom step by step, padding included; an assertion
// there compares the two. A graph may hold size nodes plus size leafs, hence the table for twice
// that number.
size_t ovra_graph_nbytes(size_t size, bool grads) {
    const size_t hash_size = ovra_hash_size(size * 2);
    size_t nbytes = sizeof(ovra_cgraph);
    nbytes += size * sizeof(ovra_tensor*) * 2; // nodes and leafs
    nbytes += hash_size * sizeof(int32_t);     // use counts
    // The 4-byte counters can end off a pointer boundary. With size 4 and 8-byte pointers: 96 + 64
    // + 11 * 4 = 204, padded to 208 before the keys begin.
    nbytes = align_up(nbytes, sizeof(void*));
    nbytes += hash_size * sizeof(ovra_tensor*); // keys
    if (grads) nbytes += hash_size * sizeof(ovra_tensor*) * 2;
    nbytes += ovra_bitset_size(hash_size) * sizeof(uint32_t);
    return nbytes;
}
static_assert(sizeof(ovra_cgraph) == 96, "graph record size");

size_t ovra_graph_overhead_custom(size_t size, bool grads) {
    // Adds the header and the rounding that ovra_new_object applies, so the result is the full
    // cost of a graph in the pool.
    return OVRA_OBJECT_SIZE + align_up(ovra_graph_nbytes(size, grads), OVRA_MEM_ALIGN);
}

// Puts the record and all its arrays into one pool object, so a graph needs no free of its own and
// lives as long as the context's memory. The arrays are cut off in sequence by moving p.
ovra_cgraph* ovra_new_graph_custom(ovra_context* ctx, size_t size, bool grads) {
    const size_t obj_size = ovra_graph_nbytes(size, grads);
    ovra_object* obj_new = ovra_new_object(ctx, OVRA_OBJECT_TYPE_GRAPH, obj_size);
    OVRA_ASSERT(obj_new);
    char* base = static_cast<char*>(ctx->mem_buffer) + obj_new->offs;
    ovra_cgraph* cgraph = reinterpret_cast<ovra_cgraph*>(base);

    const size_t hash_size = ovra_hash_size(size * 2);
    char* p = base + sizeof(ovra_cgraph);
    ovra_tensor** nodes = reinterpret_cast<ovra_tensor**>(p);
    p += size * sizeof(ovra_tensor*);
    ovra_tensor** leafs = reinterpret_cast<ovra_tensor**>(p);
    p += size * sizeof(ovra_tensor*);
    int32_t* use_counts = reinterpret_cast<int32_t*>(p);
    p += hash_size * sizeof(int32_t);
    p = base + align_up((size_t)(p - base), sizeof(void*));
    ovra_tensor** keys = reinterpret_cast<ovra_tensor**>(p);
    p += hash_size * sizeof(ovra_tensor*);
    ovra_tensor** grads_ptr = nullptr;
    ovra_tensor** grad_accs_ptr = nullptr;
    if (grads) {
        // Both gradient arrays are indexed by hash slot, like the use counts, and so have
        // hash_size entries rather than size.
        grads_ptr = reinterpret_cast<ovra_tensor**>(p);
        p += hash_size * sizeof(ovra_tensor*);
        grad_accs_ptr = reinterpret_cast<ovra_tensor**>(p);
        p += hash_size * sizeof(ovra_tensor*);
    }
    uint32_t* hash_used = reinterpret_cast<uint32_t*>(p);
    p += ovra_bitset_size(hash_size) * sizeof(uint32_t);
    OVRA_ASSERT((size_t)(p - base) == obj_size);

    cgraph->size = (int)size;
    cgraph->n_nodes = 0;
    cgraph->n_leafs = 0;
    cgraph->nodes = nodes;
    cgraph->grads = grads_ptr;
    cgraph->grad_accs = grad_accs_ptr;
    cgraph->leafs = leafs;
    cgraph->use_counts = use_counts;
    cgraph->visited_hash_set = {hash_size, hash_used, keys};
    cgraph->order = 0;
    cgraph->uid = 0;

    // Only the bitset is cleared. Keys and use counts keep whatever the pool held, and
    // ovra_visit_parents sets both when it claims a slot.
    ovra_hash_set_reset(&cgraph->visited_hash_set);
    if (grads) {
        memset(cgraph->grads, 0, hash_size * sizeof(ovra_tensor*));
        memset(cgraph->grad_accs, 0, hash_size * sizeof(ovra_tensor*));
    }
    return cgraph;
}

// Returns a window on nodes i0 up to but excluding i1. It borrows g's arrays, so it must not
// outlive g, and the caller keeps the bounds within g's nodes.
ovra_cgraph ovra_graph_view(ovra_cgraph* g, int i0, int i1) {
    ovra_cgraph view;
    // A capacity of zero makes the view read-only for building: ovra_visit_parents asserts n_nodes
    // < size before it appends.
    view.size = 0;
    view.n_nodes = i1 - i0;
    view.n_leafs = 0;
    view.nodes = g->nodes + i0;
    view.grads = nullptr;
    view.grad_accs = nullptr;
    view.leafs = nullptr;
    view.use_counts = g->use_counts;
    view.visited_hash_set = g->visited_hash_set;
    view.order = g->order;
    view.uid = 0;
    return view;
}

int ovra_graph_n_nodes(const ovra_cgraph* g) { return g->n_nodes; }

// Negative indices count from the end, so -1 is the last node.
ovra_tensor* ovra_graph_node(ovra_cgraph* cgraph, int i) {
    if (i < 0) {
        OVRA_ASSERT(cgraph->n_nodes + i >= 0);
        return cgraph->nodes[cgraph->n_nodes + i];
    }
    OVRA_ASSERT(i < cgraph->n_nodes);
    return cgraph->nodes[i];
}

// Depth-first walk that appends a tensor only after all its sources, so running the nodes in array
// order always finds the inputs ready. Returns the tensor's hash slot, which the caller uses to
// count the use. Recursion goes as deep as the longest chain of sources not yet visited.
size_t ovra_visit_parents(ovra_cgraph* cgraph, ovra_tensor* node, bool compute) {
    if (node->op != OVRA_OP_NONE && compute) node->flags |= OVRA_TENSOR_FLAG_COMPUTE;

    const size_t node_hash_pos = ovra_hash_find(&cgraph->visited_hash_set, node);
    OVRA_ASSERT(node_hash_pos != OVRA_HASHSET_FULL);

    if (ovra_bitset_get(cgraph->visited_hash_set.used, node_hash_pos)) {
        // Already in the graph: make sure marking reaches ancestors first added unmarked.
        if (compute) {
            for (int i = 0; i < OVRA_MAX_SRC; ++i) {
                ovra_tensor* src = node->src[i];
                // Sources already marked are not entered again, which keeps repeated walks short.
                // Use counts are left alone here because these edges were counted on the first
                // visit.
                if (src && !(src->flags & OVRA_TENSOR_FLAG_COMPUTE)) ovra_visit_parents(cgraph, src, true);
            }
        }
        return node_hash_pos;
    }

    // The slot is claimed before the sources are walked, since the recursive calls insert keys too
    // and could otherwise take it.
    ovra_bitset_set(cgraph->visited_hash_set.used, node_hash_pos);
    cgraph->visited_hash_set.keys[node_hash_pos] = node;
    cgraph->use_counts[node_hash_pos] = 0;

    for (int i = 0; i < OVRA_MAX_SRC; ++i) {
        // Order 1 walks the sources from last to first. This changes which branch is listed
        // earlier, but sources still come before their users.
        const int k = cgraph->order == 1 ? OVRA_MAX_SRC - 1 - i : i;
        ovra_tensor* src = node->src[k];
        if (src) {
            const size_t src_hash_pos = ovra_visit_parents(cgraph, src, compute);
            // Counts edges, not distinct users: a tensor that appears twice among one node's
            // sources counts twice.
            cgraph->use_counts[src_hash_pos]++;
        }
    }

    // Leafs are tensors without an operation. Parameters have none either, but go into the node
    // list.
    if (node->op == OVRA_OP_NONE && !(node->flags & OVRA_TENSOR_FLAG_PARAM)) {
        OVRA_ASSERT(cgraph->n_leafs < cgraph->size);
        // Only unnamed tensors get a generated name, numbered by their position in the list.
        if (node->name[0] == '\0') ovra_format_name(node, "leaf_%d", cgraph->n_leafs);
        cgraph->leafs[cgraph->n_leafs++] = node;
    } else {
        OVRA_ASSERT(cgraph->n_nodes < cgraph->size);
        if (node->name[0] == '\0') ovra_format_name(node, "node_%d", cgraph->n_nodes);
        cgraph->nodes[cgraph->n_nodes++] = node;
    }
    return node_hash_pos;
}

static void build_forward_impl(ovra_cgraph* cgraph, ovra_tensor* tensor, bool compute) {
    const int n0 = cgraph->n_nodes;
    ovra_visit_parents(cgraph, tensor, compute);
    const int n_new = cgraph->n_nodes - n0;
    if (n_new > 0) {
        // Since sources are appended first, the requested tensor must be the last new node.
        // Nothing is added when it was already present or is a leaf, so the check is skipped then.
        OVRA_ASSERT(cgraph->nodes[cgraph->n_nodes - 1] == tensor);
    }
}

void ovra_build_forward_expand(ovra_cgraph* cgraph, ovra_tensor* tensor) { build_forward_impl(cgraph, tensor, true); }

void ovra_build_forward_expand_no_compute(ovra_cgraph* cgraph, ovra_tensor* tensor) {
    build_forward_impl(cgraph, tensor, false);
}

// Every candidate enters the graph, so its structure is the same whichever idx is chosen; only the
// chosen one and its ancestors are marked for computing. Ancestors shared with other candidates
// are marked as well, even if added unmarked earlier.
ovra_tensor* ovra_build_forward_select(ovra_cgraph* cgraph, ovra_tensor** tensors, int n_tensors, int idx) {
    OVRA_ASSERT(idx >= 0 && idx < n_tensors);
    for (int i = 0; i < n_tensors; ++i) build_forward_impl(cgraph, tensors[i], i == idx);
    return tensors[idx];
}

// Starts at 1 because 0 is the uid that new graphs and views carry. Being atomic, it hands
// concurrent callers different values.
static std::atomic<uint32_t> g_graph_uid{1};

uint64_t ovra_graph_next_uid(void) { return (uint64_t)g_graph_uid.fetch_add(1); }

// ---- constructors of the audio worker ----

ovra_tensor* ovra_sin(ovra_context* ctx, ovra_tensor* a) {
    ovra_tensor* result = ovra_new_tensor(ctx, a->type, OVRA_MAX_DIMS, a->ne);
    result->op = OVRA_OP_SIN;
    result->src[0] = a;
    return result;
}

ovra_tensor* ovra_conv_2d_direct(ovra_context* ctx, ovra_tensor* a, ovra_tensor* b, int s0, int s1, int p0, int p1,
                                 int d0, int d1) {
    // a is the kernel and b the input; both keep their channels in dimension 2. The output takes
    // its channel count from a's dimension 3 and its batch from b's.
    OVRA_ASSERT(a->ne[2] == b->ne[2]);
    // A zero stride would divide by zero below.
    OVRA_ASSERT(s0 > 0 && s1 > 0);

    // An input of 10 with kernel 3, stride 2, padding 1 and dilation 1 gives (10 + 2 - 2 - 1) / 2
    // + 1 = 5. The casts make the products 64-bit before they are multiplied.
    const int64_t ne[4] = {
        (b->ne[0] + 2 * (int64_t)p0 - (int64_t)d0 * (a->ne[0] - 1) - 1) / s0 + 1,
        (b->ne[1] + 2 * (int64_t)p1 - (int64_t)d1 * (a->ne[1] - 1) - 1) / s1 + 1,
        a->ne[3],
        b->ne[3],
    };
    // A kernel wider than the padded input leaves no output position.
    OVRA_ASSERT(ne[0] > 0 && ne[1] > 0);

    ovra_tensor* result = ovra_new_tensor(ctx, b->type, 4, ne);
    // The order of these values is the contract with whatever reads the parameters: strides,
    // paddings, then dilations.
    const int32_t params[] = {s0, s1, p0, p1, d0, d1};
    ovra_set_op_params(result, params, sizeof(params));
    result->op = OVRA_OP_CONV_2D;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

static ovra_tensor* ovra_interpolate_impl(ovra_context* ctx, ovra_tensor* a, int64_t ne0, int64_t ne1, int64_t ne2,
                                          int64_t ne3, int32_t mode) {
    // The low byte selects the mode and higher bits carry flags, so the mask has to come before
    // the range check.
    OVRA_ASSERT((mode & 0xFF) < OVRA_SCALE_MODE_COUNT);
    // The antialias flag is accepted only together with bilinear mode.
    OVRA_ASSERT(!(mode & OVRA_SCALE_FLAG_ANTIALIAS) || (mode & 0xFF) == OVRA_SCALE_MODE_BILINEAR);
    OVRA_ASSERT(a->type == OVRA_TYPE_F32);

    ovra_tensor* result = ovra_new_tensor_4d(ctx, OVRA_TYPE_F32, ne0, ne1, ne2, ne3);
    ovra_set_op_params_i32(result, 0, mode);
    result->op = OVRA_OP_UPSCALE;
    result->src[0] = a;
    return result;
}

ovra_tensor* ovra_interpolate(ovra_context* ctx, ovra_tensor* a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                              int32_t mode) {
    return ovra_interpolate_impl(ctx, a, ne0, ne1, ne2, ne3, mode);
}

ovra_tensor* ovra_gated_delta_net(ovra_context* ctx, ovra_tensor* q, ovra_tensor* k, ovra_tensor* v, ovra_tensor* g,
                                  ovra_tensor* beta, ovra_tensor* state, int64_t K) {
    // K is narrowed to int in the call below, so the range check must come first or a large value
    // would be changed.
    OVRA_ASSERT(K >= 1 && K <= INT32_MAX);
    return ovra_gated_delta_net_impl(ctx, q, k, v, g, beta, state, nullptr, nullptr, nullptr, nullptr, (int)K, false);
}
