// Matrix products: the pipeline choices, the tiled dispatch, the tiled and
// matrix-vector encoders and the router between them.
#include "ovra-vulkan-impl.h"
#include "ovra-vulkan-push-constants.h"
#include "vk-mul-mat.h"
#include "vk-ops.h"

#include <algorithm>

// Null by default, which turns tracing off. When it points to a vector, prepare() appends the name
// of each pipeline it readies, in recording order. Nothing here allocates or frees the vector.
std::vector<std::string>* ovra_vk_mul_mat_trace = nullptr;

// ---- selection ----

// The element types the matrix products read as the matrix operand.
static bool mul_mat_type(ovra_type t) {
    // Both the table lookups and the support checks consult this list, so a type added here is at
    // once reported as supported and looked up in the pipeline tables. Add one only together with
    // its pipelines.
    switch (t) {
        case OVRA_TYPE_F32: case OVRA_TYPE_F16: case OVRA_TYPE_BF16:
        case OVRA_TYPE_Q1_0: case OVRA_TYPE_Q2_0: case OVRA_TYPE_Q4_0: case OVRA_TYPE_Q4_1:
        case OVRA_TYPE_Q5_0: case OVRA_TYPE_Q5_1: case OVRA_TYPE_Q8_0: case OVRA_TYPE_Q2_K:
        case OVRA_TYPE_Q3_K: case OVRA_TYPE_Q4_K: case OVRA_TYPE_Q5_K: case OVRA_TYPE_Q6_K:
        case OVRA_TYPE_TQ1_0: case OVRA_TYPE_TQ2_0: case OVRA_TYPE_IQ1_S: case OVRA_TYPE_IQ1_M:
        case OVRA_TYPE_IQ2_XXS: case OVRA_TYPE_IQ2_XS: case OVRA_TYPE_IQ2_S: case OVRA_TYPE_IQ3_XXS:
        case OVRA_TYPE_IQ3_S: case OVRA_TYPE_IQ4_XS: case OVRA_TYPE_IQ4_NL: case OVRA_TYPE_MXFP4:
        case OVRA_TYPE_NVFP4:
            return true;
        default:
            return false;
    }
}

// The A types of the q8_1 matrix-vector families.
static bool q8_1_vec_type(ovra_type t) {
    // A type missing here makes the q8_1 lookups return null, and the vector encoders then go back
    // to unquantised activations.
    switch (t) {
        case OVRA_TYPE_Q4_0: case OVRA_TYPE_Q4_1: case OVRA_TYPE_Q5_0: case OVRA_TYPE_Q5_1:
        case OVRA_TYPE_Q8_0: case OVRA_TYPE_Q2_K: case OVRA_TYPE_Q3_K: case OVRA_TYPE_Q4_K:
        case OVRA_TYPE_Q5_K: case OVRA_TYPE_Q6_K: case OVRA_TYPE_IQ1_S: case OVRA_TYPE_IQ4_XS:
        case OVRA_TYPE_IQ1_M: case OVRA_TYPE_MXFP4: case OVRA_TYPE_Q2_0:
            return true;
        default:
            return false;
    }
}

// Looks up the pipeline set for one combination of operand types. It first asks for f16
// accumulation where that is allowed and, if that set is missing or empty, asks again without it.
// The result points into the device's map, so it is borrowed and lasts as long as that map entry;
// null means no set for these types. A set that is returned has at least one entry, which
// pick_pair relies on.
const vk_matmul_pipeline_set* ovra_vk_find_mul_mat_pipeline(const vk_device_struct& d, ovra_type a_type,
                                                            ovra_type b_type, int32_t prec, bool mul_mat_id,
                                                            bool stream_k) {
    bool f16acc = false;
    // f32 and bf16 weights, q8_1 activations and every `prec` value other than these four keep the
    // key without f16 accumulation.
    if (a_type != OVRA_TYPE_F32 && a_type != OVRA_TYPE_BF16 && b_type != OVRA_TYPE_Q8_1 &&
        (prec == 0 || prec == 20 || prec == 30 || prec == 40)) {
        // f16 weights need fp16 support, and cooperative matrices that accumulate in f16 if the
        // device has cooperative matrices at all. This holds on coopmat2 devices too, while the
        // other weight types there ask for f16 accumulation unconditionally.
        if (a_type == OVRA_TYPE_F16) {
            f16acc = d.fp16 && (!d.coopmat_support || d.coopmat_acc_f16_support);
        } else if (d.coopmat2) {
            f16acc = true;
        } else {
            f16acc = d.fp16 && (!d.coopmat_support || d.coopmat_acc_f16_support);
        }
    }
    vk_matmul_pipeline_key key;
    key.a_type = a_type, key.b_type = b_type, key.mul_mat_id = mul_mat_id, key.f16acc = f16acc;
    key.stream_k = stream_k;
    auto it = d.pipeline_matmul_sets.find(key);
    if (it != d.pipeline_matmul_sets.end() && !it->second.empty()) return &it->second;
    // If f16 accumulation was not requested, the lookup above was already the plain one and there
    // is nothing to fall back to.
    if (!f16acc) return nullptr;
    key.f16acc = false;
    it = d.pipeline_matmul_sets.find(key);
    if (it != d.pipeline_matmul_sets.end() && !it->second.empty()) return &it->second;
    return nullptr;
}

// Asks the device's tile selector for an index into the set and clamps it to the last entry, so a
// selector answering 2 for a set of one pair yields entry 0. The set must not be empty, or size()
// - 1 would wrap. `which` is 0 for plain products and nonzero for expert products.
static const vk_matmul_pipeline_pair& pick_pair(const vk_device_struct& d, const vk_matmul_pipeline_set& set,
                                                uint32_t m, uint32_t n, int which) {
    const vk_matmul_tile_select_fn& f = which ? d.matmul_id_tile_select : d.matmul_tile_select;
    const uint32_t i = f(m, n, 0, d.shader_core_count, set);
    return set[std::min<size_t>(i, set.size() - 1)];
}

// The alignment belongs to the pair chosen for this m and n. Call it with the same m, n and
// `which` as ovra_vk_select_matmul_pipeline, otherwise K is tested against the alignment of a
// different tile size.
uint32_t ovra_vk_select_matmul_alignment(const vk_device_struct& d, const vk_matmul_pipeline_set& set, uint32_t m,
                                         uint32_t n, int which) {
    return pick_pair(d, set, m, n, which).align;
}

vk_pipeline ovra_vk_select_matmul_pipeline(const vk_device_struct& d, const vk_matmul_pipeline_set& set, uint32_t m,
                                           uint32_t n, bool aligned, int which) {
    const vk_matmul_pipeline_pair& p = pick_pair(d, set, m, n, which);
    // A pair may lack an aligned pipeline; the unaligned one then serves aligned shapes as well.
    return aligned && p.aligned ? p.aligned : p.unaligned;
}

// Picks a matrix-vector pipeline from three indices: variant, weight type and number of columns.
// It returns null for types the kernels do not read, and the table entry itself may also be null,
// so callers test the result: mul_mat_vec retries without q8_1 and then asserts.
vk_pipeline ovra_vk_get_dequantize_mul_mat_vec(const vk_device_struct& d, ovra_type a_type, ovra_type b_type,
                                               uint32_t num_cols, uint32_t m, uint32_t k) {
    OVRA_ASSERT(b_type == OVRA_TYPE_F32 || b_type == OVRA_TYPE_F16 || b_type == OVRA_TYPE_Q8_1);
    // The last table index is num_cols - 1, so zero columns would index before the row and more
    // than the maximum past it.
    OVRA_ASSERT(num_cols >= 1 && num_cols <= mul_mat_vec_max_cols);
    if (b_type == OVRA_TYPE_Q8_1 && !q8_1_vec_type(a_type)) return nullptr;
    if (!mul_mat_type(a_type)) return nullptr;
    int variant = 0;
    const bool nvidia = d.vendor_id == 0x10DE && d.architecture != NVIDIA_NO_COOPMAT;
    const bool intel = d.vendor_id == 0x8086 && b_type != OVRA_TYPE_Q8_1;
    // Variant 1 is for wide matrices with a moderate number of rows. With k = 4096 and m = 4096, a
    // Q4_K weight takes variant 1 while Q6_K, whose bound is strict and lower, stays at variant 0.
    if ((nvidia || intel) && k >= 1024 && (a_type == OVRA_TYPE_Q6_K ? m < 4096 : m <= 8192)) variant = 1;
    if (d.force_mul_mat_vec_variant1) variant = 1;
    const auto& table = b_type == OVRA_TYPE_F32   ? d.pipeline_mul_mat_vec_f32_f32
                        : b_type == OVRA_TYPE_F16 ? d.pipeline_mul_mat_vec_f16_f32
                                                  : d.pipeline_mul_mat_vec_q8_1_f32;
    return table[variant][a_type][num_cols - 1];
}

// Decides into how many parts, 1 to 8, the K dimension is cut so that a product with few output
// tiles still occupies the shader cores. It first picks a count from the number of tiles and
// cores, then lowers it until every part has work. A result of 1 means no split. `narrow` marks a
// product whose columns fit the set's narrow tile, which follows a more eager rule.
uint32_t ovra_vk_select_split_k(const vk_device_struct& d, uint32_t m, uint32_t n, uint32_t k, bool disable,
                                const vk_pipeline& pipeline, bool narrow) {
    const uint32_t wg0 = pipeline->wg_denoms[0], wg1 = pipeline->wg_denoms[1];
    // Output tiles, with partly filled ones at the edges counted whole: m = 100 and n = 30 on 64 x
    // 64 tiles give 2 x 1 = 2.
    const uint32_t tiles = ((m + wg0 - 1) / wg0) * ((n + wg1 - 1) / wg1);
    const uint32_t c = d.shader_core_count;
    const bool arch45 = d.architecture == AMD_WAVE32_DOT || d.architecture == AMD_WAVE32_FP8;
    if (disable) return 1;
    uint32_t s = 1;
    bool trim = false;
    // With an unknown core count there is nothing to balance against, so a narrow product starts
    // from the maximum and relies on the trimming below.
    if (narrow && c == 0) {
        s = 8, trim = true;
    } else if (narrow || arch45) {
        // Aims at about eight workgroups per core. With c = 32, k = 4096 and n = 8, 32 tiles give
        // (256 + 31) / 32 = 8 parts, and 100 tiles give (256 + 99) / 100 = 3. Since tiles stay
        // below 4 * c, the quotient is at least 3 whenever this branch applies.
        if (c > 0 && k >= 2048 && n <= 32 && tiles < 4 * c) s = std::min((8 * c + tiles - 1) / tiles, 8u);
        if (narrow) {
            // A narrow product that did not qualify stays unsplit; it does not go on to the
            // general rule below.
            if (s <= 1) return s;
            trim = true;
        } else if (s > 1) {
            trim = true;
        }
    }
    if (!trim) {
        // The general rule needs a known core count, a long K and at least one full tile of
        // columns. The two architectures in arch45 waive the last condition for n up to 64.
        if (c == 0 || k < 2048 || (n < wg1 && !(arch45 && n <= 64))) return 1;
        // Fills idle cores. With c = 60, 10 tiles give 6 parts and 60 workgroups; 35 tiles are
        // over half of the cores but within two thirds, so they take 3 parts and 105 workgroups.
        // On arch45, 75 tiles also take 3, turning one full round plus a short one into 225
        // workgroups over 60 cores.
        if (tiles <= c / 2) {
            s = c / tiles;
        } else if (tiles <= 2 * c / 3) {
            s = 3;
        } else if (arch45 && c < tiles && tiles <= 4 * c / 3) {
            s = 3;
        } else {
            s = 1;
        }
        s = std::min(s, 8u);
        if (s <= 1) return s;
    }
    // Parts are rounded up to multiples of 256, which can leave the last ones empty, so s drops
    // until part s - 1 starts before k. For k = 2100, s = 8 gives parts of 512 and 512 * 7 = 3584
    // is past the end; s = 5 still gives 512, and 512 * 4 = 2048 leaves 52 for the last part.
    // ovra_vk_matmul_dispatch repeats this rounding, so the two must stay in step.
    while (s > 1) {
        const uint64_t chunk = ((uint64_t)k + s - 1) / s;
        const uint64_t rounded = (chunk + 255) / 256 * 256;
        if (rounded * (s - 1) < k) return s;
        s--;
    }
    return 1;
}

// Decides whether the product runs as stream-k, where the work is cut into units of 256 along K
// and dealt evenly to one workgroup per core, and returns the number of workgroups, or 0 to keep
// the ordinary path. The first checks are requirements of the dispatch; the later ones only weigh
// whether it pays off.
uint32_t ovra_vk_select_stream_k(const vk_device_struct& d, const vk_pipeline& pipeline, uint32_t m, uint32_t n,
                                 uint32_t k, uint32_t stride_d, uint32_t batch, uint32_t split_k, bool disable) {
    const uint32_t bm = pipeline->wg_denoms[0], bn = pipeline->wg_denoms[1];
    const uint32_t cores = d.shader_core_count;
    if (disable || d.disable_stream_k || !d.coopmat2 || cores == 0) return 0;
    // The dispatch counts whole blocks and whole 256-long units, so m, n and k must divide exactly
    // and the result must be packed. A K of a single unit offers nothing to divide.
    if (bm % 32 != 0 || m % bm != 0 || n % bn != 0 || k % 256 != 0 || stride_d != m || k / 256 == 1) return 0;
    const uint64_t tiles = (uint64_t)(m / bm) * (n / bn) * batch;
    const uint64_t total = (uint64_t)(k / 256) * tiles;
    // The dispatch computes the same total in 32 bits; larger products are turned away here.
    if (total > UINT32_MAX) return 0;
    // One workgroup per core, or fewer when there are not enough units to give each of them one.
    const uint32_t groups = (uint32_t)std::min<uint64_t>(cores, total);
    const auto& lim = d.properties.limits.maxComputeWorkGroupCount;
    if (groups > lim[0] || bm / 32 > lim[1]) return 0;
    // Forcing skips the efficiency rules below but not the requirements above.
    if (d.force_stream_k) return groups;
    const uint64_t t = (uint64_t)split_k * tiles;
    // Compares with the ordinary path, which runs t workgroups in rounds of `cores`. With 32
    // cores, t = 36 needs 2 rounds and fills 36 of 64 slots, 56 percent, so streaming is chosen; t
    // = 60 fills 94 percent, over the 90 percent limit below, and is left alone.
    const uint64_t waves = (t + cores - 1) / cores;
    // A single round that already has as many workgroups as stream-k would use gains nothing from
    // the extra fix-up pass.
    if (waves == 1 && groups == t) return 0;
    // For an unsplit product with a short K and tiles of at most 128 columns, 75 percent occupancy
    // is enough to stay on the ordinary path.
    if (split_k == 1 && k <= 4096 && bn <= 128 && 4 * t >= 3 * waves * cores) return 0;
    if (10 * t >= 9 * waves * cores) return 0;
    return groups;
}

// Decides whether f32 activations are worth quantising to q8_1 for a vector product. mmvq_mode
// overrides everything with 1 (yes) or -1 (no); the remaining rules go by vendor, architecture,
// weight type and k. It answers only the question of benefit: whether a q8_1 kernel exists for the
// type is settled by the pipeline lookup, and the encoders handle a null there.
bool ovra_vk_use_mul_mat_vec_q8_1(const vk_device_struct& d, uint32_t, uint32_t n, uint32_t k, ovra_type type) {
    if (d.mmvq_mode == 1) return true;
    if (d.mmvq_mode == -1) return false;
    if (type == OVRA_TYPE_Q6_K && d.vendor_id != 0x8086) return false;
    // From here on n is 1 or less: with more columns the answer is yes regardless of vendor.
    if (n > 1) return true;
    switch (d.vendor_id) {
        case 0x1002:  // AMD
            if (k < 2048) return false;
            if (type == OVRA_TYPE_Q8_0) return d.architecture == AMD_WAVE64;
            return true;
        case 0x10DE:  // NVIDIA
            if (type == OVRA_TYPE_Q2_K || type == OVRA_TYPE_Q3_K || type == OVRA_TYPE_IQ1_S ||
                type == OVRA_TYPE_IQ1_M || type == OVRA_TYPE_Q2_0)
                return true;
            // Reached by the weight types not accepted above; for them vectors of up to 4096
            // values stay unquantised.
            if (k <= 4096) return false;
            if (type == OVRA_TYPE_Q8_0 || type == OVRA_TYPE_MXFP4) return d.architecture == NVIDIA_NO_COOPMAT;
            return true;
        case 0x5143:  // Qualcomm
            return false;
        case 0x8086:  // Intel
            if (d.architecture == INTEL_SIMD16 && (type == OVRA_TYPE_Q2_K || type == OVRA_TYPE_Q3_K ||
                                                   type == OVRA_TYPE_Q6_K || type == OVRA_TYPE_Q2_0))
                return true;
            if (d.driver_id == 5 || k < 2048) return false;
            // Types numbered above OVRA_TYPE_IQ4_XS are accepted by their enum position, so
            // reordering the enum or adding to it changes this answer.
            if ((int)type > (int)OVRA_TYPE_IQ4_XS) return true;
            return type != OVRA_TYPE_Q4_0 && type != OVRA_TYPE_Q5_1 && type != OVRA_TYPE_IQ4_XS;
        default:
            return true;
    }
}

// Reads the type hint that the result node carries for its second operand. With any hint other
// than these three the activations are not quantised to q8_1 for this product.
bool ovra_vk_src1_hint_allows_q8_1(const ovra_tensor* dst) {
    const int32_t hint = ovra_get_src_type(dst, 1);
    return hint == OVRA_TYPE_F32 || hint == OVRA_TYPE_BF16 || hint == OVRA_TYPE_NVFP4;
}

// Picks the type in which the tiled product reads the activations, trying in order q8_1, f16 for
// block-type weights on cooperative matrices, the type they already have, and f32 for bf16 ones.
// Each candidate must have a pipeline set. The final f16_type is returned without that test, so
// the caller looks the set up again and, if there is none, expands the weights instead.
ovra_type ovra_vk_choose_matmul_b_type(const vk_device_struct& d, ovra_type src0_type, const ovra_tensor* src1,
                                       ovra_type f16_type, int32_t prec, bool mul_mat_id, bool quantize_b,
                                       bool prefer_f16) {
    auto exists = [&](ovra_type b) {
        return ovra_vk_find_mul_mat_pipeline(d, src0_type, b, prec, mul_mat_id, false) != nullptr;
    };
    if (quantize_b && exists(OVRA_TYPE_Q8_1)) return OVRA_TYPE_Q8_1;
    if (prefer_f16 && exists(f16_type)) return f16_type;
    // Keeping the type spares a conversion but is considered only if rows and columns are
    // contiguous.
    if (ovra_vk_dim01_contiguous(src1) && exists(src1->type)) return src1->type;
    if (src1->type == OVRA_TYPE_BF16 && exists(OVRA_TYPE_F32)) return OVRA_TYPE_F32;
    return f16_type;
}

// Records the quantisation of ne packed values and a barrier, so that the product recorded next
// reads finished blocks. The caller must have prepared the pipeline and sized `out`.
void ovra_vk_quantize_q8_1(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const vk_buffer_range& in,
                           const vk_buffer_range& out, uint32_t ne) {
    const vk_pipeline& p = ctx->device->pipeline_quantize_q8_1_x4;
    const uint64_t w = p->wg_denoms[0];
    const uint32_t wgs = (uint32_t)((ne + w - 1) / w);
    // Limits the dispatch to the x workgroups the device allows and to 32 bits. The uncapped
    // workgroup count still reaches the shader through `wgs`.
    const uint64_t most = std::min<uint64_t>(w * ctx->device->properties.limits.maxComputeWorkGroupCount[0], UINT32_MAX);
    const vk_op_split_k_reduce_push_constants pc = {ne, wgs};
    ovra_vk_dispatch_pipeline(ctx, subctx, p, {in, out}, pc, {(uint32_t)std::min<uint64_t>(ne, most), 1, 1});
    ovra_vk_sync_buffers(ctx, subctx);
}

// The expert counterpart of ovra_vk_get_dequantize_mul_mat_vec: same variants and null results,
// but no column index, and the vectors are f32 or q8_1 only.
vk_pipeline ovra_vk_get_dequantize_mul_mat_vec_id(const vk_device_struct& d, ovra_type a_type, ovra_type b_type,
                                                  uint32_t m, uint32_t k) {
    OVRA_ASSERT(b_type == OVRA_TYPE_F32 || b_type == OVRA_TYPE_Q8_1);
    if (!mul_mat_type(a_type) || (b_type == OVRA_TYPE_Q8_1 && !q8_1_vec_type(a_type))) return nullptr;
    int variant = 0;
    const bool nvidia = d.vendor_id == 0x10DE && d.architecture != NVIDIA_NO_COOPMAT;
    if ((nvidia || d.vendor_id == 0x8086) && k >= 1024 && (a_type == OVRA_TYPE_Q6_K ? m < 4096 : m <= 8192)) {
        variant = 1;
    }
    if (d.force_mul_mat_vec_variant1) variant = 1;
    return b_type == OVRA_TYPE_Q8_1 ? d.pipeline_mul_mat_vec_id_q8_1_f32[variant][a_type]
                                    : d.pipeline_dequant_mul_mat_vec_id_f32[variant][a_type];
}

// ---- the conversion cache of the y scratch ----

bool ovra_vk_conversion_cached(const ovra_backend_vk_context* ctx, const void* pipeline, const ovra_tensor* src) {
    // The y scratch holds one conversion at a time, known by the pipeline that made it and the
    // address of its source tensor. Contents are not compared, so a write to the source must go
    // through ovra_vk_conversion_cache_written. The flag marks a padded layout, which must not be
    // taken for a packed one.
    return ctx->prealloc_y_last_pipeline_used == pipeline && ctx->prealloc_y_last_tensor_used == src &&
           !ctx->prealloc_y_last_flag;
}

// Resets the flag, so the padded copy has to set it after this call, not before.
void ovra_vk_conversion_cache_set(ovra_backend_vk_context* ctx, const void* pipeline, const ovra_tensor* src) {
    ctx->prealloc_y_last_pipeline_used = pipeline;
    ctx->prealloc_y_last_tensor_used = src;
    ctx->prealloc_y_last_flag = false;
}

void ovra_vk_conversion_cache_clear(ovra_backend_vk_context* ctx) { ovra_vk_conversion_cache_set(ctx, nullptr, nullptr); }

// Drops the cached conversion when `written` overlaps its source in memory, since a tensor at
// another address may be a view of the same bytes. Different buffers, a null data pointer or an
// empty tensor cannot touch it and leave the cache as it is; the test for empty tensors also keeps
// ne - 1 in span() from going negative.
void ovra_vk_conversion_cache_written(ovra_backend_vk_context* ctx, const ovra_tensor* written) {
    const ovra_tensor* c = ctx->prealloc_y_last_tensor_used;
    if (c == nullptr || written == nullptr || written->buffer != c->buffer || written->data == nullptr ||
        ovra_nelements(written) == 0 || ovra_nelements(c) == 0)
        return;
    const char* w0 = (const char*)written->data;
    const char* c0 = (const char*)c->data;
    // The byte span a strided view may touch: from its first to past its last element.
    auto span = [](const ovra_tensor* t) {
        size_t n = ovra_type_size(t->type);
        // Sums the distance to the last index of each dimension. A 4 x 3 f32 view with strides 4
        // and 32 spans 4 + 3 * 4 + 2 * 32 = 80 bytes. For block types the first term can overshoot
        // a little, which at worst discards a conversion that was still good.
        for (int i = 0; i < OVRA_MAX_DIMS; i++) n += (size_t)(t->ne[i] - 1) * t->nb[i] / (i == 0 ? ovra_blck_size(t->type) : 1);
        return n;
    };
    // The spans are half open, so a tensor that starts exactly where the other ends does not count
    // as overlapping.
    if (w0 < c0 + span(c) && c0 < w0 + span(written)) ovra_vk_conversion_cache_clear(ctx);
}

// Follows the chain of variants starting with p itself, so a pipeline that already uses 64-bit
// indexing is returned at once. Without such a variant the result is p, not null.
vk_pipeline ovra_vk_64b_variant(const vk_pipeline& p) {
    for (vk_pipeline v = p; v; v = v->next_64b) {
        if (v->is_64b_indexing) return v;
    }
    return p;
}

// Tells whether a weight larger than the storage-buffer range can still be bound whole. That takes
// 64-bit indexing in the shaders, packed data, a view offset on the binding alignment (so no copy
// is needed), fewer than 2^31 elements, and a size within the device's buffer limit, where 0 means
// that no limit is known.
bool ovra_vk_weight_past_range_ok(const vk_device_struct& d, const ovra_tensor* a) {
    const uint64_t align = std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment);
    const bool aligned = a->view_src == nullptr || a->view_offs % align == 0;
    return d.shader_64b_indexing && ovra_is_contiguous(a) && aligned && ovra_nelements(a) < (int64_t(1) << 31) &&
           (d.max_buffer_size == 0 || ovra_nbytes(a) <= d.max_buffer_size);
}

// ---- recording helpers ----

static void prepare(ovra_backend_vk_context* ctx, const vk_pipeline& p, uint32_t sets = 1) {
    // Has to run before the dispatches it covers: it raises the count of descriptor sets by
    // `sets`, loads the pipeline's shader if it is not compiled yet and only then allocates.
    // `sets` must equal the number of dispatches the caller records with p, which is why the
    // encoders compute their block counts up front.
    ctx->pipeline_descriptor_set_requirements += sets;
    if (!p->compiled) ovra_vk_load_shaders(ctx->device, p);
    ovra_vk_allocate_descriptor_sets(ctx);
    if (ovra_vk_mul_mat_trace) ovra_vk_mul_mat_trace->push_back(p->name);
}

// Uses division rather than masks, so `a` need not be a power of two, only nonzero: 100 rounded to
// 64 is 128.
static uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// A float operand the products cannot address directly: strided, or bound off the alignment.
static bool needs_copy(ovra_backend_vk_context* ctx, const ovra_tensor* t) {
    return !ovra_is_contiguous(t) || get_misalign_bytes(ctx, t) != 0;
}

// Grows a scratch buffer to `size` bytes (synchronising first when it is replaced).
static void grow_scratch(ovra_backend_vk_context* ctx, vk_context_struct& subctx, uint64_t& want, uint64_t size) {
    // `want` is one of the sizes kept in the context, from which the reallocation takes its
    // request, and it only grows. Since the buffer may be replaced here, callers read
    // ctx->prealloc_x, prealloc_y or prealloc_split_k after this call; a range built earlier could
    // name the old buffer.
    if (size > want) {
        want = size;
        ovra_vk_preallocate_buffers(ctx, &subctx);
    }
}

// Copies `src` into packed order in the x or y scratch as type `to`.
static vk_buffer_range copy_to_scratch(ovra_backend_vk_context* ctx, vk_context_struct& subctx,
                                       const ovra_tensor* src, ovra_type to, bool x) {
    // Common to both scratches: grow, find the copy pipeline, reuse or wait, record the copy, then
    // mark the scratch as busy. The returned range starts at offset 0, so a second conversion into
    // the same scratch overwrites the first.
    const uint64_t size = align_up(ovra_type_size(to) * (uint64_t)ovra_nelements(src),
                                   ctx->device->properties.limits.minStorageBufferOffsetAlignment);
    OVRA_ASSERT(size <= ctx->device->properties.limits.maxStorageBufferRange);
    grow_scratch(ctx, subctx, x ? ctx->prealloc_size_x : ctx->prealloc_size_y, size);
    bool& need_sync = x ? ctx->prealloc_x_need_sync : ctx->prealloc_y_need_sync;
    // Looked up before the cache test because the pipeline's address is half of the cache key.
    vk_pipeline p = ovra_vk_get_cpy_pipeline(ctx, src, nullptr, to);
    OVRA_ASSERT(p != nullptr);
    const vk_buffer_range out = {x ? ctx->prealloc_x : ctx->prealloc_y, 0, size};
    // Products sharing their activations convert them once.
    if (!x && ovra_vk_conversion_cached(ctx, p.get(), src)) {
        // Even without a new copy the product about to be recorded reads the scratch, so whoever
        // overwrites it next has to wait.
        need_sync = true;
        return out;
    }
    // Earlier commands may still be using the old contents; without this barrier the copy could
    // overwrite them in mid-read.
    if (need_sync) ovra_vk_sync_buffers(ctx, subctx);
    prepare(ctx, p);
    ovra_vk_cpy_to_contiguous(ctx, subctx, p, src, ovra_vk_tensor_subbuffer(ctx, src, true), out);
    // Only the y scratch is remembered. A copy of the weights in x is made anew for each product,
    // which also means that the temporary tensor headers of mul_mat_row_blocks never end up in the
    // cache.
    if (!x) ovra_vk_conversion_cache_set(ctx, p.get(), src);
    need_sync = true;
    return out;
}

// Copies `src` into the y scratch as type `to` with its rows `kpad` elements apart, the gaps
// zero: the cooperative-matrix-2 expert products read whole 64-value slices of K.
static vk_buffer_range copy_to_padded_scratch(ovra_backend_vk_context* ctx, vk_context_struct& subctx,
                                              const ovra_tensor* src, ovra_type to, uint32_t kpad) {
    // Rows are kpad elements apart: with 100 values per row, kpad = 128 and f16, each row takes
    // 256 bytes, of which the last 56 are zero.
    const uint64_t rows = (uint64_t)src->ne[1] * src->ne[2] * src->ne[3];
    const uint64_t bytes = ovra_type_size(to) * (uint64_t)kpad * rows;
    const uint64_t size = align_up(bytes, ctx->device->properties.limits.minStorageBufferOffsetAlignment);
    OVRA_ASSERT(size <= ctx->device->properties.limits.maxStorageBufferRange);
    // vkCmdFillBuffer requires a size that is a multiple of 4.
    OVRA_ASSERT(bytes % 4 == 0);  // y_sz % 4 == 0
    grow_scratch(ctx, subctx, ctx->prealloc_size_y, size);
    // Describes the padded destination so that the right copy pipeline is found; it owns no data
    // and is gone when the function returns.
    const ovra_tensor padded = ovra_vk_make_contiguous_tensor_copy(src, to, kpad, src->ne[1]);
    vk_pipeline p = ovra_vk_get_cpy_pipeline(ctx, src, &padded, to);
    OVRA_ASSERT(p != nullptr);
    const vk_buffer_range out = {ctx->prealloc_y, 0, size};
    // A padded conversion is cached apart from an unpadded one of the same pipeline and tensor.
    if (ctx->prealloc_y_last_pipeline_used == p.get() && ctx->prealloc_y_last_tensor_used == src &&
        ctx->prealloc_y_last_flag) {
        ctx->prealloc_y_need_sync = true;
        return out;
    }
    if (ctx->prealloc_y_need_sync) ovra_vk_sync_buffers(ctx, subctx);
    // Recorded in order (not a deferred host fill): earlier products in this submission may still read Y.
    vkCmdFillBuffer(subctx.s->buffer->buf, ctx->prealloc_y->handle, 0, bytes, 0);
    // Orders the two writes. Without it the zero fill could land after the copy and erase values.
    ovra_vk_sync_buffers(ctx, subctx);
    prepare(ctx, p);
    ovra_vk_cpy_to_contiguous(ctx, subctx, p, src, ovra_vk_tensor_subbuffer(ctx, src, true), out, kpad);
    ovra_vk_conversion_cache_set(ctx, p.get(), src);
    // Must follow the cache_set call, which clears the flag.
    ctx->prealloc_y_last_flag = true;
    ctx->prealloc_y_need_sync = true;
    return out;
}

// Expands src0 to f16 in the x scratch: f32 weights through the copy, which follows their strides
// and view offset (a strided, permuted or misaligned weight is common on this path), block types
// (always contiguous) through their dequantiser, which reads them packed.
static vk_buffer_range dequant_to_scratch(ovra_backend_vk_context* ctx, vk_context_struct& subctx,
                                          const ovra_tensor* src) {
    if (src->type == OVRA_TYPE_F32) return copy_to_scratch(ctx, subctx, src, OVRA_TYPE_F16, true);
    OVRA_ASSERT(ovra_is_contiguous(src));
    const uint64_t n = (uint64_t)ovra_nelements(src);
    // Two bytes for each f16 value.
    const uint64_t size = align_up(2 * n, ctx->device->properties.limits.minStorageBufferOffsetAlignment);
    OVRA_ASSERT(size <= ctx->device->properties.limits.maxStorageBufferRange);
    grow_scratch(ctx, subctx, ctx->prealloc_size_x, size);
    // This path has no cache: the weights are expanded again for each product, so the previous
    // contents of x must be finished with first.
    if (ctx->prealloc_x_need_sync) ovra_vk_sync_buffers(ctx, subctx);
    vk_pipeline p = ovra_vk_get_to_fp16_pipeline(ctx, src->type);
    OVRA_ASSERT(p != nullptr);
    prepare(ctx, p);
    const vk_buffer_range out = {ctx->prealloc_x, 0, size};
    const uint32_t shape[4] = {(uint32_t)src->ne[0], (uint32_t)src->ne[1], (uint32_t)src->ne[2], (uint32_t)src->ne[3]};
    ovra_vk_dispatch_to_fp16(ctx, subctx, p, ovra_vk_word_subbuffer(ctx, src), out, shape, n);
    // The product recorded next reads the expanded weights.
    ovra_vk_sync_buffers(ctx, subctx);
    ctx->prealloc_x_need_sync = true;
    return out;
}

// Quantises packed f32 activations into q8_1 groups in the y scratch (once for products sharing them).
static vk_buffer_range quantize_to_scratch(ovra_backend_vk_context* ctx, vk_context_struct& subctx,
                                           const ovra_tensor* src) {
    // The source is bound in place, without allowance for a misaligned start, so the encoders in
    // this file come here only after needs_copy() has returned false for it.
    const uint64_t n = (uint64_t)ovra_nelements(src);
    // 128 values take four blocks of 32 values and 36 bytes, 144 bytes together. A partly filled
    // group is counted whole: 1000 values need 8 groups, or 1152 bytes.
    const uint64_t size = 144 * ((n + 127) / 128);
    OVRA_ASSERT(size <= ctx->device->properties.limits.maxStorageBufferRange && n <= UINT32_MAX);
    grow_scratch(ctx, subctx, ctx->prealloc_size_y, size);
    const vk_pipeline& p = ctx->device->pipeline_quantize_q8_1_x4;
    const vk_buffer_range out = {ctx->prealloc_y, 0, size};
    // On a hit nothing is recorded, but the scratch is still marked below, because the coming
    // product reads it.
    if (!ovra_vk_conversion_cached(ctx, p.get(), src)) {
        if (ctx->prealloc_y_need_sync) ovra_vk_sync_buffers(ctx, subctx);
        prepare(ctx, p);
        ovra_vk_quantize_q8_1(ctx, subctx, ovra_vk_tensor_subbuffer(ctx, src, false), out, (uint32_t)n);
        ovra_vk_conversion_cache_set(ctx, p.get(), src);
    }
    ctx->prealloc_y_need_sync = true;
    return out;
}

// Elements of a tensor between consecutive indices of dimension `dim`, in block-type values.
static uint32_t elements_stride(const ovra_tensor* t, int dim) {
    // Divides before multiplying, so the byte stride must be a whole number of blocks. With blocks
    // of 18 bytes and 32 values, a stride of 2304 bytes is 128 blocks, or 4096 values.
    return (uint32_t)(t->nb[dim] / ovra_type_size(t->type) * ovra_blck_size(t->type));
}

// The helpers above, for the encoders of the other product files.
void ovra_vk_mm_prepare(ovra_backend_vk_context* ctx, const vk_pipeline& p, uint32_t sets) { prepare(ctx, p, sets); }
bool ovra_vk_mm_needs_copy(ovra_backend_vk_context* ctx, const ovra_tensor* t) { return needs_copy(ctx, t); }
void ovra_vk_mm_grow_scratch(ovra_backend_vk_context* ctx, vk_context_struct& subctx, uint64_t& want, uint64_t size) {
    grow_scratch(ctx, subctx, want, size);
}
vk_buffer_range ovra_vk_mm_copy_to_scratch(ovra_backend_vk_context* ctx, vk_context_struct& subctx,
                                           const ovra_tensor* src, ovra_type to, bool x) {
    return copy_to_scratch(ctx, subctx, src, to, x);
}
vk_buffer_range ovra_vk_mm_copy_to_padded_scratch(ovra_backend_vk_context* ctx, vk_context_struct& subctx,
                                                  const ovra_tensor* src, ovra_type to, uint32_t kpad) {
    return copy_to_padded_scratch(ctx, subctx, src, to, kpad);
}
vk_buffer_range ovra_vk_mm_dequant_to_scratch(ovra_backend_vk_context* ctx, vk_context_struct& subctx,
                                              const ovra_tensor* src) {
    return dequant_to_scratch(ctx, subctx, src);
}
uint32_t ovra_vk_mm_elements_stride(const ovra_tensor* t, int dim) { return elements_stride(t, dim); }
vk_buffer_range ovra_vk_mm_quantize_to_scratch(ovra_backend_vk_context* ctx, vk_context_struct& subctx,
                                               const ovra_tensor* src) {
    return quantize_to_scratch(ctx, subctx, src);
}

// ---- the tiled dispatch ----

void ovra_vk_matmul_dispatch(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const vk_pipeline& pipeline,
                             const vk_buffer_range& a, const vk_buffer_range& b, const vk_buffer_range& d,
                             const vk_buffer_range& split_k_buffer, uint32_t m, uint32_t n, uint32_t k,
                             uint32_t stride_a, uint32_t stride_b, uint32_t stride_d, uint32_t batch_stride_a,
                             uint32_t batch_stride_b, uint32_t batch_stride_d, uint32_t split_k,
                             uint32_t stream_k_groups, uint32_t batch, uint32_t ne02, uint32_t ne12,
                             uint32_t broadcast2, uint32_t broadcast3, uint32_t padded_n, uint64_t b_col_bytes,
                             uint64_t d_col_bytes) {
    // Three ways to record one product follow: stream-k with a fix-up pass, split-k with a
    // reduction pass, and the direct form that writes d itself. The first two leave partial
    // results in split_k_buffer and finish them in a second dispatch; stream_k_groups takes
    // precedence over split_k. Strides are in elements, while b_col_bytes and d_col_bytes are the
    // byte distances between columns needed to move the bindings.
    const auto& lim = ctx->device->properties.limits.maxComputeWorkGroupCount;
    // The columns one dispatch can cover: with 65535 groups in y and 64 columns per tile, 4194240.
    // Batches are limited in the same way by gz.
    const uint64_t gn = (uint64_t)lim[1] * pipeline->wg_denoms[1];
    const uint32_t gz = lim[2];
    if (stream_k_groups > 0) {
        // The caller guarantees m, n and k multiples of BM, BN and 256.
        OVRA_ASSERT(batch_stride_d == m * n);
        // The partials scratch is shared by successive products, so an earlier reduction or fix-up
        // must have finished reading it.
        if (ctx->prealloc_split_k_need_sync) ovra_vk_sync_buffers(ctx, subctx);
        const uint32_t bm = pipeline->wg_denoms[0], bn = pipeline->wg_denoms[1];
        const vk_pipeline& fix = ctx->device->pipeline_stream_k_fixup;
        prepare(ctx, pipeline);
        prepare(ctx, fix);
        const uint32_t blocks_m = m / bm, blocks_n = n / bn, k_units = k >> 8;
        // Fits 32 bits because ovra_vk_select_stream_k returns 0 for larger totals.
        const uint32_t total = blocks_m * blocks_n * k_units * batch;
        // Spreads the units so that two workgroups differ by at most one: 1152 units over 50
        // groups are 23 each, with 2 groups taking one more.
        const uint32_t per_group = total / stream_k_groups, extra = total % stream_k_groups;
        // Precomputed constants for the divisions by these six counts, handed over in the push
        // constants. The second part of each result is packed three to a word, 8 bits apart, so
        // the packing order has to match the shader's unpacking.
        const vk_fastdiv fk = ovra_vk_fastdiv_values(k_units), fm = ovra_vk_fastdiv_values(blocks_m),
                         fn = ovra_vk_fastdiv_values(blocks_n), f12 = ovra_vk_fastdiv_values(ne12),
                         fb2 = ovra_vk_fastdiv_values(broadcast2), fb3 = ovra_vk_fastdiv_values(broadcast3);
        vk_mat_mat_push_constants pc = {};
        pc.M = m, pc.N = n, pc.K = k;
        pc.stride_a = stride_a, pc.stride_b = stride_b, pc.stride_d = stride_d;
        pc.batch_stride_a = batch_stride_a, pc.batch_stride_b = batch_stride_b, pc.batch_stride_d = batch_stride_d;
        pc.base_work_group_z = 0, pc.num_batches = batch, pc.k_split = k;
        pc.ne02 = ne02, pc.ne12 = ne12, pc.broadcast2 = broadcast2, pc.broadcast3 = broadcast3;
        pc.padded_N = padded_n;
        pc.k_units_per_tile = k_units, pc.work_units_per_group = per_group, pc.groups_with_extra_unit = extra;
        pc.k_units_mp = fk.mp, pc.blocks_m_mp = fm.mp, pc.blocks_n_mp = fn.mp;
        pc.div_Ls0 = fn.L << 16 | fm.L << 8 | fk.L;
        pc.ne12_mp = f12.mp, pc.broadcast2_mp = fb2.mp, pc.broadcast3_mp = fb3.mp;
        pc.div_Ls1 = fb3.L << 16 | fb2.L << 8 | f12.L;
        // The grid is given in elements, so multiplying by bm yields exactly stream_k_groups
        // workgroups in x.
        ovra_vk_dispatch_pipeline(ctx, subctx, pipeline, {a, b, d, split_k_buffer}, pc, {stream_k_groups * bm, 1, 1});
        // The fix-up reads the partial tiles and d, both written by the dispatch above.
        ovra_vk_sync_buffers(ctx, subctx);
        // The fix-up receives the same division of work as the product, from which it can tell
        // where each workgroup's share began and ended. It gets m and n but no strides, hence the
        // assertion above that d is packed.
        vk_stream_k_fixup_push_constants fc = {{m, n, bm, bn, k_units, blocks_m, blocks_n, per_group, extra}};
        ovra_vk_init_stream_k_fixup_fastdiv(fc.w);
        ovra_vk_dispatch_pipeline(ctx, subctx, fix, {split_k_buffer, d}, fc, {stream_k_groups, bm, 1});
        ctx->prealloc_split_k_need_sync = true;
        return;
    }
    if (split_k > 1) {
        if (ctx->prealloc_split_k_need_sync) ovra_vk_sync_buffers(ctx, subctx);
        OVRA_ASSERT(batch_stride_d == m * n);
        // The same rounding as in ovra_vk_select_split_k: k = 2100 in 5 parts gives 512, and the
        // last part covers the remaining 52.
        const uint32_t k_split = ((k + split_k - 1) / split_k + 255) / 256 * 256;
        prepare(ctx, pipeline, (batch + gz - 1) / gz);
        const vk_fastdiv f12 = ovra_vk_fastdiv_values(ne12), fb2 = ovra_vk_fastdiv_values(broadcast2),
                         fb3 = ovra_vk_fastdiv_values(broadcast3);
        const uint32_t bm = pipeline->wg_denoms[0];
        // More batches than the z limit are recorded in several dispatches. base_work_group_z
        // carries the index of the first batch in each, and the set count given to prepare() above
        // matches the number of turns.
        for (uint32_t z = 0; z < batch; z += std::min(gz, batch - z)) {
            const uint32_t zc = std::min(gz, batch - z);
            vk_mat_mat_push_constants pc = {};
            pc.M = m, pc.N = n, pc.K = k;
            pc.stride_a = stride_a, pc.stride_b = stride_b, pc.stride_d = stride_d;
            pc.batch_stride_a = batch_stride_a, pc.batch_stride_b = batch_stride_b, pc.batch_stride_d = batch_stride_d;
            pc.base_work_group_z = z, pc.num_batches = batch, pc.k_split = k_split;
            pc.ne02 = ne02, pc.ne12 = ne12, pc.broadcast2 = broadcast2, pc.broadcast3 = broadcast3;
            pc.padded_N = padded_n;
            pc.ne12_mp = f12.mp, pc.broadcast2_mp = fb2.mp, pc.broadcast3_mp = fb3.mp;
            pc.div_Ls1 = fb3.L << 16 | fb2.L << 8 | f12.L;
            // m is rounded up to whole tiles before the multiplication, so that every part starts
            // on a tile of its own. For m = 100, bm = 64 and 4 parts this is 512 elements, or 8
            // workgroups; 100 * 4 would give only 7 and lose a tile. The output goes to the
            // scratch, not to d.
            ovra_vk_dispatch_pipeline(ctx, subctx, pipeline, {a, b, split_k_buffer, split_k_buffer}, pc,
                                      {(m + bm - 1) / bm * bm * split_k, n, zc});
        }
        // All partial sums must be written before the reduction adds them up.
        ovra_vk_sync_buffers(ctx, subctx);
        const uint64_t count = (uint64_t)m * n * batch;
        const vk_pipeline& r = ctx->device->pipeline_split_k_reduce;
        prepare(ctx, r);
        // The reduction turns split_k partial values into each of the `count` results, so the
        // scratch holds count * split_k floats. Its elements are folded over a 2D grid when they
        // exceed one row of 512 workgroups.
        const vk_op_split_k_reduce_push_constants rc = {(uint32_t)count, split_k};
        const std::array<uint32_t, 3> elements = ovra_vk_fold_elements(count, r->wg_denoms[0], lim[1]);
        OVRA_ASSERT(elements[0] != 0);
        ovra_vk_dispatch_pipeline(ctx, subctx, r, {split_k_buffer, d}, rc, elements);
        ctx->prealloc_split_k_need_sync = true;
        return;
    }
    // Without columns there is nothing to record, and no descriptor set is requested.
    if (n == 0) return;
    // One set for each turn of the two nested loops below, column blocks times batch blocks. With
    // gn = 4194240, n = 5000000 and 4 batches within one z range, that is 2.
    const uint32_t blocks = (uint32_t)(((uint64_t)n + gn - 1) / gn * ((batch + gz - 1) / gz));
    prepare(ctx, pipeline, blocks);
    const vk_fastdiv f12 = ovra_vk_fastdiv_values(ne12), fb2 = ovra_vk_fastdiv_values(broadcast2),
                     fb3 = ovra_vk_fastdiv_values(broadcast3);
    for (uint64_t n_base = 0; n_base < n; n_base += gn) {
        OVRA_ASSERT(n_base * b_col_bytes < b.size && n_base * d_col_bytes < d.size);
        // The sizes are reduced by subtraction below, which has no meaning for the VK_WHOLE_SIZE
        // marker.
        OVRA_ASSERT(b.size != VK_WHOLE_SIZE && d.size != VK_WHOLE_SIZE);
        // Later column blocks are reached by moving the bindings of b and d forward, so each
        // dispatch numbers its columns from 0. The weights stay bound as a whole.
        const vk_buffer_range bb = {b.buffer, b.offset + n_base * b_col_bytes, b.size - n_base * b_col_bytes};
        const vk_buffer_range dd = {d.buffer, d.offset + n_base * d_col_bytes, d.size - n_base * d_col_bytes};
        const uint32_t nc = (uint32_t)std::min<uint64_t>(gn, n - n_base);
        for (uint32_t z = 0; z < batch; z += std::min(gz, batch - z)) {
            const uint32_t zc = std::min(gz, batch - z);
            vk_mat_mat_push_constants pc = {};
            pc.M = m, pc.N = nc, pc.K = k;
            pc.stride_a = stride_a, pc.stride_b = stride_b, pc.stride_d = stride_d;
            pc.batch_stride_a = batch_stride_a, pc.batch_stride_b = batch_stride_b, pc.batch_stride_d = batch_stride_d;
            pc.base_work_group_z = z, pc.num_batches = batch, pc.k_split = k;
            pc.ne02 = ne02, pc.ne12 = ne12, pc.broadcast2 = broadcast2, pc.broadcast3 = broadcast3;
            // Counted from the first column of this block, like the moved bindings.
            pc.padded_N = padded_n - (uint32_t)n_base;
            pc.ne12_mp = f12.mp, pc.broadcast2_mp = fb2.mp, pc.broadcast3_mp = fb3.mp;
            pc.div_Ls1 = fb3.L << 16 | fb2.L << 8 | f12.L;
            // The pipeline has four bindings; the fourth serves partial results, so d is simply
            // repeated here.
            ovra_vk_dispatch_pipeline(ctx, subctx, pipeline, {a, bb, dd, dd}, pc, {m, nc, zc});
        }
    }
}

// ---- the tiled encoder ----

static void mul_mat_mat(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                        const ovra_tensor* src1, ovra_tensor* dst, bool disable_split_k) {
    // Chooses the activation type first, then a pipeline set for the weights with that type, and
    // expands the weights if there is none. After that it places the operands, converting what
    // cannot be read in place, and decides how K is divided. Only then are the partials scratch
    // sized and the dispatch recorded. The weights use the x scratch and the activations the y
    // scratch, so both can be converted for one product.
    vk_device_struct& dev = *ctx->device;
    const int32_t prec = (int32_t)ovra_get_prec(dst);
    const ovra_type f16_type = src0->type == OVRA_TYPE_BF16 ? OVRA_TYPE_BF16 : OVRA_TYPE_F16;
    // Integer-dot sets read packed f32 activations quantised to q8_1; cooperative matrices take
    // the f32 activations of block-type weights converted once to f16 rather than streamed as
    // f32 through every tile.
    const bool quantize_b = (dev.integer_dot_product || dev.coopmat_int_support) && src1->type == OVRA_TYPE_F32 &&
                            !needs_copy(ctx, src1) && src1->ne[0] * src1->ne[1] % 4 == 0 &&
                            ovra_vk_src1_hint_allows_q8_1(dst);
    const bool prefer_f16 = (dev.coopmat_support || dev.coopmat2) && ovra_is_quantized(src0->type) &&
                            src1->type == OVRA_TYPE_F32;
    // The same arguments as in the lookup below matter: the answer is a type for which a set
    // exists, or f16_type when none was found.
    const ovra_type b_type =
        ovra_vk_choose_matmul_b_type(dev, src0->type, src1, f16_type, prec, false, quantize_b, prefer_f16);
    ovra_type a_type = src0->type;
    const vk_matmul_pipeline_set* set = ovra_vk_find_mul_mat_pipeline(dev, a_type, b_type, prec, false, false);
    bool dequant_a = false;
    if (set == nullptr && ovra_vk_get_to_fp16_pipeline(ctx, a_type)) {
        // No set reads these weights with these activations (f32 weights on cooperative matrices 2):
        // expand them to f16 first.
        dequant_a = true;
        // Only the weights change type; b_type stays as chosen and the set is looked up once more
        // with the new pair.
        a_type = OVRA_TYPE_F16;
        set = ovra_vk_find_mul_mat_pipeline(dev, a_type, b_type, prec, false, false);
    }
    OVRA_ASSERT(set != nullptr);  // mmp_map != nullptr
    const bool q8 = b_type == OVRA_TYPE_Q8_1;
    const bool copy_a = !dequant_a && needs_copy(ctx, src0);
    // Packed in the y scratch: converted, copied out of its strides or quantised.
    const bool copy_b = q8 || needs_copy(ctx, src1) || b_type != src1->type;
    // The strided copy handles plain element types; block types must already be packed and
    // aligned.
    OVRA_ASSERT(!copy_a || !ovra_is_quantized(src0->type));

    const uint32_t m = (uint32_t)src0->ne[1], n = (uint32_t)src1->ne[1], k = (uint32_t)src0->ne[0];
    // In-place weights are bound in whole 4-byte words, since the data of a block type can end in
    // the middle of one.
    const vk_buffer_range a = dequant_a ? dequant_to_scratch(ctx, subctx, src0)
                              : copy_a  ? copy_to_scratch(ctx, subctx, src0, src0->type, true)
                                        : ovra_vk_word_subbuffer(ctx, src0);
    const vk_buffer_range b = q8       ? quantize_to_scratch(ctx, subctx, src1)
                              : copy_b ? copy_to_scratch(ctx, subctx, src1, b_type, false)
                                       : ovra_vk_tensor_subbuffer(ctx, src1, false);
    const vk_buffer_range d = ovra_vk_tensor_subbuffer(ctx, dst, false);
    const bool packed_a = dequant_a || copy_a;
    // A converted operand is packed, so its strides follow from its shape. One read in place keeps
    // the strides of its tensor, turned into elements.
    const uint32_t stride_a = packed_a ? k : elements_stride(src0, 1);
    const uint32_t stride_b = copy_b ? (uint32_t)src1->ne[0] : elements_stride(src1, 1);
    const uint32_t batch_stride_a = packed_a ? k * m : elements_stride(src0, 2);
    const uint32_t batch_stride_b = copy_b ? (uint32_t)(src1->ne[0] * src1->ne[1]) : elements_stride(src1, 2);
    // The stream-k companion of the set, where the path has one, for aligned shapes only.
    const vk_matmul_pipeline_set* sk_set =
        dev.coopmat2 && !dev.disable_stream_k && !disable_split_k
            ? ovra_vk_find_mul_mat_pipeline(dev, a_type, b_type, prec, false, true)
            : nullptr;
    // The aligned pipelines are used only if K is a multiple of the tile's alignment and both m
    // and n exceed 8. q8_1 activations take the unaligned pipeline.
    const uint32_t align = ovra_vk_select_matmul_alignment(dev, *set, m, n, 0);
    const bool aligned = !q8 && k % align == 0 && m > 8 && n > 8;
    // The stream-k set has tile sizes of its own, so K is tested again against the alignment of
    // the pair chosen there.
    if (sk_set && !(k % ovra_vk_select_matmul_alignment(dev, *sk_set, m, n, 0) == 0 && m > 8 && n > 8)) sk_set = nullptr;
    vk_pipeline p = ovra_vk_select_matmul_pipeline(dev, *set, m, n, aligned, 0);
    const uint32_t ne02 = (uint32_t)src0->ne[2], ne12 = (uint32_t)src1->ne[2];
    const uint32_t batch = (uint32_t)(src1->ne[2] * src1->ne[3]);
    const uint32_t stride_d = elements_stride(dst, 1), batch_stride_d = elements_stride(dst, 2);
    // Split partials are laid out like a packed result: only a packed dst can take them.
    uint32_t split_k = 1, groups = 0;
    // In 64 bits, because m * n * batch can exceed 32 bits; the condition below then keeps such
    // products away from the splitting paths.
    const uint64_t count = (uint64_t)m * n * batch;
    const uint64_t range = dev.properties.limits.maxStorageBufferRange;
    if (stride_d == m && (uint64_t)batch_stride_d == (uint64_t)m * n && count <= UINT32_MAX) {
        // Columns within the set's narrow tile: a thin product that splits K to fill the device.
        const bool small_n = set->back().narrow_n != 0 && n <= set->back().narrow_n;
        // The number of parts is lowered next until all partials fit one binding: count * 4 *
        // split_k bytes.
        split_k = ovra_vk_select_split_k(dev, m, n, k, disable_split_k, p, small_n);
        while (split_k > 1 && count * 4 * split_k > range) split_k--;
        if (sk_set) {
            vk_pipeline ps = ovra_vk_select_matmul_pipeline(dev, *sk_set, m, n, true, 0);
            // Evaluated with the final split_k, since stream-k is compared with the dispatch that
            // would otherwise be recorded.
            groups = ovra_vk_select_stream_k(dev, ps, m, n, k, stride_d, batch, split_k, disable_split_k);
            // Each workgroup reserves one tile of floats: 64 x 64 tiles and 32 groups take 524288
            // bytes. If that exceeds a binding, streaming is dropped and split_k stays in force.
            if ((uint64_t)ps->wg_denoms[0] * ps->wg_denoms[1] * groups * 4 > range) groups = 0;
            if (groups > 0) p = ps;
        }
    }
    // A weight past the storage range takes the pipeline's 64-bit-indexing variant when it has one.
    if (ovra_nbytes(src0) > range) p = ovra_vk_64b_variant(p);
    vk_buffer_range sk = d;
    const uint64_t sk_size = groups > 0 ? (uint64_t)p->wg_denoms[0] * p->wg_denoms[1] * groups * 4
                             : split_k > 1 ? count * 4 * split_k
                                           : 0;
    // The scratch may be replaced while growing, so its range is built only afterwards.
    if (sk_size > 0) {
        grow_scratch(ctx, subctx, ctx->prealloc_size_split_k, sk_size);
        sk = {ctx->prealloc_split_k, 0, sk_size};
    }
    // split_k is passed as 1 when streaming, so that only one scheme is active. The ratios of the
    // batch counts tell the shader how often a weight matrix is reused: 4 activation batches on 2
    // weight batches give 2. Columns quantised to q8_1 advance by 36 bytes per 32 values, so a
    // stride of 4096 is 4608 bytes.
    ovra_vk_matmul_dispatch(ctx, subctx, p, a, b, d, sk, m, n, k, stride_a, stride_b, stride_d, batch_stride_a,
                            batch_stride_b, batch_stride_d, groups > 0 ? 1 : split_k, groups, batch, ne02, ne12, ne12 / ne02,
                            (uint32_t)(src1->ne[3] / src0->ne[3]), n,
                            q8 ? (uint64_t)stride_b / 32 * 36 : (uint64_t)stride_b * ovra_type_size(b_type),
                            dst->nb[1]);
}

// ---- the matrix-vector encoder ----

static void mul_mat_vec(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                        const ovra_tensor* src1, ovra_tensor* dst, bool swap, const ovra_tensor* fuse0 = nullptr,
                        const ovra_tensor* fuse1 = nullptr) {
    // Treats src0 as the matrix and src1 as one vector per batch, or as a few columns on a single
    // matrix. `swap` is set by the router when it has exchanged the operands; fuse0 and fuse1 are
    // optional tensors added to the result within the same dispatch.
    vk_device_struct& dev = *ctx->device;
    const uint32_t ne00 = (uint32_t)src0->ne[0], ne01 = (uint32_t)src0->ne[1];
    const uint32_t ne10 = (uint32_t)src1->ne[0], ne11 = (uint32_t)src1->ne[1];
    const uint32_t ne12 = (uint32_t)src1->ne[2], ne13 = (uint32_t)src1->ne[3];
    // The two cases use the batch strides differently below, so several columns and several
    // batches cannot be combined.
    OVRA_ASSERT(ne11 == 1 || ne12 * ne13 == 1);
    const bool copy_a = needs_copy(ctx, src0);
    // Brain-float vectors are widened to f32 on the way to packed order.
    const ovra_type y_type = src1->type == OVRA_TYPE_BF16 ? OVRA_TYPE_F32 : src1->type;
    const bool copy_b = needs_copy(ctx, src1) || y_type != src1->type;
    OVRA_ASSERT(!copy_a || !ovra_is_quantized(src0->type));
    // Activations quantised to q8_1 for the integer-dot kernels, where the device and the shape favour them.
    bool quantize_b = dev.int_dot_signed_accelerated && src1->type == OVRA_TYPE_F32 && !copy_b &&
                      (uint64_t)ne10 * ne11 % 4 == 0 && (swap || ovra_vk_src1_hint_allows_q8_1(dst)) &&
                      ovra_vk_use_mul_mat_vec_q8_1(dev, ne01, ne11, ne10, src0->type);
    // The activation hint on dst describes its second operand, which after an exchange is the
    // matrix here, so it is ignored when `swap` is set.
    vk_pipeline p = quantize_b ? ovra_vk_get_dequantize_mul_mat_vec(dev, src0->type, OVRA_TYPE_Q8_1, ne11, ne01, ne00)
                               : nullptr;
    // Reached both when quantising was not wanted and when no q8_1 kernel exists for this weight
    // type. quantize_b has to be cleared, or the activations would be quantised for a kernel that
    // reads floats.
    if (!p) {
        quantize_b = false;
        p = ovra_vk_get_dequantize_mul_mat_vec(dev, src0->type, y_type, ne11, ne01, ne00);
    }
    OVRA_ASSERT(p != nullptr);  // dmmv != nullptr
    if (ovra_nbytes(src0) > dev.properties.limits.maxStorageBufferRange) p = ovra_vk_64b_variant(p);
    const vk_buffer_range x = copy_a ? copy_to_scratch(ctx, subctx, src0, src0->type, true)
                                     : ovra_vk_word_subbuffer(ctx, src0);
    const vk_buffer_range y = quantize_b ? quantize_to_scratch(ctx, subctx, src1)
                              : copy_b   ? copy_to_scratch(ctx, subctx, src1, y_type, false)
                                         : ovra_vk_tensor_subbuffer(ctx, src1, false);
    const vk_buffer_range d = ovra_vk_tensor_subbuffer(ctx, dst, false);

    uint32_t batch_stride_a, batch_stride_b, batch_stride_d;
    // With one column the strides step from batch to batch. With several, the matrix does not move
    // (stride 0), while vectors and results advance by one column each.
    if (ne11 < 2) {
        batch_stride_a = copy_a ? ne00 * ne01 : elements_stride(src0, 2);
        batch_stride_b = copy_b || quantize_b ? ne11 * ne10 : elements_stride(src1, 2);
        batch_stride_d = (uint32_t)(dst->ne[0] * dst->ne[1]);
    } else {
        batch_stride_a = 0, batch_stride_b = ne10, batch_stride_d = ne01;
    }
    const auto& lim = dev.properties.limits.maxComputeWorkGroupCount;
    uint32_t groups_x = ne01, groups_z = 1;
    // Rows beyond the x limit are folded over 64 layers in z: 70000 rows with a limit of 65535
    // become 1094 x 64 = 70016, so a few positions lie past the last row.
    if (ne01 > lim[0]) groups_z = 64, groups_x = (ne01 + 63) / 64;
    const uint32_t batch = ne12 * ne13;
    // Fused additions of tensors shaped like the result: bindings 3 and 4. An unused one repeats the
    // vectors, which no dispatch writes: the result there would be a hazard between batch blocks.
    const vk_buffer_range f0 = fuse0 ? ovra_vk_tensor_subbuffer(ctx, fuse0, false) : y;
    const vk_buffer_range f1 = fuse1 ? ovra_vk_tensor_subbuffer(ctx, fuse1, false) : y;
    const uint32_t flags = (fuse0 ? 1u : 0u) | (fuse1 ? 2u : 0u);
    prepare(ctx, p, (batch + lim[1] - 1) / lim[1]);
    // Batches run along y, limited by the device, so large counts are recorded in blocks. b0 gives
    // the first batch of the block, and the number of turns equals the sets requested above.
    for (uint32_t b0 = 0; b0 < batch; b0 += std::min(lim[1], batch - b0)) {
        const uint32_t bc = std::min(lim[1], batch - b0);
        const vk_mat_vec_push_constants pc = {ne00, ne10, ne10, ne01, batch_stride_a, batch_stride_b, batch_stride_d,
                                              flags, b0, (uint32_t)src0->ne[2], ne12, ne12 / (uint32_t)src0->ne[2],
                                              ne13 / (uint32_t)src0->ne[3]};
        ovra_vk_dispatch_pipeline(ctx, subctx, p, {x, y, d, f0, f1}, pc, {groups_x, bc, groups_z});
    }
}

// ---- the expert matrix-vector encoder ----

// One dispatch per token; each workgroup reads its expert from the ids.
static void mul_mat_id_vec(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                           const ovra_tensor* src1, const ovra_tensor* ids, ovra_tensor* dst,
                           const ovra_tensor* fuse0 = nullptr, const ovra_tensor* fuse1 = nullptr,
                           uint32_t fusion_flags = 0) {
    // Each result column belongs to one pair of token and expert slot. The ids hold nei0 expert
    // indices for each of nei1 tokens, and the shader uses them to find the matrix within src0, so
    // the weights are bound whole and each token gets a dispatch of nei0 groups in y.
    vk_device_struct& dev = *ctx->device;
    OVRA_ASSERT(ids->type == OVRA_TYPE_I32);
    const uint32_t ne00 = (uint32_t)src0->ne[0], ne01 = (uint32_t)src0->ne[1];
    const uint32_t ne10 = (uint32_t)src1->ne[0], ne11 = (uint32_t)src1->ne[1];
    const uint32_t nei0 = (uint32_t)ids->ne[0], nei1 = (uint32_t)ids->ne[1];
    const bool copy_a = needs_copy(ctx, src0);
    // The expert vectors are f32: other activations are widened on the way to packed order.
    const bool copy_b = needs_copy(ctx, src1) || src1->type != OVRA_TYPE_F32;
    OVRA_ASSERT(!copy_a || !ovra_is_quantized(src0->type));
    // Packed f32 activations quantised to q8_1 for the integer-dot kernels, where the device favours them.
    bool quantize_b = dev.int_dot_signed_accelerated && src1->type == OVRA_TYPE_F32 && !copy_b &&
                      (uint64_t)ne10 * ne11 % 4 == 0 && ovra_vk_src1_hint_allows_q8_1(dst) &&
                      ovra_vk_use_mul_mat_vec_q8_1(dev, ne01, (uint32_t)src1->ne[2], ne10, src0->type);
    vk_pipeline p = quantize_b ? ovra_vk_get_dequantize_mul_mat_vec_id(dev, src0->type, OVRA_TYPE_Q8_1, ne01, ne00)
                               : nullptr;
    // As in mul_mat_vec, a missing q8_1 kernel leads back to f32 vectors, and quantize_b must
    // follow.
    if (!p) {
        quantize_b = false;
        p = ovra_vk_get_dequantize_mul_mat_vec_id(dev, src0->type, OVRA_TYPE_F32, ne01, ne00);
    }
    OVRA_ASSERT(p != nullptr);  // dmmv != nullptr
    if (ovra_nbytes(src0) > dev.properties.limits.maxStorageBufferRange) p = ovra_vk_64b_variant(p);
    const vk_buffer_range x = copy_a ? copy_to_scratch(ctx, subctx, src0, src0->type, true)
                                     : ovra_vk_word_subbuffer(ctx, src0);
    const vk_buffer_range y = quantize_b ? quantize_to_scratch(ctx, subctx, src1)
                              : copy_b   ? copy_to_scratch(ctx, subctx, src1, OVRA_TYPE_F32, false)
                                         : ovra_vk_tensor_subbuffer(ctx, src1, false);
    const vk_buffer_range d = ovra_vk_tensor_subbuffer(ctx, dst, false);
    const vk_buffer_range id = ovra_vk_tensor_subbuffer(ctx, ids, false);
    // The step from one expert's matrix to the next, in elements.
    const uint32_t batch_stride_a = copy_a ? ne00 * ne01 : elements_stride(src0, 2);
    const uint32_t batch_stride_b = copy_b || quantize_b ? ne10 * ne11 : elements_stride(src1, 2);
    const uint32_t batch_stride_d = (uint32_t)(dst->ne[0] * dst->ne[1]);
    const auto& lim = dev.properties.limits.maxComputeWorkGroupCount;
    uint32_t groups_x = ne01, groups_z = 1;
    // The same folding over 64 layers as in mul_mat_vec, for more rows than the x limit allows.
    if (ne01 > lim[0]) groups_z = 64, groups_x = (ne01 + 63) / 64;
    // Unused fused operands repeat the vectors (the result would be a hazard between the tokens' dispatches).
    const vk_buffer_range f0 = fuse0 ? ovra_vk_tensor_subbuffer(ctx, fuse0, false) : y;
    const vk_buffer_range f1 = fuse1 ? ovra_vk_tensor_subbuffer(ctx, fuse1, false) : y;
    // One descriptor set per token, matching the loop below.
    prepare(ctx, p, nei1);
    for (uint32_t i = 0; i < nei1; i++) {
        // The token index i selects the row of ids and the result matrix. The distance between
        // rows of ids is passed in 4-byte entries rather than bytes, so the ids may have gaps
        // between their rows.
        const vk_mat_vec_id_push_constants pc = {ne00, ne10, ne10, ne01, batch_stride_a, batch_stride_b,
                                                 batch_stride_d, fusion_flags, nei0, ne11, i,
                                                 (uint32_t)(ids->nb[1] / 4)};
        ovra_vk_dispatch_pipeline(ctx, subctx, p, {x, y, d, f0, f1, id}, pc, {groups_x, nei0, groups_z});
    }
}

// Sends shapes the vector kernels do not take to the tiled expert encoder.
// ovra_vk_supports_mul_mat_id branches on the same predicate, so what it approves is what gets
// recorded here.
void ovra_vk_mul_mat_id(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* dst) {
    if (!ovra_vk_mul_mat_id_vec_ok(dst)) {
        ovra_vk_mul_mat_id_mat(ctx, subctx, dst->src[0], dst->src[1], dst->src[2], dst);
        return;
    }
    mul_mat_id_vec(ctx, subctx, dst->src[0], dst->src[1], dst->src[2], dst);
}

// The vector encoders with fused follow-up nodes, for the fusion encoder.
void ovra_vk_mm_vec_fused(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                          const ovra_tensor* src1, ovra_tensor* dst, const ovra_tensor* fuse0,
                          const ovra_tensor* fuse1) {
    mul_mat_vec(ctx, subctx, src0, src1, dst, false, fuse0, fuse1);
}
void ovra_vk_mm_id_vec_fused(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                             const ovra_tensor* src1, const ovra_tensor* ids, ovra_tensor* dst,
                             const ovra_tensor* fuse0, const ovra_tensor* fuse1, uint32_t fusion_flags) {
    mul_mat_id_vec(ctx, subctx, src0, src1, ids, dst, fuse0, fuse1, fusion_flags);
}

// Mirrors the assertions and conversions of the expert encoders, so that an accepted node does not
// fail while it is being recorded.
bool ovra_vk_supports_mul_mat_id(const vk_device_struct& d, const ovra_tensor* op) {
    const ovra_tensor* a = op->src[0];
    const ovra_tensor* b = op->src[1];
    const ovra_tensor* ids = op->src[2];
    // The ids are read as consecutive 32-bit integers within a row.
    if (ids == nullptr || ids->type != OVRA_TYPE_I32 || ids->nb[0] != 4) return false;
    if (!ovra_vk_mul_mat_id_vec_ok(op)) return ovra_vk_supports_mul_mat_id_mat(d, op);
    if (!mul_mat_type(a->type) || op->type != OVRA_TYPE_F32 || !ovra_is_contiguous(op)) return false;
    if (b->type != OVRA_TYPE_F32 && b->type != OVRA_TYPE_F16 && b->type != OVRA_TYPE_BF16) return false;
    const uint64_t range = d.properties.limits.maxStorageBufferRange;
    if (ovra_nbytes(a) > range && !ovra_vk_weight_past_range_ok(d, a)) return false;
    // Block types cannot go through the strided copy, so they must already be packed.
    if (ovra_is_quantized(a->type) && !ovra_is_contiguous(a)) return false;
    // A strided weight is copied into the x scratch, which has to fit one binding.
    if (!ovra_is_contiguous(a) && ovra_nbytes(a) > range) return false;
    // Allows for activations widened to f32, at 4 bytes per value, whatever type they have now.
    if (4 * (uint64_t)ovra_nelements(b) > range) return false;
    return true;
}

// ---- the router ----

static bool swapped_shape(const ovra_tensor* src0, const ovra_tensor* src1, const ovra_tensor* dst) {
    // A single weight row times many columns is the same set of dot products as a matrix of
    // activations times one vector. With src0 of 4096 x 1 and src1 of 4096 x 100 the result is 1 x
    // 100; exchanged, the kernel writes 100 rows, which is the same memory layout for a packed
    // dst. Few columns are left to the ordinary vector kernels.
    return (src0->type == OVRA_TYPE_F32 || src0->type == OVRA_TYPE_F16) && mul_mat_type(src1->type) &&
           dst->ne[0] == 1 && dst->ne[1] > (int64_t)mul_mat_vec_max_cols && src0->ne[2] == 1 && src0->ne[3] == 1 &&
           src1->ne[2] == 1 && src1->ne[3] == 1 && ovra_is_contiguous(src0) && ovra_is_contiguous(src1) &&
           ovra_is_contiguous(dst);
}

// Adds the alignment tests, which need the context and so are missing from the support check. The
// router applies them only to activations that are not block types, since it has another path for
// those.
static bool swapped_vector(ovra_backend_vk_context* ctx, const ovra_tensor* src0, const ovra_tensor* src1,
                           const ovra_tensor* dst) {
    return swapped_shape(src0, src1, dst) && get_misalign_bytes(ctx, src0) == 0 &&
           get_misalign_bytes(ctx, src1) == 0 && get_misalign_bytes(ctx, dst) == 0;
}

// On coopmat2 devices with narrow tiled products enabled, more than 4 columns go to the tiled
// encoder instead.
uint32_t ovra_vk_mul_mat_vec_col_limit(const vk_device_struct& d) {
    return d.coopmat2 && !d.disable_narrow_mul_mat ? 4 : mul_mat_vec_max_cols;
}

// A product the matrix-vector kernels compute: one column, or a few of a single matrix.
static bool vector_product(const vk_device_struct& d, const ovra_tensor* src1, const ovra_tensor* dst) {
    // A single column may have any number of batches, while several columns need a single one.
    // This matches the assertion at the top of mul_mat_vec.
    return dst->ne[1] == 1 ||
           (dst->ne[1] <= (int64_t)ovra_vk_mul_mat_vec_col_limit(d) && src1->ne[2] * src1->ne[3] == 1);
}

// Computes how many weight rows one block may hold if the weight is cut along its rows. Half of
// the storage range bounds the size, and the count is rounded down so that every block starts on
// the binding alignment in both src0 and dst. The result is 0 if not even one aligned step fits,
// and ovra_vk_supports_mul_mat refuses such weights.
uint64_t ovra_vk_mul_mat_block_rows(const vk_device_struct& d, const ovra_tensor* src0) {
    const uint64_t range = d.properties.limits.maxStorageBufferRange;
    const uint64_t align = std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment);
    uint64_t rows = range / (2 * src0->nb[1]);
    // Both block offsets (rows x 4 bytes of dst, rows x nb[1] of src0) land on the binding alignment.
    auto step = [&](uint64_t bytes) {
        // Euclid's algorithm leaves the greatest common divisor in g, and align / g is the
        // smallest number of rows whose bytes are a multiple of the alignment.
        uint64_t g = align, b = bytes;
        while (b != 0) {
            const uint64_t t = g % b;
            g = b, b = t;
        }
        return align / g;
    };
    // For a 64-byte alignment and rows of 4608 bytes the steps are 16 (16 * 4 = 64) and 1. Their
    // common multiple is 16, so with a range of 134217728 the 14563 rows that fit become 14560.
    const uint64_t s4 = step(4), sr = step(src0->nb[1]);
    uint64_t l = s4;
    while (l % sr != 0) l += s4;
    return rows / l * l;
}

// A weight over the storage-buffer range in blocks of rows, each within it.
static void mul_mat_row_blocks(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                               const ovra_tensor* src1, ovra_tensor* dst) {
    // Each turn multiplies a slice of weight rows by all of src1 and writes the matching rows of
    // dst. src1 is passed on unchanged, so a conversion into the y scratch made for the first
    // block can be reused by the later ones.
    const uint64_t rows = ovra_vk_mul_mat_block_rows(*ctx->device, src0);
    OVRA_ASSERT(rows >= 1);
    for (int64_t r0 = 0; r0 < dst->ne[0]; r0 += (int64_t)rows) {
        const int64_t n = std::min<int64_t>((int64_t)rows, dst->ne[0] - r0);
        // Local copies of the headers; they refer to the original data and need to last only while
        // the block is being recorded.
        ovra_tensor d = *dst, a = *src0;
        d.ne[0] = n;
        d.view_offs = dst->view_offs + r0 * dst->nb[0];
        // Points at the tensor that owns the data, even when dst is itself a view, with view_offs
        // counted from there. The slice keeps the column stride of the whole dst, so its columns
        // are not packed.
        d.view_src = dst->view_src ? dst->view_src : dst;
        d.data = (char*)dst->data + r0 * dst->nb[0];
        a.ne[1] = n;
        a.view_offs = src0->view_offs + r0 * src0->nb[1];
        a.view_src = src0->view_src ? src0->view_src : const_cast<ovra_tensor*>(src0);
        a.data = (char*)src0->data + r0 * src0->nb[1];
        // Splitting K is turned off, as its partial results need a packed destination.
        mul_mat_mat(ctx, subctx, &a, src1, &d, true);
    }
}

// A product with a matrix marked Walsh-Hadamard that the transform computes from
// src1 alone: f32 output rows as long as the input rows (a non-square matrix would
// make the transform write past them), a length with a transform pipeline.
static bool hadamard_product(const vk_device_struct& d, const ovra_tensor* dst) {
    // Holds only if every condition of the transform is met; otherwise the product is computed
    // like any other, with the matrix as it is. The router and the support check both ask here, so
    // their decisions agree.
    const ovra_tensor* src1 = dst->src[1];
    if (dst->op_params[1] != 1 || dst->type != OVRA_TYPE_F32) return false;
    if (src1->type != OVRA_TYPE_F32 && src1->type != OVRA_TYPE_F16) return false;
    // A negative index means there is no transform for this row length and must be ruled out
    // before it is used on the tables below.
    const int i = ovra_vk_fwht_size_index(src1->ne[0]);
    if (i < 0 || dst->ne[0] != src1->ne[0] || d.fwht_rows_per_workgroup[i] == 0) return false;
    const vk_pipeline& p = src1->type == OVRA_TYPE_F16 ? d.pipeline_fwht_f16[i] : d.pipeline_fwht_f32[i];
    return p != nullptr && ovra_is_contiguous(src1);
}

// Only a single result matrix can be cut this way; batched products with such a weight depend on
// the 64-bit-indexing variant instead.
static bool row_blocks_shape(const vk_device_struct& d, const ovra_tensor* src0, const ovra_tensor* dst) {
    return dst->ne[2] == 1 && dst->ne[3] == 1 && ovra_nbytes(src0) > d.properties.limits.maxStorageBufferRange;
}

// Tries the special forms before the general ones, and the order matters. An oversized weight
// comes first because it must not be bound whole. The transform follows, then the cache kernels,
// which report whether they recorded the product, then the exchanged vector form. What remains
// goes to the vector or the tiled encoder. ovra_vk_supports_mul_mat has to be kept in step with
// this order.
void ovra_vk_mul_mat(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    if (row_blocks_shape(*ctx->device, src0, dst)) {
        mul_mat_row_blocks(ctx, subctx, src0, src1, dst);
        return;
    }
    if (hadamard_product(*ctx->device, dst)) {
        OVRA_ASSERT(ovra_is_contiguous(dst));
        ovra_vk_fwht(ctx, subctx, src1, dst);
        return;
    }
    if (ovra_vk_mul_mat_vec_cache_kernels(ctx, subctx, src0, src1, dst)) return;
    // Block-type activations have no other path, as they can serve only as the matrix; float ones
    // are exchanged only if all three tensors are aligned.
    if (swapped_shape(src0, src1, dst) && (ovra_is_quantized(src1->type) || swapped_vector(ctx, src0, src1, dst))) {
        // A single weight row: the activations are the matrix, the row the vector.
        mul_mat_vec(ctx, subctx, src1, src0, dst, true);
        return;
    }
    if (vector_product(*ctx->device, src1, dst)) {
        mul_mat_vec(ctx, subctx, src0, src1, dst, false);
    } else {
        mul_mat_mat(ctx, subctx, src0, src1, dst, false);
    }
}

// 32-bit indices, and a binding within the storage-buffer range with its misalignment.
static bool operand_fits(const vk_device_struct& d, const ovra_tensor* t) {
    if (ovra_nelements(t) >= (int64_t(1) << 31)) return false;
    const uint64_t align = std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment);
    // A view may start between two alignment points, and the binding then starts earlier and grows
    // by the difference: an offset of 100 with alignment 64 adds 36 bytes.
    const uint64_t misalign = t->view_src ? t->view_offs % align : 0;
    return ovra_nbytes(t) + misalign <= d.properties.limits.maxStorageBufferRange;
}

// Answers ahead of recording whether ovra_vk_mul_mat can compute this node. It checks the result
// and activations, then an oversized weight, then types and layouts, and finally the size of each
// conversion the chosen encoder would make, because the scratch helpers assert on that size.
bool ovra_vk_supports_mul_mat(const vk_device_struct& d, const ovra_tensor* op) {
    const ovra_tensor* a = op->src[0];
    const ovra_tensor* b = op->src[1];
    // The transform reads the activations only (the matrix may be of any size or type).
    if (!row_blocks_shape(d, a, op) && hadamard_product(d, op)) {
        return operand_fits(d, b) && operand_fits(d, op) && ovra_is_contiguous(op);
    }
    // The weight is held only to the element limit here; one too large for a binding may still
    // pass through the branch below.
    if (!operand_fits(d, b) || !operand_fits(d, op) || ovra_nelements(a) >= (int64_t(1) << 31)) return false;
    if (!operand_fits(d, a)) {
        // A single result matrix is cut into row blocks; its rows must allow a block, read in place from
        // f32 activations or by a set of the weight type itself. A batched one needs the weight's
        // 64-bit-indexing variant.
        const bool single = op->ne[2] == 1 && op->ne[3] == 1;
        if (!single) {
            if (!ovra_vk_weight_past_range_ok(d, a)) return false;
        } else {
            // Row blocks read the weight in place, so it must be packed and allow at least one
            // aligned block.
            if (!ovra_is_contiguous(a) || ovra_vk_mul_mat_block_rows(d, a) < 1) return false;
            if (b->type != OVRA_TYPE_F32 && !(b->type == OVRA_TYPE_F16 && (a->type == OVRA_TYPE_F16 || a->type == OVRA_TYPE_F32)))
                return false;
            if (a->type == OVRA_TYPE_BF16) return false;
        }
    }
    if (!mul_mat_type(a->type) || op->type != OVRA_TYPE_F32 || !ovra_is_contiguous(op)) return false;
    // Block-type activations only as the matrix of the swapped vector product.
    if (ovra_is_quantized(b->type)) return swapped_shape(a, b, op);
    if (b->type != OVRA_TYPE_F32 && b->type != OVRA_TYPE_F16 && b->type != OVRA_TYPE_BF16) return false;
    // Block types are read in place: whole rows, packed.
    if (ovra_is_quantized(a->type) && !ovra_is_contiguous(a)) return false;
    // The same predicate the router uses, so the remaining checks concern the encoder that will
    // run.
    const bool vec = vector_product(d, b, op);
    const uint64_t range = d.properties.limits.maxStorageBufferRange;
    // Conversions into the scratch buffers must fit one binding.
    if (!ovra_is_contiguous(a) && ovra_nbytes(a) > range) return false;
    if (!ovra_is_contiguous(b) && ovra_nbytes(b) > range) return false;
    // Brain floats meet f32 by conversion of the activations (into one binding).
    if (b->type == OVRA_TYPE_BF16 && a->type != OVRA_TYPE_BF16 && 4 * (uint64_t)ovra_nelements(b) > range) return false;
    // The vector kernels need none of the f16 conversions tested below.
    if (vec) return true;
    // Tiled products read f32 or matching 16-bit activations.
    if (a->type == OVRA_TYPE_BF16) {
        // f32 activations are converted to bf16 for these weights, at 2 bytes per value.
        return b->type == OVRA_TYPE_BF16 || (b->type == OVRA_TYPE_F32 && 2 * (uint64_t)ovra_nelements(b) <= range);
    }
    if (b->type == OVRA_TYPE_BF16) return 4 * (uint64_t)ovra_nelements(b) <= range;
    // Cooperative matrices 2 read f16 operands only: f32 ones are converted into one binding.
    if (d.coopmat2 && a->type == OVRA_TYPE_F32 && 2 * (uint64_t)ovra_nelements(a) > range) return false;
    // Applies to the activations as well: 2 bytes for each value after conversion, within one
    // binding.
    if (d.coopmat2 && b->type == OVRA_TYPE_F32 && 2 * (uint64_t)ovra_nelements(b) > range) return false;
    if (b->type == OVRA_TYPE_F16 && a->type != OVRA_TYPE_F16 && a->type != OVRA_TYPE_F32) {
        // Expanded to f16 first.
        if (2 * (uint64_t)ovra_nelements(a) > range) return false;
    }
    return true;
}
