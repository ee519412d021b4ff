// Accessors of the hyper-parameter record. A layer index out of range is a
// caller bug, not bad input: it ends the process.
#include "murel-hparams.h"

#include "ovra.h"

#include <algorithm>

namespace {

// The callers pass their own name in what, so the abort message says which accessor got the bad
// index. Valid indices run from 0 to n_layer_all - 1, trailing prediction layers included. The
// arrays hold 512 entries whatever the model's size, so without this test index 40 of a 32-layer
// model would quietly read an entry belonging to no layer.
void check_il(const char* what, uint32_t il, uint32_t n_layer_all) {
    if (il >= n_layer_all) {
        OVRA_ABORT("%s: il (%u) out of bounds (n_layer_all: %u)\n", what, il, n_layer_all);
    }
}

// The per-layer accessors without a named message.
void require_layer(uint32_t il, uint32_t n_layer_all) {
    if (il >= n_layer_all) OVRA_ABORT("fatal error");
}

}  // namespace

// The main layers, which come first: 62 layers with 1 trailing prediction layer give 61. The
// subtraction is unsigned, so n_layer_nextn must not exceed n_layer_all.
uint32_t murel_hparams::n_layer() const {
    return n_layer_all - n_layer_nextn;
}

uint32_t murel_hparams::n_head(uint32_t il) const {
    require_layer(il, n_layer_all);
    return n_head_arr[il];
}

uint32_t murel_hparams::n_head_kv(uint32_t il) const {
    require_layer(il, n_layer_all);
    return n_head_kv_arr[il];
}

uint32_t murel_hparams::n_ff(uint32_t il) const {
    require_layer(il, n_layer_all);
    return n_ff_arr[il];
}

uint32_t murel_hparams::n_ff_exp(uint32_t il) const {
    require_layer(il, n_layer_all);
    return n_ff_exp_arr[il];
}

uint32_t murel_hparams::n_expert_used(uint32_t il) const {
    require_layer(il, n_layer_all);
    return n_expert_used_arr[il];
}

// Query heads sharing one KV head, by integer division: 32 heads over 8 KV heads give 4. A layer
// without KV heads yields 0 instead of dividing by zero.
uint32_t murel_hparams::n_gqa(uint32_t il) const {
    const uint32_t n_head = this->n_head(il);
    const uint32_t n_head_kv = this->n_head_kv(il);
    return n_head_kv == 0 ? 0 : n_head / n_head_kv;
}

uint32_t murel_hparams::n_expert_used_max() const {
    uint32_t res = 0;
    for (uint32_t il = 0; il < n_layer_all; ++il) res = std::max(res, n_expert_used_arr[il]);
    return res;
}

// The layer's window flag picks the size. A zero window size is not replaced by the general one,
// so both must be filled where a model mixes the two kinds.
uint32_t murel_hparams::n_embd_head_k(uint32_t il) const {
    require_layer(il, n_layer_all);
    return swa_layers[il] ? n_embd_head_k_swa : n_embd_head_k_impl;
}

uint32_t murel_hparams::n_embd_head_v(uint32_t il) const {
    require_layer(il, n_layer_all);
    return swa_layers[il] ? n_embd_head_v_swa : n_embd_head_v_impl;
}

uint32_t murel_hparams::n_rot(uint32_t il) const {
    require_layer(il, n_layer_all);
    return swa_layers[il] ? n_rot_swa : n_rot_impl;
}

uint32_t murel_hparams::n_embd_k_gqa(uint32_t il) const {
    return n_embd_head_k(il) * n_head_kv(il);
}

uint32_t murel_hparams::n_embd_v_gqa(uint32_t il) const {
    return n_embd_head_v(il) * n_head_kv(il);
}

// Seeded from layer 0, whose bound check ends the process for a record without layers.
uint32_t murel_hparams::n_embd_v_gqa_max() const {
    uint32_t res = n_embd_v_gqa(0);
    for (uint32_t il = 1; il < n_layer_all; ++il) res = std::max(res, n_embd_v_gqa(il));
    return res;
}

bool murel_hparams::is_n_embd_v_gqa_variable() const {
    const uint32_t first = n_embd_v_gqa(0);
    for (uint32_t il = 1; il < n_layer_all; ++il) {
        if (n_embd_v_gqa(il) != first) return true;
    }
    return false;
}

// Both sizes must be set; with only one, the two accessors below fall back to layer 0's ordinary
// head sizes.
bool murel_hparams::is_mla() const {
    return n_embd_head_k_mla_impl != 0 && n_embd_head_v_mla_impl != 0;
}

uint32_t murel_hparams::n_embd_head_k_mla() const {
    return is_mla() ? n_embd_head_k_mla_impl : n_embd_head_k(0);
}

uint32_t murel_hparams::n_embd_head_v_mla() const {
    return is_mla() ? n_embd_head_v_mla_impl : n_embd_head_v(0);
}

// An explicit width wins. Otherwise each deepstack layer adds one more n_embd to the row: 2048
// with 3 such layers gives 8192.
uint32_t murel_hparams::n_embd_inp() const {
    return n_embd_inp_explicit != 0 ? n_embd_inp_explicit : n_embd * (n_deepstack_layers + 1);
}

uint32_t murel_hparams::n_embd_inp_ext() const {
    return n_embd_inp_override != 0 ? n_embd_inp_override : n_embd_inp();
}

uint32_t murel_hparams::n_embd_out() const {
    return n_embd_out_impl != 0 ? n_embd_out_impl : n_embd;
}

bool murel_hparams::is_swa(uint32_t il) const {
    check_il("is_swa", il, n_layer_all);
    return swa_layers[il] != 0;
}

bool murel_hparams::is_recr(uint32_t il) const {
    check_il("is_recr", il, n_layer_all);
    return recurrent_layer_arr[il] != 0;
}

bool murel_hparams::is_swa_any() const {
    for (uint32_t il = 0; il < n_layer_all; ++il) {
        if (swa_layers[il]) return true;
    }
    return false;
}

bool murel_hparams::is_ple(uint32_t il) const {
    check_il("is_ple", il, n_layer_all);
    return ple_layers.test(il);
}

// Bounded by the main layers, unlike its neighbours: asking about a trailing prediction layer ends
// the process.
bool murel_hparams::is_indexer_full(uint32_t il) const {
    if (il >= n_layer()) {
        OVRA_ABORT("%s: il (%u) out of bounds (n_layer: %u)\n", "is_indexer_full", il, n_layer());
    }
    return indexer_types[il] != 0;
}

int32_t murel_hparams::kv_source(uint32_t il) const {
    check_il("kv_source", il, n_layer_all);
    return kv_source_arr[il];
}

bool murel_hparams::has_own_kv(uint32_t il) const {
    return kv_source(il) == static_cast<int32_t>(il);
}

// The single excluded layer overrides the pattern; a negative no_rope_layer excludes none.
bool murel_hparams::has_rope(uint32_t il) const {
    check_il("has_rope", il, n_layer_all);
    if (no_rope_layer >= 0 && static_cast<uint32_t>(no_rope_layer) == il) return false;
    return rope_pattern[il] != 0;
}

uint32_t murel_hparams::n_pos_per_embd() const {
    return rope_type == 8 || rope_type == 40 ? 4 : 1;
}

// The first non-zero family size decides, so the order of the tests matters. A convolution over d
// inputs keeps the d - 1 before the current one, hence the recurring minus one.
uint32_t murel_hparams::n_embd_r() const {
    if (wkv_head_size != 0) return token_shift_count * n_embd;
    if (n_embd_shortconv != 0) return n_embd_shortconv * (n_shortconv_l_cache - 1);
    if (n_shortconv_l_cache != 0) return n_embd * (n_shortconv_l_cache - 1);
    if (n_embd_conv2 != 0) return 2 * (ssm_d_conv - 1) * n_embd_conv2;
    if (n_embd_head_kda != 0) {
        // An unset kernel counts as 9, the same as 3 * (4 - 1) for a kernel of 4.
        return n_embd_head_kda * n_head(0) * (ssm_d_conv == 0 ? 9 : 3 * (ssm_d_conv - 1));
    }
    // Must precede the last formula, where an unsigned 0 - 1 would wrap.
    if (ssm_d_conv == 0) return 0;
    // For example, inner size 3072, 8 groups, state 128 and kernel 4 give (3072 + 2048) * 3 =
    // 15360.
    return (ssm_d_inner + 2 * ssm_n_group * ssm_d_state) * (ssm_d_conv - 1);
}

// Tests the families it shares with n_embd_r in the same order, so both sizes describe the same
// one. A record with none of these sizes set ends at the last product, which is then 0.
uint32_t murel_hparams::n_embd_s() const {
    if (wkv_head_size != 0) return wkv_head_size * n_embd;
    if (n_embd_conv2 != 0) return n_embd_v_gqa(0) / 2;
    if (n_embd_head_kda != 0) return n_embd_head_kda * n_embd_head_kda * n_head(0);
    if (n_embd_head_rec != 0) return n_embd_head_rec * n_embd_head_rec * n_head(0);
    return ssm_d_state * ssm_d_inner;
}

// With a period of 4, layers 0 to 2 get the window and layer 3 is dense; with dense_first, layer 0
// is dense and 1 to 3 get the window. A period of 1 makes every main layer dense either way.
void murel_hparams::set_swa_pattern(uint32_t n_pattern, bool dense_first) {
    const uint32_t n_main = n_layer();
    for (uint32_t il = 0; il < n_main; ++il) {
        // Tested first, because a remainder by zero is undefined.
        if (n_pattern == 0) {
            swa_layers[il] = 1;
        } else if (dense_first) {
            swa_layers[il] = il % n_pattern != 0;
        } else {
            swa_layers[il] = il % n_pattern < n_pattern - 1;
        }
    }
    // Trailing prediction layers are dense whatever the period, and flags from an earlier call are
    // cleared.
    for (uint32_t il = n_main; il < n_layer_all; ++il) swa_layers[il] = 0;
}

bool murel_hparams::use_mrope() const {
    return rope_sections[0] > 0 && rope_sections[1] > 0;
}

// The early return also keeps the kernel's minus one from wrapping. Multiplier 4, n-gram size 3,
// kernel 4 and n_embd 1024 give 4 * 3 * 3 * 1024 = 36864.
uint32_t murel_hparams::n_embd_conv_extra() const {
    if (ple_ngram_heads == 0 || ple_conv_kernel == 0) return 0;
    return dsv4_hc_mult * ple_ngram_size * (ple_conv_kernel - 1) * n_embd;
}
