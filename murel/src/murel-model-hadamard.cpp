// Weights stored with their input dimension rotated by a normalised
// Walsh-Hadamard matrix: the metadata check while the hyper-parameters load,
// and the rotation and sign tensors bound to the weights once data is loaded.

// std::regex trips GCC's maybe-uninitialized analysis in sanitizer builds.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "murel-model.h"
#include "murel-model-impl.h"

#include "murel-impl.h"
#include "ovra-alloc.h"

#include <cmath>
#include <cstring>
#include <regex>
#include <set>
#include <stdexcept>

namespace {

// Turns the fold metadata of a model file into tensors the graph can apply. The metadata step
// fills the shared `hadamard` record with weight names mapped to block sizes, plus optional sign
// vectors keyed by width. The tensor step reads that record, uploads the rotation and sign tensors
// and binds them to weights by tensor pointer. It must run after the metadata step and once the
// weights have buffers. Inconsistent input ends the load with an exception instead of a model that
// computes wrong results.
[[noreturn]] void refuse(const std::string& what) { throw std::runtime_error(what); }

// The whole name has to match, so blk.3.attn_q.weight passes while blk.3.attn_q.bias does not.
// token_embd.weight is not in the pattern either; it reaches the folded map only through the
// tied-output branch.
bool is_folded_weight_name(const std::string& name) {
    static const std::regex re(
        R"((output\.weight)|(blk\.[0-9]+\.(attn_q|attn_k|attn_v|attn_qkv|attn_gate|attn_output|ffn_gate|ffn_up|)"
        R"(ffn_down|ffn_gate_exps|ffn_up_exps|ffn_down_exps|ffn_gate_up_exps|ffn_gate_shexp|ffn_up_shexp|)"
        R"(ffn_down_shexp|ssm_out)\.weight))");
    return std::regex_match(name, re);
}

// Allow-list, consulted only when the version key is present. Adding an architecture here asserts
// that its graph transforms the activations ahead of every folded weight.
bool is_hadamard_arch(murel_arch_id arch) {
    switch (arch) {
        case LLM_ARCH_MUREL:
        case LLM_ARCH_QWEN3:
        case LLM_ARCH_QWEN3MOE:
        case LLM_ARCH_QWEN3NEXT:
        case LLM_ARCH_QWEN35:
        case LLM_ARCH_QWEN35MOE:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Entry (i, j) is negative when i and j share an odd number of set bits: i=3, j=1 share one bit,
// giving -v. For n=4, v is 0.5. The 1/sqrt(n) factor gives rows of unit length, so for a power of
// two the matrix is symmetric and its own inverse; the metadata check guarantees that n.
std::vector<float> murel_hadamard_matrix(uint32_t n) {
    // Widened before multiplying, because n=65536 would already wrap a 32-bit product to 0.
    std::vector<float> h(size_t(n) * n);
    const float v = 1.0f / std::sqrt(float(n));
    for (uint32_t i = 0; i < n; i++) {
        for (uint32_t j = 0; j < n; j++) h[size_t(i) * n + j] = (__builtin_popcount(i & j) & 1) ? -v : v;
    }
    return h;
}

void murel_model_base::load_hadamard_metadata(murel_model_loader& ml) {
    murel_hadamard_fold& hf = hadamard;
    // Read outside the version branch so that a file with the tied flag but no version is still
    // caught by the checks at the end.
    ml.get_key_bool(LLM_KV_PRISM_HADAMARD_TIED_OUTPUT, hf.tied_output, false);
    uint32_t version = 0;
    const bool has_version = ml.get_key_u32(LLM_KV_PRISM_HADAMARD_VERSION, version, false);
    uint32_t block = 0;
    if (has_version) {
        if (version != 1 && version != 2) refuse(murel_format("unsupported prism.hadamard.version: %u", version));
        if (params.split_mode == MUREL_SPLIT_MODE_TENSOR) {
            refuse("MUREL_SPLIT_MODE_TENSOR is not supported for models with Hadamard-folded weights "
                   "(prism.hadamard), use -sm layer");
        }
        // Only two pairings pass: version 1 with the flag off and version 2 with it on.
        if (hf.tied_output != (version == 2)) {
            refuse("prism.hadamard version 2 requires tied_output=true; version 1 forbids it");
        }
        if (hf.tied_output && ml.get_weight("output.weight")) {
            refuse("prism.hadamard.tied_output requires output.weight to be absent");
        }
        std::string transform, axis, sign_mode;
        std::vector<std::string> names;
        ml.get_key_u32(LLM_KV_PRISM_HADAMARD_BLOCK_SIZE, block);
        ml.get_key_str(LLM_KV_PRISM_HADAMARD_TRANSFORM, transform);
        ml.get_key_str(LLM_KV_PRISM_HADAMARD_AXIS, axis);
        ml.get_key_str(LLM_KV_PRISM_HADAMARD_SIGN_MODE, sign_mode);
        ml.get_arr_str(LLM_KV_PRISM_HADAMARD_WEIGHT_NAMES, names);
        // A power of two has a single set bit: 64 & 63 is 0 and passes, 96 & 95 is 64 and is
        // refused. Zero needs its own test because it would pass the mask.
        if (block == 0 || (block & (block - 1)) != 0) refuse(murel_format("invalid prism.hadamard.block_size: %u", block));
        if (transform != "normalized-sylvester-walsh-hadamard") {
            refuse("unsupported prism.hadamard.transform: " + transform);
        }
        if (axis != "input-last-dimension") refuse("unsupported prism.hadamard.axis: " + axis);
        if (sign_mode != "identity" && sign_mode != "explicit") {
            refuse("unsupported prism.hadamard.sign_mode: " + sign_mode);
        }
        if (names.empty()) refuse("prism.hadamard.weight_names is empty");

        // All sign vectors lie end to end in one array, cut up by the widths: widths 128 and 256
        // need 384 values. In identity mode `signs` stays empty, which is how the tensor step
        // knows to bind none.
        if (sign_mode == "explicit") {
            std::vector<int32_t> widths, values;
            ml.get_arr_i32(LLM_KV_PRISM_HADAMARD_SIGN_WIDTHS, widths);
            ml.get_arr_i32(LLM_KV_PRISM_HADAMARD_SIGN_VALUES, values);
            if (widths.empty()) refuse("prism.hadamard.sign_mode is explicit but sign_widths is empty");
            size_t offset = 0;
            for (int32_t w : widths) {
                // The test for w <= 0 comes first because the casts after it would turn a negative
                // width into a huge one. The subtraction cannot wrap: this same check keeps offset
                // within values.size().
                if (w <= 0 || uint32_t(w) % block != 0 || size_t(w) > values.size() - offset) {
                    refuse(murel_format("invalid prism.hadamard sign width: %d", w));
                }
                // The tensor step looks vectors up by width alone, so two of one width could not
                // be told apart.
                if (hf.signs.count(uint32_t(w))) refuse(murel_format("duplicate prism.hadamard sign width: %d", w));
                std::vector<int32_t> sv(values.begin() + ptrdiff_t(offset), values.begin() + ptrdiff_t(offset + size_t(w)));
                for (int32_t v : sv) {
                    if (v != 1 && v != -1) refuse("prism.hadamard sign values must be +/-1");
                }
                hf.signs.emplace(uint32_t(w), std::move(sv));
                offset += size_t(w);
            }
            // Catches values left over after the last width, such as 128 values for a single width
            // of 64.
            if (offset != values.size()) refuse("prism.hadamard.sign_values length mismatch");
        }
        ml.get_key_bool(LLM_KV_PRISM_HADAMARD_GDN_V_GROUPED, hf.gdn_v_grouped, false);
        if (!is_hadamard_arch(arch)) {
            refuse(murel_format("prism.hadamard: arch '%s' is not verified to apply the activation transform to all "
                                "folded weights",
                                llm_arch_name(arch)));
        }
        for (const std::string& n : names) {
            if (!is_folded_weight_name(n)) {
                refuse(murel_format("prism.hadamard: weight '%s' is not on a verified Hadamard-aware matmul path",
                                    n.c_str()));
            }
            // All names share the one block size of the file; a failed insertion means the name
            // was listed twice.
            if (!hf.folded.emplace(n, block).second) refuse("duplicate prism.hadamard weight: " + n);
        }
        std::vector<std::string> inverse;
        ml.get_arr_str(LLM_KV_PRISM_HADAMARD_INVERSE_WEIGHT_NAMES, inverse, false);
        // With a single permitted name, the list can hold at most one entry; a repeat fails the
        // insertion below.
        for (const std::string& n : inverse) {
            if (n != "token_embd.weight") {
                refuse(murel_format("prism.hadamard: weight '%s' is not a verified inverse-after-lookup table",
                                    n.c_str()));
            }
            if (hf.folded.count(n) || !hf.inverse.emplace(n, block).second) {
                refuse("duplicate prism.hadamard inverse weight: " + n);
            }
        }
    }
    if (hf.tied_output) {
        if (!has_version || version != 2) refuse("prism.hadamard.tied_output requires version 2");
        auto it = hf.inverse.find("token_embd.weight");
        if (it == hf.inverse.end()) refuse("prism.hadamard.tied_output requires a latent token embedding");
        // A tied embedding ends up in both maps: inverse for the token lookup, folded for its use
        // as the output matrix. It is added after the inverse list is processed, since the
        // duplicate check there refuses names already folded.
        hf.folded.emplace("token_embd.weight", it->second);
    } else if (hf.inverse.count("token_embd.weight") && !ml.get_weight("output.weight")) {
        refuse("a tied Hadamard output requires version 2 and tied_output=true");
    }
}

// Returns at once for models without folded weights. Otherwise each weight gets a binding, and
// weights with equal needs share the uploaded tensors.
void murel_model_base::load_tensors_hadamard() {
    murel_hadamard_fold& hf = hadamard;
    if (hf.folded.empty() && hf.inverse.empty()) return;

    // Keyed by size and buffer type, so a hundred weights of block 64 in one buffer type share one
    // 64x64 rotation. Sign vectors are keyed by the full width instead of the block.
    std::map<std::pair<uint32_t, ovra_backend_buffer_type_t>, ovra_tensor*> rotations;
    std::map<std::pair<uint32_t, ovra_backend_buffer_type_t>, ovra_tensor*> sign_tensors;
    ovra_backend_buffer_type_t last_folded_buft = nullptr;

    // one small context and buffer for a tensor of the given values
    auto upload = [this](const char* ctx_err, const char* buf_err, ovra_backend_buffer_type_t buft,
                         const std::string& name, std::vector<int64_t> ne, const std::vector<float>& data) {
        // The context has room for one tensor's bookkeeping only; the data goes into the backend
        // buffer allocated below.
        ovra_init_params ip = {ovra_tensor_overhead(), nullptr, true};
        ovra_context* ctx = ovra_init(ip);
        if (!ctx) refuse(ctx_err);
        ovra_tensor* t = ovra_new_tensor(ctx, OVRA_TYPE_F32, int(ne.size()), ne.data());
        ovra_set_name(t, name.c_str());
        ovra_backend_buffer_t buf = ovra_backend_alloc_ctx_tensors_from_buft(ctx, buft);
        if (!buf) {
            // The context is not yet recorded in the model at this point, so it has to be freed
            // before the throw.
            ovra_free(ctx);
            refuse(murel_format(buf_err, ovra_backend_buft_name(buft)));
        }
        ovra_backend_buffer_set_usage(buf, OVRA_BACKEND_BUFFER_USAGE_WEIGHTS);
        ovra_backend_tensor_set(t, data.data(), 0, data.size() * sizeof(float));
        // From here the model's private record holds the context and buffer, and the returned
        // tensor pointer stays usable as long as they do.
        pimpl->ctxs_bufs.emplace_back(ctx, std::vector<ovra_backend_buffer_t>{buf});
        return t;
    };

    // Folded weights go first because the inverse pass reuses the buffer type they leave behind.
    for (int pass = 0; pass < 2; pass++) {
        const auto& weights = pass == 0 ? hf.folded : hf.inverse;
        auto& bindings = pass == 0 ? hf.folded_bindings : hf.inverse_bindings;
        for (const auto& wn : weights) {
            const std::string& name = wn.first;
            const uint32_t n = wn.second;
            const ovra_tensor* w = nullptr;
            if (hf.tied_output && name == "token_embd.weight") {
                // Both maps hold the same name here, so the tensor is picked by role, not by
                // lookup. The name comparison confirms that the output really is the embedding.
                w = pass == 0 ? output : tok_embd;
                if (!w || strcmp(w->name, "token_embd.weight") != 0) {
                    refuse("prism.hadamard.tied_output is not bound to the token embedding");
                }
            } else {
                w = get_tensor(name.c_str());
            }
            if (!w) refuse("prism.hadamard weight not found: " + name);
            // ne[0] is the input dimension: with block 64, 2560 gives 40 blocks, while 2570 leaves
            // 10 over and is refused.
            if (w->ne[0] % int64_t(n) != 0) {
                refuse(murel_format("prism.hadamard block size %u does not divide input dimension %lld for %s", n,
                                    (long long)w->ne[0], name.c_str()));
            }
            if (!w->buffer) refuse("prism.hadamard weight has no buffer: " + name);

            ovra_backend_buffer_type_t buft = ovra_backend_buffer_get_type(w->buffer);
            ovra_backend_dev_t dev = ovra_backend_buft_get_device(buft);
            // CPU weights use the device's default buffer type whatever type they were loaded
            // into, so they share cache entries.
            if (dev && ovra_backend_dev_type(dev) == OVRA_BACKEND_DEVICE_TYPE_CPU) buft = ovra_backend_dev_buffer_type(dev);
            if (pass == 0) {
                last_folded_buft = buft;
            } else if (last_folded_buft) {
                // The inverse rotation goes where the last folded weight was placed, not where the
                // embedding itself lives.
                buft = last_folded_buft;
            }

            murel_hadamard_binding b;
            // The first use of a key inserts a null pointer, which triggers the upload; later
            // weights find the tensor.
            auto& rot = rotations[{n, buft}];
            if (!rot) {
                rot = upload("failed to create Hadamard rotation context", "unable to allocate %s Hadamard rotation buffer",
                             buft, murel_format("prism.hadamard.%u", n), {int64_t(n), int64_t(n)},
                             murel_hadamard_matrix(n));
            }
            b.rotation = rot;
            if (!hf.signs.empty()) {
                const uint32_t width = uint32_t(w->ne[0]);
                auto sv = hf.signs.find(width);
                // Once any signs exist, each bound weight needs a vector of exactly its input
                // width, inverse weights included.
                if (sv == hf.signs.end()) {
                    refuse(murel_format("prism.hadamard has no sign vector for width %u (%s)", width, name.c_str()));
                }
                auto& st = sign_tensors[{width, buft}];
                if (!st) {
                    std::vector<float> f(sv->second.begin(), sv->second.end());
                    st = upload("failed to create Hadamard sign context", "unable to allocate %s Hadamard sign buffer",
                                buft, murel_format("prism.hadamard.signs.%u", width), {int64_t(width)}, f);
                }
                b.signs = st;
            }
            if (hf.gdn_v_grouped && name.find(".ssm_out.") != std::string::npos) {
                const uint32_t g = hparams.ssm_n_group;
                const uint32_t r = hparams.ssm_dt_rank;
                // The zero tests precede the modulo operations that would divide by zero. With 4
                // groups, dt_rank 32 and an input of 4096, head_dim is 128 and heads_per_group 8,
                // and 128 * 8 * 4 gives 4096 again.
                if (g == 0 || r == 0 || r % g != 0 || w->ne[0] % int64_t(r) != 0) {
                    refuse("prism.hadamard: bad GDN head geometry for " + name);
                }
                b.head_dim = uint32_t(w->ne[0] / r);
                b.n_group = g;
                b.heads_per_group = r / g;
            }
            bindings.emplace(w, b);
        }
    }
    // A tied embedding has a binding in each map and is therefore counted twice in the first
    // number.
    MUREL_LOG_INFO("%s: loaded %zu Hadamard-folded weight(s) (%zu inverse-lookup) using %zu rotation(s) and %zu sign "
                   "vector(s)\n",
                   "load_tensors_hadamard", hf.folded_bindings.size() + hf.inverse_bindings.size(),
                   hf.inverse_bindings.size(), rotations.size(), sign_tensors.size());
}
