// Fuzz target: arbitrary bytes as a model file through the model loader's
// metadata and tensor-index path: construction (splits, index, file-type
// guess, metadata dump), every typed getter on every key, the shape checks
// of every indexed weight and the summary. Refusals must be exceptions with a
// message; anything else (a crash, a sanitizer report, a leak) is a finding.
// The input lives in an anonymous memory file; nothing is written to disk.
#include "murel-model-loader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

static void log_nothing(ovra_log_level, const char*, void*) {}

// The fuzzer engine calls this once before the first input, so the loader's log output is muted
// for the whole run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    murel_log_set(log_nothing, nullptr);
    return 0;
}

// Runs one step and swallows the two accepted kinds of refusal. std::out_of_range needs its own
// handler because it derives from std::logic_error; another exception, such as std::bad_alloc,
// passes through and ends the run as a finding.
template <typename F> static void attempt(F&& fn) {
    try {
        fn();
    } catch (const std::runtime_error&) {
    } catch (const std::out_of_range&) {
    }
}

// Calls the getters on each key whatever type it holds, so mismatched types are exercised too.
// Each call has its own attempt, so one refusal does not skip the rest; the values read are
// dropped.
static void read_every_key(murel_model_loader& ml) {
    const int64_t n_kv = okto_get_n_kv(ml.meta.get());
    for (int64_t i = 0; i < n_kv; ++i) {
        const std::string key = okto_get_key(ml.meta.get(), i);
        uint16_t u16;
        int32_t i32;
        uint32_t u32;
        float f32;
        bool b;
        std::string s;
        attempt([&] { ml.get_key_u16_by_name(key, u16, false); });
        attempt([&] { ml.get_key_i32_by_name(key, i32, false); });
        attempt([&] { ml.get_key_u32_by_name(key, u32, false); });
        attempt([&] { ml.get_key_f32_by_name(key, f32, false); });
        attempt([&] { ml.get_key_bool_by_name(key, b, false); });
        attempt([&] { ml.get_key_str_by_name(key, s, false); });
        std::vector<int32_t> vi;
        std::vector<uint32_t> vu;
        std::vector<std::string> vs;
        std::array<int32_t, 4> a4;
        std::array<uint32_t, 512> a512;
        std::array<float, 3> f3;
        std::array<float, 512> f512;
        std::array<uint64_t, 8> u8a;
        std::array<uint64_t, 64> u64a;
        attempt([&] { ml.get_arr_by_name(key, vi, false); });
        attempt([&] { ml.get_arr_u32_by_name(key, vu, false); });
        attempt([&] { ml.get_arr_str_by_name(key, vs, false); });
        attempt([&] { ml.get_arr_i32_4_by_name(key, a4, false); });
        attempt([&] { ml.get_arr_u32_512_by_name(key, a512, false); });
        attempt([&] { ml.get_arr_f32_3_by_name(key, f3, false); });
        attempt([&] { ml.get_arr_f32_512_by_name(key, f512, false); });
        attempt([&] { ml.get_arr_u64_8_by_name(key, u8a, false); });
        attempt([&] { ml.get_arr_u64_64_by_name(key, u64a, false); });
        // The counts straddle the array capacities: 4 just fills a4, 30 overruns it but fits the
        // 512-element arrays, and 513 is too many for all three.
        for (uint32_t n : {0u, 1u, 4u, 30u, 512u, 513u}) {
            attempt([&] { ml.get_key_or_arr_i32_4_by_name(key, a4, n, false); });
            attempt([&] { ml.get_key_or_arr_u32_by_name(key, a512, n, false); });
            attempt([&] { ml.get_key_or_arr_f32_by_name(key, f512, n, false); });
        }
    }
    // These getters take a key constant instead of a name, so they run once, even when the file
    // has no keys.
    std::vector<uint64_t> v64;
    uint32_t n = 0;
    attempt([&] { ml.get_arr_u64(LLM_KV_PLE_HEAD_OFFSETS, v64, false); });
    attempt([&] { ml.get_arr_n(LLM_KV_TOKENIZER_TOKENS, n, false); });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = memfd_create("loader_fuzz", MFD_CLOEXEC);
    if (fd < 0) abort();
    size_t done = 0;
    // write may store fewer bytes than asked, so the loop resumes at done. A result of zero or
    // less aborts, rather than looping forever or testing a truncated file.
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) abort();
        done += static_cast<size_t>(n);
    }
    // Opening this path gives the loader its own file position, starting at 0, although the writes
    // left fd at the end. The path works only while fd is open, hence the close after both modes.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    for (int32_t mode : {MUREL_LOAD_MODE_NONE, MUREL_LOAD_MODE_DIO}) {
        // A refusal, even from the constructor, ends this mode only; unwinding destroys the loader
        // and the next mode still runs on the same bytes.
        attempt([&] {
            murel_model_loader ml(path, {}, mode, false, false, false, nullptr, nullptr);
            read_every_key(ml);
            for (const auto& entry : ml.weight_index) {
                const ovra_tensor* t = entry.second.tensor;
                // A weight that got into the index must end within its file: offset 96 plus 32
                // bytes passes in a file of 128 bytes and aborts in one of 127.
                if (entry.second.data_offset + ovra_nbytes(t) > ml.files.at(entry.second.file_index)->size()) abort();
                std::vector<int64_t> ne(t->ne, t->ne + 4);
                // Asking for a weight with its own four dimensions must return the very tensor
                // that is indexed.
                if (ml.check_tensor_dims(entry.first, ne, true) != t) abort();
                // A flat shape, {12} for a 4 by 3 weight, and then an arbitrary one may be
                // refused. The inner attempts keep such a refusal from ending the loop over the
                // weights.
                attempt([&] { ml.check_tensor_dims(entry.first, {ovra_nelements(t)}, true, true); });
                attempt([&] { ml.check_tensor_dims(entry.first, {1, 2, 3}, true); });
            }
            ml.print_info();
            // A small weight is read back through the file object, buffered or direct.
            for (const auto& entry : ml.weight_index) {
                const size_t nbytes = ovra_nbytes(entry.second.tensor);
                // Larger weights are skipped, which bounds the buffer for each read at 4096 bytes.
                if (nbytes > 4096) continue;
                std::vector<uint8_t> buf(nbytes);
                murel_file& f = *ml.files.at(entry.second.file_index);
                f.seek(entry.second.data_offset, SEEK_SET);
                f.read_raw(buf.data(), nbytes);
            }
        });
    }
    close(fd);
    return 0;
}
