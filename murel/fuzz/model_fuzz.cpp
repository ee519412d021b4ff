// Fuzz target: arbitrary bytes as a model file through the generic model
// load steps of a small architecture registered for the "murel" id: creation,
// shared hyper-parameters with their checks and the Hadamard metadata, tensor
// creation and placement, data loading and rotations, the information print
// and the accessors. Refusals must be exceptions with a message; anything else
// (a crash, a sanitizer report, a leak) is a finding.
#include "murel-model.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace {

void log_nothing(ovra_log_level, const char*, void*) {}

// Token embedding, output norm and head (tied when absent), and per layer
// norms, attention through the fused-or-separate helper, and a feed-forward
// block of dense or expert weights.
struct fuzz_arch : murel_model_base {
    explicit fuzz_arch(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override {
        ml.get_key_u32(LLM_KV_VOCAB_SIZE, hparams.n_vocab, false);
        load_swa_pattern(ml, 0, false);
    }
    void load_arch_tensors(murel_model_loader&) override {
        const int64_t n_embd = hparams.n_embd;
        const int64_t n_vocab = hparams.n_vocab;
        auto tn = [this](murel_tensor_id id, const char* suffix, int bid = -1) {
            return murel_tensor_name_format(arch, id, suffix, bid);
        };
        tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab}, 0);
        output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, TENSOR_FLAG_OPTIONAL);
        output = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), {n_embd, n_vocab}, TENSOR_FLAG_OPTIONAL);
        if (!output) output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab}, TENSOR_FLAG_DUPLICATE);
        for (uint32_t i = 0; i < hparams.n_layer_all; i++) {
            const int il = int(i);
            murel_layer& l = layers[i];
            const int64_t n_embd_q = int64_t(hparams.n_embd_head_k(i)) * hparams.n_head(i);
            l.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, TENSOR_FLAG_OPTIONAL);
            create_tensor_qkv(l, il, n_embd, n_embd_q, hparams.n_embd_k_gqa(i), hparams.n_embd_v_gqa(i),
                              TENSOR_FLAG_OPTIONAL);
            l.wo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd_q, n_embd}, TENSOR_FLAG_OPTIONAL);
            if (hparams.n_expert > 0) {
                create_tensor_gate_up_exps(l, il, n_embd, hparams.n_ff(i), hparams.n_expert, TENSOR_FLAG_OPTIONAL);
                l.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il),
                                                {hparams.n_ff(i), n_embd, hparams.n_expert}, TENSOR_FLAG_OPTIONAL);
            } else {
                l.ffn_up = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), {n_embd, hparams.n_ff(i)},
                                         TENSOR_FLAG_OPTIONAL);
                l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), {hparams.n_ff(i), n_embd},
                                           TENSOR_FLAG_OPTIONAL);
            }
        }
    }
};

murel_model* new_fuzz_arch(const murel_model_params& p) { return new fuzz_arch(p); }

template <typename F> void attempt(F&& fn) {
    try {
        fn();
    } catch (const std::runtime_error&) {
    } catch (const std::out_of_range&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    murel_log_set(log_nothing, nullptr);
    murel_model_register_arch(LLM_ARCH_MUREL, new_fuzz_arch);
    murel_model_register_arch(LLM_ARCH_QWEN3, new_fuzz_arch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = memfd_create("model_fuzz", MFD_CLOEXEC);
    if (fd < 0) abort();
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) abort();
        done += static_cast<size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    for (int32_t mode : {MUREL_LOAD_MODE_NONE, MUREL_LOAD_MODE_MMAP}) {
        attempt([&] {
            murel_model_params params = murel_model_default_params();
            params.load_mode = mode;
            murel_model_loader ml(path, {}, mode, false, false, false, nullptr, nullptr);
            std::unique_ptr<murel_model> model(murel_model_create(ml, params));
            model->load_hparams(ml);
            model->load_stats(ml);
            model->print_info();
            char buf[64];
            murel_model_desc(model.get(), buf, sizeof(buf));
            murel_model_chat_template(model.get(), nullptr);
            // weights of a few megabytes at most: bigger files only exercise the steps above
            if (ml.n_bytes > (64u << 20)) return;
            model->load_tensors(ml);
            model->memory_breakdown();
        });
    }
    close(fd);
    return 0;
}
