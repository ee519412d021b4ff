// Expert products over many tokens: the expert sets, the row map that sorts
// the (token, slot) pairs by expert, and the tiled expert encoder.
#include "ovra-vulkan-impl.h"
#include "ovra-vulkan-push-constants.h"
#include "ovra-vulkan-shaders.h"
#include "vk-mul-mat.h"

#include <algorithm>
#include <string>

// Builds the pipelines for expert products and encodes the tiled form of such a product.
// Registration first clears the tile sizes that do not fit shared memory, then creates the sets
// for the device's path, scalar or cooperative-matrix, and last the expert counting pipeline. The
// encoder picks a set and the type B is read in, brings the operands into that form through the
// context's scratch buffers, then records two dispatches with a barrier between them: the counting
// pass writes the row map, the product reads it. The support check repeats the encoder's choice
// and bounds its buffers in advance.
static const ovra_vk_shader_module& id_module(const std::string& name) {
    const ovra_vk_shader_module* m = ovra_vk_find_shader_module(name.c_str());
    if (m == nullptr) OVRA_ABORT("ovra_vulkan: no embedded shader module %s", name.c_str());
    return *m;
}

// The subgroup size the expert tiles are laid out for (Intel runs them at its smallest).
static uint32_t mm_subgroup(const vk_device_struct& d) {
    return d.vendor_id == 0x8086 && d.subgroup_size_control ? d.subgroup_min_size : d.subgroup_size;
}

// Returns three tile configurations ordered small, medium, large, a base that the vendor step
// receives before the list is handed out. The shared-memory pass indexes the list by position, so
// the order has to stay.
std::vector<vk_matmul_tile_config> ovra_vk_expert_tiles(const vk_device_struct& d, bool quantised) {
    const uint32_t mm = mm_subgroup(d);
    const uint32_t mm8 = std::max(mm, 8u), mm16 = std::max(mm, 16u), mm32 = std::max(mm, 32u);
    // The medium and large tiles cap the subgroup-derived sizes at 64, while the small tile uses
    // the uncapped values.
    const uint32_t mm8c = std::min(mm8, 64u), mm16c = std::min(mm16, 64u);
    // Cooperative-matrix devices compute in matrices of their mode's size.
    const bool cm = d.coopmat_support;
    const uint32_t tm_s = cm ? d.coopmat_m : 2, tn_s = cm ? d.coopmat_n : 2, tk = cm ? d.coopmat_k : 1;
    const uint32_t tm = cm ? d.coopmat_m : 4, tn_m = cm ? d.coopmat_n : 2, tn_l = cm ? d.coopmat_n : 4;
    std::vector<vk_matmul_tile_config> list;
    if (quantised) {
        // This follows the subgroup size between 8 and 32 and then stays at 32: a size of 16 gives
        // 16 * 32 / 32 = 16, a size of 64 gives 64 * 32 / 64 = 32.
        const uint32_t id_small_wm = mm8 * 32 / mm32;
        list = {
            {{mm32, 32, 32, 32, id_small_wm, 32, 2, tm_s, tn_s, tk, mm8}, {32, 32, 1}, 32, 0},
            {{128, 64, 64, 32, mm8c, 32, 2, tm, tn_m, tk, mm8c}, {64, 64, 1}, 64, 0},
            {{128, 128, 128, 32, 2 * mm8c, 64, 2, tm, tn_l, tk, mm8c}, {128, 128, 1}, 128, 0},
        };
    } else {
        list = {
            {{mm16, 32, 32, 16, 32, 32, 2, tm_s, tn_s, tk, mm16}, {32, 32, 1}, 32, 0},
            {{128, 64, 64, 16, mm16c, 32, 2, tm, tn_m, tk, mm16c}, {64, 64, 1}, 64, 0},
            {{128, 128, 128, 16, 2 * mm16c, 64, 2, tm, tn_l, tk, mm16c}, {128, 128, 1}, 128, 0},
        };
    }
    ovra_vk_vendor_tiles(d, list, quantised ? vk_tile_list::expert_quantised : vk_tile_list::expert);
    return list;
}

// Clears the expert tile flags of sizes whose shared memory does not fit, per weight type. The
// flags are only ever lowered here, so a size disabled earlier stays disabled. The quantised tiles
// stand in for the float types as well. Registration calls this before it creates the scalar or
// cooperative-matrix-1 expert sets.
void ovra_vk_matmul_id_shmem_pass(vk_device_struct& d) {
    const std::vector<vk_matmul_tile_config> q = ovra_vk_expert_tiles(d, true);
    for (int t = 0; t < OVRA_TYPE_COUNT; t++) {
        bool(&f)[6][OVRA_TYPE_COUNT] = d.mul_mat_tiles[0];  // [3] large, [4] medium, [5] small
        // The tests run from small to large, and a size that fails takes the larger ones down with
        // it: if the medium tile does not fit, the large one is cleared without being tested.
        if (!ovra_vk_matmul_shmem_support(d, q[0], true, (ovra_type)t)) {
            f[3][t] = f[4][t] = f[5][t] = false;
        } else if (!ovra_vk_matmul_shmem_support(d, q[1], true, (ovra_type)t)) {
            f[3][t] = f[4][t] = false;
        } else if (!ovra_vk_matmul_shmem_support(d, q[2], true, (ovra_type)t)) {
            f[3][t] = false;
        }
    }
}

// Key of an expert set. The f16acc flag is part of the key, so one type pair can hold two sets,
// one with 16-bit accumulators and one without.
static vk_matmul_pipeline_key id_key(ovra_type a, ovra_type b, bool f16acc) {
    vk_matmul_pipeline_key k;
    k.a_type = a, k.b_type = b, k.f16acc = f16acc, k.mul_mat_id = true;
    return k;
}

// The scalar expert sets of the device's sub-path; the subgroup branch differs
// from the plain one in names, the float tile list and the subgroup requirement.
static void register_scalar_expert_sets(vk_device_struct& d, vk_shader_load_pass& pass) {
    // Where the subgroup size can be controlled, the largest size on offer decides, since a size
    // of 16 can then be requested; otherwise the device's fixed size has to be at least 16
    // already.
    const bool sg16 = d.subgroup_size_control ? d.subgroup_max_size > 15 : d.subgroup_size > 15;
    const bool sub = d.subgroup_ballot && d.subgroup_require_full_support && sg16;
    // Zero on the plain path means that no particular subgroup size is asked for. On the subgroup
    // path s16 is raised to at least 16, matching the lower bound that the float tiles are built
    // with.
    const uint32_t s = sub ? mm_subgroup(d) : 0, s16 = sub ? std::max(mm_subgroup(d), 16u) : 0;
    const std::string pre = sub ? "matmul_id_subgroup_" : "matmul_id_";
    const std::vector<vk_matmul_tile_config> floats = sub ? ovra_vk_expert_tiles(d, false)
                                                          : ovra_vk_scalar_tiles(d, false);
    const std::vector<vk_matmul_tile_config> quantised = ovra_vk_expert_tiles(d, true);
    const ovra_type F32 = OVRA_TYPE_F32, F16 = OVRA_TYPE_F16, BF16 = OVRA_TYPE_BF16;
    // Shared tail of the registrations below: it puts the path's prefix before the pipeline name
    // and resolves the module, and a module name that is not embedded aborts in id_module.
    auto set = [&](const vk_matmul_pipeline_key& k, const std::vector<vk_matmul_tile_config>& tiles,
                   const std::string& name, const std::string& module, bool typed, uint32_t size, bool integer = false) {
        ovra_vk_create_matmul_set(d, pass, k, tiles, (pre + name).c_str(), id_module(module).name, typed, size,
                                  integer);
    };
    // The 16-bit sub-path's module pairs: the mixed-float-dot form where the device has the product.
    const std::string sfx = d.fp16 ? (d.mixed_float_dot ? "_dot2" : "") : "_fp32";
    // Pipeline names and module names are built separately. With 16-bit floats, the mixed dot
    // product and the subgroup path, the F16 by F16 accumulator set is named
    // matmul_id_subgroup_f16_f16acc and loads mm_id_f16_f16_f16acc_dot2. The BF16 modules do not
    // take the dot2 suffix.
    if (d.fp16) {
        set(id_key(F32, F32, false), floats, "f32_f32", "mm_id_f32_f32" + sfx, false, s16);
        set(id_key(F16, F16, true), floats, "f16_f16acc", "mm_id_f16_f16_f16acc" + sfx, false, s16);
        set(id_key(F16, F16, false), floats, "f16", "mm_id_f16_f16" + sfx, false, s16);
        set(id_key(F16, F32, true), floats, "f16_f32_f16acc", "mm_id_f16_f32_f16acc" + sfx, false, s16);
        set(id_key(F16, F32, false), floats, "f16_f32", "mm_id_f16_f32" + sfx, false, s16);
        set(id_key(BF16, BF16, false), floats, "bf16", "mm_id_bf16_bf16", false, s16);
    } else {
        set(id_key(F32, F32, false), floats, "f32_f32", "mm_id_f32_f32_fp32", false, s16);
        set(id_key(F16, F16, false), floats, "f16", "mm_id_f16_f16_fp32", false, s16);
        set(id_key(F16, F32, false), floats, "f16_f32", "mm_id_f16_f32_fp32", false, s16);
        set(id_key(BF16, BF16, false), floats, "bf16", "mm_id_bf16_bf16_fp32", false, s16);
    }
    // These types share one pipeline name and pass typed as true, whereas the next loop puts the
    // type's token into the name itself. Without 16-bit floats sfx is _fp32 and the accumulator
    // variant is left out.
    for (const vk_mm_type_token& t : ovra_vk_mm_set_types(false)) {
        const std::string m = std::string("mm_id_") + t.token + "_f32";
        if (d.fp16) set(id_key(t.type, F32, true), quantised, "quant_f32_f16acc", m + "_f16acc" + sfx, true, s);
        set(id_key(t.type, F32, false), quantised, "quant_f32", m + sfx, true, s);
    }
    for (const vk_mm_type_token& t : ovra_vk_mm_set_types(true)) {
        const std::string m = std::string("mm_id_") + t.token + "_f32";
        const std::string n = std::string(t.token) + "_f32";
        if (d.fp16) set(id_key(t.type, F32, true), quantised, n + "_f16acc", m + "_f16acc" + sfx, false, s);
        set(id_key(t.type, F32, false), quantised, n, m + sfx, false, s);
    }
    // Integer-dot expert sets (q8_1 activations), only in the 16-bit sub-path; the K types take S16.
    if (d.fp16 && d.integer_dot_product) {
        for (const vk_mm_type_token& t : ovra_vk_int_dot_set_types()) {
            // IQ3_S is grouped with the K types here, so on the subgroup path its set also gets a
            // subgroup size of at least 16.
            const bool k_type = t.type == OVRA_TYPE_Q2_K || t.type == OVRA_TYPE_Q3_K || t.type == OVRA_TYPE_Q4_K ||
                                t.type == OVRA_TYPE_Q5_K || t.type == OVRA_TYPE_Q6_K || t.type == OVRA_TYPE_IQ3_S;
            set(id_key(t.type, OVRA_TYPE_Q8_1, false), ovra_vk_integer_tiles(d, t.type, true),
                std::string(t.token) + "_q8_1", std::string("mmq_id_") + t.token + "_q8_1", false, k_type ? s16 : s,
                true);
        }
    }
}

// Cooperative-matrix devices without brain-float matrices take both BF16 keys
// from the 32-bit scalar shaders, with the scalar float tiles.
static void register_bf16_fallback(vk_device_struct& d, vk_shader_load_pass& pass) {
    // One tile list serves both keys: the plain product's key leaves mul_mat_id at its default,
    // the expert key comes from id_key.
    const std::vector<vk_matmul_tile_config> tiles = ovra_vk_fallback_tiles(d);
    vk_matmul_pipeline_key plain;
    plain.a_type = OVRA_TYPE_BF16, plain.b_type = OVRA_TYPE_BF16;
    ovra_vk_create_matmul_set(d, pass, plain, tiles, "matmul_bf16", id_module("mm_bf16_bf16_fp32").name, false);
    ovra_vk_create_matmul_set(d, pass, id_key(OVRA_TYPE_BF16, OVRA_TYPE_BF16, false), tiles, "matmul_id_bf16",
                              id_module("mm_id_bf16_bf16_fp32").name, false);
}

// Registers what expert products need on this device: the expert sets, the kernels for caches read
// in place, and the counting pipeline. Devices with neither kind of cooperative matrix take the
// scalar sets; those with the first kind take their own float and integer sets. With cooperative
// matrices 2 this function adds no expert set besides the BF16 fallback.
void ovra_vk_register_mul_mat_id_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    if (!d.coopmat2 && !d.coopmat_support) {
        ovra_vk_matmul_id_shmem_pass(d);
        register_scalar_expert_sets(d, pass);
    } else {
        if (!d.coopmat2) {
            // The shared-memory limits are applied before the sets are created, in the same order
            // as on the scalar path.
            ovra_vk_matmul_id_shmem_pass(d);
            ovra_vk_register_coopmat1_expert_sets(d, pass);
            ovra_vk_register_coopmat_int_sets(d, pass, true);
        }
        // Without brain-float matrices the BF16 keys come from the scalar shaders, so that no
        // BF16 product is left without a set.
        if (!d.coopmat_bf16_support) register_bf16_fallback(d, pass);
    }
    ovra_vk_register_mul_mat_nc_pipelines(d, pass);
    // The subgroup prefix sum needs whole subgroups of any size.
    const bool sub = d.subgroup_arithmetic && d.subgroup_vote && d.subgroup_require_full_support;
    // The three bindings are the ids, the row map and the result, in the order the encoder's first
    // dispatch lists them.
    ovra_vk_request_pipeline(d, pass, d.pipeline_count_experts, "count_experts",
                             id_module(sub ? "count_experts_subgroup" : "count_experts"), 3,
                             sizeof(vk_count_experts_push_constants), {1, 1, 1}, {}, 1, true, sub);
}

// ---- the tiled encoder ----

uint32_t ovra_vk_expert_tile_bound(uint64_t total, uint32_t bn, uint32_t n_as) {
    // Upper bound on the tiles when total pairs are split among experts and each expert's last
    // tile may be partly filled. For 100 pairs, bn = 32 and 8 experts it is 3 + 8 - 0 = 11. When
    // total is a multiple of bn, one partial tile fewer is possible: 64 pairs on 4 experts give 2
    // + 4 - 1 = 5.
    const uint64_t e = total / bn + std::min<uint64_t>(total, n_as) - (total % bn == 0 ? 1 : 0);
    // A tile holds at least one pair, so total is a bound too. With total 0 the subtraction above
    // wraps around, and this minimum still yields 0.
    return (uint32_t)std::min<uint64_t>(total, e);
}

// Tells whether the matrix-vector path can take the node: at most 8 tokens, and a weight that is
// F32, F16 or quantised. BF16 weights are refused, as is a node without ids. The fused encoder
// asserts this same condition, so the fusion check and the encoder agree.
bool ovra_vk_mul_mat_id_vec_ok(const ovra_tensor* node) {
    const ovra_tensor* w = node->src[0];
    const ovra_tensor* ids = node->src[2];
    return ids != nullptr && ids->ne[1] <= 8 &&
           (w->type == OVRA_TYPE_F32 || w->type == OVRA_TYPE_F16 || ovra_is_quantized(w->type));
}

bool ovra_vk_mul_mat_id_vec_ok_at(const ovra_cgraph* cgraph, int node_idx) {
    return ovra_vk_mul_mat_id_vec_ok(cgraph->nodes[node_idx]);
}

namespace {
// The type B enters the expert shader in, and the set and A conversion that go with it.
struct id_choice {
    // Stays null when neither the weight's own type nor its expanded form has a set; the support
    // check then refuses the node and the encoder asserts.
    const vk_matmul_pipeline_set* set = nullptr;
    ovra_type b_type = OVRA_TYPE_F32;
    // True only together with a set that was found for the expanded type, so the weight must be
    // converted before that set can read it.
    bool dequant_a = false;
};

// Settles the type of B first, because the set is looked up by both types. The weight's own type
// is tried, then its 16-bit float form with the weight expanded. Both the encoder and the support
// check go through here, so a change of the rules reaches both; the support check leaves
// quantize_b false.
id_choice choose(const vk_device_struct& d, ovra_type a, const ovra_tensor* b, int32_t prec, bool quantize_b = false) {
    id_choice c;
    const ovra_type f16_type = a == OVRA_TYPE_BF16 ? OVRA_TYPE_BF16 : OVRA_TYPE_F16;
    // Intel's cooperative matrices take the f32 activations of block-type experts converted once to f16.
    const bool prefer_f16 = d.coopmat_support && !d.coopmat2 && d.vendor_id == 0x8086 && ovra_is_quantized(a) &&
                            b->type == OVRA_TYPE_F32;
    // Strided activations are copied anyway: they enter as f16, half the bytes of the copy and the tiles.
    c.b_type = ovra_vk_choose_matmul_b_type(d, a, b, f16_type, prec, true, quantize_b, prefer_f16);
    c.set = ovra_vk_find_mul_mat_pipeline(d, a, c.b_type, prec, true, false);
    if (c.set == nullptr) {
        // A BF16 weight looks up the same key again here; other types move on to F16.
        c.set = ovra_vk_find_mul_mat_pipeline(d, f16_type, c.b_type, prec, true, false);
        c.dequant_a = c.set != nullptr;
    }
    return c;
}
}  // namespace

// Encodes the product in a fixed order: choose the set and pipeline, size the row map, grow its
// buffer, convert or bind the operands, then dispatch the counting pass and the product. The
// pipeline must be known before the map, since its tile width bn sets the map's size. Support has
// to be checked beforehand, because a missing set only trips an assertion here.
void ovra_vk_mul_mat_id_mat(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                            const ovra_tensor* src1, const ovra_tensor* ids, ovra_tensor* dst) {
    vk_device_struct& dev = *ctx->device;
    OVRA_ASSERT(ids->type == OVRA_TYPE_I32);
    // Packed f32 activations enter the integer-dot sets quantised to q8_1.
    const bool quantize_b = dev.integer_dot_product && src1->type == OVRA_TYPE_F32 &&
                            !ovra_vk_mm_needs_copy(ctx, src1) && src1->ne[0] * src1->ne[1] % 4 == 0 &&
                            ovra_vk_src1_hint_allows_q8_1(dst);
    const id_choice ch = choose(dev, src0->type, src1, (int32_t)ovra_get_prec(dst), quantize_b);
    OVRA_ASSERT(ch.set != nullptr);  // mmp_map != nullptr
    const bool q8 = ch.b_type == OVRA_TYPE_Q8_1;
    // An expanded weight is already written packed, so the copy for odd strides is not needed on
    // top of it.
    const bool copy_a = !ch.dequant_a && ovra_vk_mm_needs_copy(ctx, src0);
    const uint32_t m = (uint32_t)src0->ne[1], k = (uint32_t)src0->ne[0], n_as = (uint32_t)src0->ne[2];
    const uint32_t ne10 = (uint32_t)src1->ne[0], ne11 = (uint32_t)src1->ne[1];
    // Cooperative matrices 2 read B in whole 64-value slices of K: rows padded with zeros.
    const uint32_t kpad = dev.coopmat2 && !q8 ? (ne10 + 63) / 64 * 64 : ne10;
    // Rows of 100 values become (100 + 63) / 64 * 64 = 128, while rows of 4096 keep their length
    // and need no padding copy.
    const bool padded = kpad != ne10;
    // The decoding loads read B in 4-vectors: rows of another length or alignment are copied.
    const ovra_type f16_type = src0->type == OVRA_TYPE_BF16 ? OVRA_TYPE_BF16 : OVRA_TYPE_F16;
    const bool decode_ok = dev.coopmat2_decode_vector && (src0->type != OVRA_TYPE_BF16 || dev.coopmat2_bf16) &&
                           (src1->type == OVRA_TYPE_F32 || src1->type == f16_type);
    // For 16-bit values the buffer offset has to be a multiple of 8 bytes, which is four values.
    // If B is copied for its strides anyway, its present offset no longer matters.
    const bool b_aligned = ne10 % 4 == 0 && (src1->type != f16_type || ovra_vk_mm_needs_copy(ctx, src1) ||
                                             get_misalign_bytes(ctx, src1) % (4 * ovra_type_size(f16_type)) == 0);
    const bool force_b = decode_ok && !b_aligned;
    // One reason is enough for a copy: quantising, padding, decode alignment, a change of type, or
    // strides the shader cannot walk. The strides in the push constants depend on this flag, so it
    // must cover each case in which b below is a scratch buffer.
    const bool copy_b = q8 || padded || force_b || ch.b_type != src1->type || ovra_vk_mm_needs_copy(ctx, src1);
    // Quantised weights cannot be repacked by the copy; the support check accepts them only when
    // contiguous.
    OVRA_ASSERT(!copy_a || !ovra_is_quantized(src0->type));

    const uint32_t nei0 = (uint32_t)ids->ne[0], nei1 = (uint32_t)ids->ne[1];
    const uint32_t align = ovra_vk_select_matmul_alignment(dev, *ch.set, m, nei1, 1);
    // The aligned pipeline is left to products with more than 8 rows and 8 tokens whose k is a
    // multiple of the set's alignment; quantised activations take the unaligned one.
    const bool aligned = !q8 && k % align == 0 && m > 8 && nei1 > 8;
    vk_pipeline p = ovra_vk_select_matmul_pipeline(dev, *ch.set, m, nei1, aligned, 1);
    if (ovra_nbytes(src0) > dev.properties.limits.maxStorageBufferRange) p = ovra_vk_64b_variant(p);
    // Read from the final pipeline, because the tile count, the map's size and the dispatch below
    // all rest on this width.
    const uint32_t bn = p->wg_denoms[1];
    const uint64_t total = (uint64_t)nei0 * nei1;
    const uint32_t tiles = ovra_vk_expert_tile_bound(total, bn, n_as);
    // Size in 4-byte words: bn entries per tile plus 2 * tiles + 1 further words. With bn = 32 and
    // 11 tiles that is 352 + 23 = 375 words, or 1500 bytes. Both push constant records carry the
    // same 2 * tiles + 1, so the three expressions have to change together.
    const uint64_t map_bytes = 4 * ((uint64_t)bn * tiles + 2 * (uint64_t)tiles + 1);

    // The row map first: growing a scratch buffer later could replace one already bound.
    ovra_vk_mm_grow_scratch(ctx, subctx, ctx->prealloc_size_split_k, map_bytes);
    const vk_buffer_range a = ch.dequant_a ? ovra_vk_mm_dequant_to_scratch(ctx, subctx, src0)
                              : copy_a     ? ovra_vk_mm_copy_to_scratch(ctx, subctx, src0, src0->type, true)
                                           : ovra_vk_word_subbuffer(ctx, src0);
    // The order of the cases matters: copy_b is also true for quantised and padded activations, so
    // the general copy must come after them.
    const vk_buffer_range b = q8       ? ovra_vk_mm_quantize_to_scratch(ctx, subctx, src1)
                              : padded ? ovra_vk_mm_copy_to_padded_scratch(ctx, subctx, src1, ch.b_type, kpad)
                              : copy_b ? ovra_vk_mm_copy_to_scratch(ctx, subctx, src1, ch.b_type, false)
                                       : ovra_vk_tensor_subbuffer(ctx, src1, false);
    const vk_buffer_range d = ovra_vk_tensor_subbuffer(ctx, dst, false);
    // The ids may start at an offset the binding cannot express; the remainder goes to the
    // counting shader in 4-byte words.
    const vk_buffer_range id = ovra_vk_tensor_subbuffer(ctx, ids, true);
    const vk_buffer_range map = {ctx->prealloc_split_k, 0, map_bytes};

    ovra_vk_mm_prepare(ctx, dev.pipeline_count_experts);
    ovra_vk_mm_prepare(ctx, p);
    // An earlier dispatch may still be using the map buffer. The flag is raised at the end of this
    // function, so the next product waits before it overwrites the map.
    if (ctx->prealloc_split_k_need_sync) ovra_vk_sync_buffers(ctx, subctx);
    const vk_fastdiv div = ovra_vk_fastdiv_values(nei0);
    // Strides and offsets are given in 4-byte words, which fits the I32 ids and the F32 result
    // alike.
    const vk_count_experts_push_constants cpc = {nei0,
                                                 nei1,
                                                 (uint32_t)(ids->nb[0] / 4),
                                                 (uint32_t)(ids->nb[1] / 4),
                                                 get_misalign_bytes(ctx, ids) / 4,
                                                 n_as,
                                                 div.mp,
                                                 div.L,
                                                 bn,
                                                 2 * tiles + 1,
                                                 m,
                                                 (uint32_t)(dst->nb[1] / 4),
                                                 (uint32_t)(dst->nb[2] / 4)};
    ovra_vk_dispatch_pipeline(ctx, subctx, dev.pipeline_count_experts, {id, map, d}, cpc, {1, 1, 1});
    // The product reads the map that the counting pass has just written; without this barrier it
    // could see unfinished entries.
    ovra_vk_sync_buffers(ctx, subctx);

    const bool packed_a = ch.dequant_a || copy_a;
    // Strides are counted in elements. A converted operand is packed, so its strides follow from
    // its sizes (k and k * m for A, kpad and kpad * ne11 for B); an operand read in place keeps
    // the strides of its tensor.
    const vk_mat_mat_id_push_constants pc = {
        m,
        nei0,
        k,
        packed_a ? k : ovra_vk_mm_elements_stride(src0, 1),
        copy_b ? kpad : ovra_vk_mm_elements_stride(src1, 1),
        m,
        packed_a ? k * m : ovra_vk_mm_elements_stride(src0, 2),
        copy_b ? kpad * ne11 : ovra_vk_mm_elements_stride(src1, 2),
        (uint32_t)(dst->ne[0] * dst->ne[1]),
        nei0,
        nei1,
        (uint32_t)(ids->nb[1] / 4),
        ne11,
        n_as,
        2 * tiles + 1,
    };
    const uint32_t max_y = dev.properties.limits.maxComputeWorkGroupCount[1];
    const uint32_t ty = std::min(max_y, tiles);
    // Tiles are laid out along Y, and what exceeds the device's limit continues in Z. With 70000
    // tiles and a limit of 65535, Z is (70000 + 65534) / 65535 = 2. Y is multiplied by bn because
    // the dispatch divides by the pipeline's denominator.
    ovra_vk_dispatch_pipeline(ctx, subctx, p, {a, b, d, id, map}, pc, {m, ty * bn, (tiles + ty - 1) / ty});
    ctx->prealloc_split_k_need_sync = true;
    if (copy_b) ctx->prealloc_y_need_sync = true;
    if (packed_a) ctx->prealloc_x_need_sync = true;
}

// Answers before encoding whether the tiled path can run the node. The limits mirror the encoder's
// buffers, so a new conversion or a larger tile there needs its bound here.
bool ovra_vk_supports_mul_mat_id_mat(const vk_device_struct& d, const ovra_tensor* op) {
    const ovra_tensor* a = op->src[0];
    const ovra_tensor* b = op->src[1];
    const ovra_tensor* ids = op->src[2];
    if (ids == nullptr || ids->type != OVRA_TYPE_I32 || ids->nb[0] != 4) return false;
    if (op->type != OVRA_TYPE_F32 || !ovra_is_contiguous(op)) return false;
    if (b->type != OVRA_TYPE_F32 && b->type != OVRA_TYPE_F16 && b->type != OVRA_TYPE_BF16) return false;
    // The encoder can expand a quantised weight or read it in place, but not repack it.
    if (ovra_is_quantized(a->type) && !ovra_is_contiguous(a)) return false;
    const id_choice ch = choose(d, a->type, b, (int32_t)ovra_get_prec(op));
    if (ch.set == nullptr) return false;
    // F16 and BF16 are the targets of the expansion, not sources for it; other types need a
    // dequantising pipeline.
    if (ch.dequant_a && (a->type == OVRA_TYPE_F16 || a->type == OVRA_TYPE_BF16 || !d.pipeline_dequant[a->type])) return false;
    if (ch.b_type != b->type && ch.b_type == OVRA_TYPE_BF16 && b->type != OVRA_TYPE_F32) return false;
    // The result, B and its conversion, and the row map each fit one binding (32-bit
    // indices), and the weight's elements have 32-bit indices.
    const uint64_t range = d.properties.limits.maxStorageBufferRange;
    if (ovra_nbytes(op) > range || ovra_nelements(a) >= (int64_t(1) << 31)) return false;
    // A weight past one binding's range is read in place by its 64-bit-indexing variant,
    // where the device has it; an expanded weight must fit one binding.
    if (ovra_nbytes(a) > range && (ch.dequant_a || !ovra_vk_weight_past_range_ok(d, a))) return false;
    // An expanded weight takes two bytes per element, whatever its stored size.
    if (ch.dequant_a && 2 * (uint64_t)ovra_nelements(a) > range) return false;
    // Cooperative matrices 2 copy B with its rows padded to 64 values.
    const uint64_t kpad = d.coopmat2 ? ((uint64_t)b->ne[0] + 63) / 64 * 64 : (uint64_t)b->ne[0];
    const uint64_t b_rows = (uint64_t)b->ne[1] * b->ne[2] * b->ne[3];
    // B is measured in the type and row length it is read in: a row of 100 values padded to 128
    // takes 256 bytes as f16. The stored tensor must fit as well, since the conversion binds it as
    // its source.
    if (ovra_type_size(ch.b_type) * kpad * b_rows > range || ovra_nbytes(b) > range) return false;
    const uint64_t total = (uint64_t)ids->ne[0] * ids->ne[1];
    if (total >= (uint64_t(1) << 31)) return false;
    // The encoder's map formula at its worst, with tiles 128 wide and one tile per pair. For 4096
    // pairs that is 4 * (524288 + 8192 + 1) = 2129924 bytes.
    const uint64_t map = 4 * (128 * total + 2 * total + 1);
    return map <= range;
}
