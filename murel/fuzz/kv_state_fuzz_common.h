// The caches the KV state fuzz target restores into, and the byte streams it uses.
#pragma once

#include "murel-kv-cache.h"
#include "murel-model.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace kvfuzz {

// A model with hyperparameters and no weights: the loading overrides are empty, and the fields set
// in the constructor are what a cache is built from.
struct stand_in : murel_model {
    stand_in() : murel_model(murel_model_default_params()) {
        hparams.n_layer_all = 2;
        hparams.n_embd = 8;
        for (uint32_t i = 0; i < 2; i++) {
            hparams.n_head_arr[i] = 2;
            hparams.n_head_kv_arr[i] = 1;
            hparams.kv_source_arr[i] = int32_t(i);
        }
        // Two heads of 4 values match the embedding width of 8 set above, so these numbers have to
        // change together.
        hparams.n_embd_head_k_impl = 4;
        hparams.n_embd_head_v_impl = 4;
        arch = LLM_ARCH_MUREL;
    }
    void load_stats(murel_model_loader&) override {}
    void load_hparams(murel_model_loader&) override {}
    bool load_tensors(murel_model_loader&) override { return true; }
    void load_arch_hparams(murel_model_loader&) override {}
    void load_arch_tensors(murel_model_loader&) override {}
};

// Variant 0: one stream, V rows; 1: one stream, transposed V; 2: two streams.
inline std::unique_ptr<murel_kv_cache> make_cache(const murel_model& m, int variant) {
    // Seed writer and fuzz target both build caches here, so a saved state meets the layout it
    // came from. The seed's first byte carries the choice: variant 2 with sequence 1 is stored as
    // 2 + 3 * 2 = 8, and the target recovers 8 % 3 = 2 and 8 / 3 % 3 - 1 = 1.
    return std::make_unique<murel_kv_cache>(m, false, m.hparams, OVRA_TYPE_F16, OVRA_TYPE_F16, variant == 1, false,
                                            variant != 2, 16, 2, 0, MUREL_SWA_TYPE_NONE, nullptr, nullptr, nullptr,
                                            nullptr, "", false);
}

class writer : public murel_state_writer {
public:
    std::vector<uint8_t> bytes;
    void write(const void* src, size_t n) override {
        const uint8_t* p = static_cast<const uint8_t*>(src);
        bytes.insert(bytes.end(), p, p + n);
    }
    void write_tensor(const ovra_tensor* t, size_t offset, size_t n) override {
        const size_t at = bytes.size();
        // Growing comes before taking data(), since a resize may move the buffer.
        bytes.resize(at + n);
        ovra_backend_tensor_get(t, bytes.data() + at, offset, n);
    }
};

// Borrows the input without copying it, so the buffer must outlive the reader.
class reader : public murel_state_reader {
public:
    reader(const uint8_t* d, size_t n) : data(d), size(n) {}
    void read_to(void* dst, size_t n) override {
        // pos never exceeds size, so the subtraction cannot wrap, whereas pos + n could for a huge
        // n. A refused read leaves pos where it was.
        if (n > size - pos) throw std::runtime_error("state ends early");
        std::memcpy(dst, data + pos, n);
        pos += n;
    }
    void read_to_tensor(ovra_tensor* t, size_t offset, size_t n) override {
        if (n > size - pos) throw std::runtime_error("state ends early");
        ovra_backend_tensor_set(t, data + pos, offset, n);
        pos += n;
    }

private:
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
};

}  // namespace kvfuzz
