// The gated delta net on the Vulkan backend: the per-head-size subgroup
// geometry, the pipeline table, the record, the encoder and the support rule.
#include "vk-ops.h"
#include "ovra-vulkan-shaders.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>


// Runs the gated delta net and the state-space convolution on the Vulkan backend. At device setup
// the register functions fill the pipeline tables; for the delta net a geometry computed per head
// size chooses the shader module and the subgroup layout. The support rules refuse nodes whose
// layout the push-constant record cannot express. The encoders rely on that: they pick a pipeline,
// build the record from tensor shapes and strides, and dispatch with the bindings in a fixed
// order.
vk_gdn_geometry ovra_vk_gdn_geometry(const vk_device_struct& d, uint32_t S_V) {
    OVRA_ASSERT(is_pow2(S_V));
    const bool intel = d.vendor_id == 0x8086, nvidia = d.vendor_id == 0x10DE;
    vk_gdn_geometry g;
    g.gsg = d.subgroup_size;
    if (intel && d.subgroup_size_control && d.subgroup_min_size <= 16 && 16 <= d.subgroup_max_size) g.gsg = 16;
    g.cl8 = S_V == 128 && nvidia && g.gsg == 32 && d.subgroup_arithmetic && d.subgroup_clustered;
    if (intel) {
        g.lanes = std::min(g.gsg, S_V);
    } else if (S_V >= 128 && d.subgroup_clustered) {
        // A column is spread over this many lanes, so a subgroup holds gsg / lanes columns. With
        // heads of 128, a subgroup of 64 gives 8 lanes and 8 columns; one of 32 gives 4 lanes and
        // 8 columns, or 8 lanes and 4 columns when cl8 holds.
        g.lanes = g.cl8 ? 8 : std::max(g.gsg / 8, 1u);
    } else {
        g.lanes = std::min(S_V, g.gsg);
    }
    // Halves until lanes divides the subgroup and the head size, and the columns per subgroup
    // divide the head size. Heads of 16 on a subgroup of 64 pass at once with 16 lanes and 4
    // columns. At 1 the loop ends without a check, which leaves the asserts below to catch a bad
    // size.
    while (g.lanes > 1) {
        if (g.gsg % g.lanes == 0 && S_V % g.lanes == 0 && S_V % (g.gsg / g.lanes) == 0) break;
        g.lanes /= 2;
    }
    const uint32_t gdn_subgroup_size = g.gsg, lanes_per_column = g.lanes;
    OVRA_ASSERT((gdn_subgroup_size % lanes_per_column) == 0);
    OVRA_ASSERT((S_V % lanes_per_column) == 0);
    OVRA_ASSERT((S_V % (gdn_subgroup_size / lanes_per_column)) == 0);
    // Clustered operations are needed when one subgroup holds several columns of several lanes
    // each. If a column fills the subgroup or has a single lane, plain subgroup arithmetic is
    // enough. A device without the required feature gets the basic module.
    const bool multi = 1 < g.lanes && g.lanes < g.gsg;
    if (d.subgroup_arithmetic && d.subgroup_clustered && multi) {
        g.module = VK_GDN_CLUSTERED;
    } else if (d.subgroup_arithmetic && !multi) {
        g.module = VK_GDN_ARITHMETIC;
    } else {
        g.module = VK_GDN_BASIC;
    }
    g.full = g.module != VK_GDN_BASIC;
    return g;
}

void ovra_vk_register_recurrent_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    static const char* const modules[3] = {"gated_delta_net_f32_basic", "gated_delta_net_f32_arith",
                                           "gated_delta_net_f32_clustered"};
    // The position in this list is the first index of the table, and gdn_size_index maps head
    // sizes to the same positions, so the two must change together.
    const uint32_t sizes[4] = {16, 32, 64, 128};
    for (int s = 0; s < 4; s++) {
        const vk_gdn_geometry g = ovra_vk_gdn_geometry(d, sizes[s]);
        const ovra_vk_shader_module* m = ovra_vk_find_shader_module(modules[g.module]);
        if (m == nullptr) OVRA_ABORT("ovra_vulkan: no embedded shader module %s", modules[g.module]);
        for (uint32_t kda = 0; kda < 2; kda++) {
            for (uint32_t rep = 0; rep < 2; rep++) {
                const std::string name = "gated_delta_net_f32_d" + std::to_string(sizes[s]) + (kda ? "_kda" : "") +
                                         (rep ? "_rep" : "");
                // The 11 bindings are six sources, the destination and four replay inputs, in the
                // order in which the encoder pushes them. The count is the same without replay, so
                // the encoder has to fill the last four even then.
                ovra_vk_request_pipeline(d, pass, d.pipeline_gated_delta_net[s][kda][rep], name.c_str(), *m, 11,
                                         sizeof(vk_op_gated_delta_net_push_constants), {1, 1, g.gsg / g.lanes},
                                         {sizes[s], kda, g.gsg, g.lanes, g.cl8, rep}, 1, true, g.full, g.gsg);
            }
        }
    }
    // Only the presence of the variable counts, so an empty value disables the chunked form too.
    // It is read on the first call and then kept for the process.
    static const bool chunked_disabled = getenv("OVRA_VK_DISABLE_GDN_CHUNKED") != nullptr;
    ovra_vk_register_gdn_chunked_pipelines(d, pass, chunked_disabled);
}

void ovra_vk_register_gdn_chunked_pipelines(vk_device_struct& d, vk_shader_load_pass& pass, bool disabled) {
    // The chunks run on workgroup-scope brain-float matrices in workgroups of 128.
    if (disabled || !d.coopmat2 || !d.coopmat2_bf16_fa) return;
    const uint32_t rec = sizeof(vk_op_gated_delta_net_push_constants);
    const char* const names[2] = {"gated_delta_net_f32_cm2", "gated_delta_net_f32_cm2_rep"};
    for (int rep = 0; rep < 2; rep++) {
        const ovra_vk_shader_module* m = ovra_vk_find_shader_module(names[rep]);
        if (m == nullptr) OVRA_ABORT("ovra_vulkan: no embedded shader module %s", names[rep]);
        // Without replay this shader takes 7 bindings, the six sources and the destination; with
        // replay it takes 11. The encoder has to push exactly that many.
        ovra_vk_request_pipeline(d, pass, d.pipeline_gated_delta_net_chunked[rep], names[rep], *m, rep ? 11 : 7, rec,
                                 {1, 1, 1}, {}, 1, true, true, 32);
    }
}

static int gdn_size_index(int64_t S_V) {
    switch (S_V) {
        case 16: return 0;
        case 32: return 1;
        case 64: return 2;
        case 128: return 3;
        default: return -1;
    }
}

// Returns null for a type other than f32 or a head size outside the four, and the support rule
// turns that into a refusal. A gate as wide as the head selects the kda variant, a present src[6]
// the replay variant.
vk_pipeline ovra_vk_gdn_get_pipeline(const vk_device_struct& d, const ovra_tensor* dst) {
    const ovra_tensor* v = dst->src[2];
    const ovra_tensor* g = dst->src[3];
    if (dst->src[0]->type != OVRA_TYPE_F32 || dst->type != OVRA_TYPE_F32) return nullptr;
    const int s = gdn_size_index(v->ne[0]);
    if (s < 0) return nullptr;
    return d.pipeline_gated_delta_net[s][g->ne[0] == v->ne[0] ? 1 : 0][dst->src[6] != nullptr ? 1 : 0];
}

vk_op_gated_delta_net_push_constants ovra_vk_gated_delta_net_push_constants(const ovra_tensor* dst) {
    const ovra_tensor* q = dst->src[0];
    const ovra_tensor* k = dst->src[1];
    const ovra_tensor* v = dst->src[2];
    const ovra_tensor* beta = dst->src[4];
    const ovra_tensor* pk = dst->src[6];
    const ovra_tensor* pv = dst->src[7];
    const ovra_tensor* pg = dst->src[8];
    vk_op_gated_delta_net_push_constants p = {};
    p.H = (uint32_t)v->ne[1];
    p.n_tokens = (uint32_t)v->ne[2];
    p.n_seqs = (uint32_t)v->ne[3];
    // The element count of v, counted in floats and not bytes: a v of 64 x 8 x 100 x 2 gives
    // 102400.
    p.s_off = (uint32_t)(v->ne[0] * v->ne[1] * v->ne[2] * v->ne[3]);
    // Writes nb[1] to nb[3], converted to floats, into three consecutive words. The record must
    // therefore keep two more stride fields directly behind each field passed here. An absent
    // tensor yields zeros.
    auto strides = [](const ovra_tensor* t, uint32_t* w) {
        for (int i = 0; i < 3; i++) w[i] = t ? (uint32_t)(t->nb[i + 1] / 4) : 0;
    };
    strides(q, &p.sq1);
    strides(k, &p.sk1);
    strides(v, &p.sv1);
    strides(beta, &p.sb1);
    p.neq1 = (uint32_t)q->ne[1];
    // Sequences of v per sequence of q: 4 in v and 1 in q give 4. One ratio serves k as well,
    // because the support rule requires its ne[3] to equal that of q.
    p.rq3 = (uint32_t)(v->ne[3] / q->ne[3]);
    p.scale = 1.0f / sqrtf((float)v->ne[0]);
    p.K = (uint32_t)dst->op_params[0];
    if (pk != nullptr) {
        p.n_pend = (uint32_t)dst->op_params[1];
        p.keep = (uint32_t)dst->op_params[2];
    }
    strides(pk, &p.spk1);
    strides(pv, &p.spv1);
    strides(pg, &p.spg1);
    return p;
}

void ovra_vk_gated_delta_net(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* dst) {
    OVRA_ASSERT(dst->buffer != nullptr);
    vk_pipeline pipeline = ovra_vk_gdn_chunked_pipeline(*ctx->device, dst);
    const bool chunked = pipeline != nullptr;
    if (!chunked) pipeline = ovra_vk_gdn_get_pipeline(*ctx->device, dst);
    OVRA_ASSERT(pipeline != nullptr);
    ovra_vk_request_descriptor_sets(ctx, pipeline, 1);
    const vk_buffer_range q = ovra_vk_tensor_subbuffer(ctx, dst->src[0], false);
    std::vector<vk_buffer_range> bindings;
    for (int i = 0; i < 6; i++) bindings.push_back(ovra_vk_tensor_subbuffer(ctx, dst->src[i], false));
    bindings.push_back(ovra_vk_tensor_subbuffer(ctx, dst, false));
    // The chunked form without replay inputs takes no replay bindings.
    if (!chunked || dst->src[6] != nullptr) {
        for (int i = 6; i < 10; i++) {
            // The range of q stands in for an absent replay tensor, so that each declared binding
            // gets a valid buffer.
            bindings.push_back(dst->src[i] ? ovra_vk_tensor_subbuffer(ctx, dst->src[i], false) : q);
        }
    }
    const vk_op_gated_delta_net_push_constants pc = ovra_vk_gated_delta_net_push_constants(dst);
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline, bindings, pc, ovra_vk_gdn_elements(dst, chunked));
}

static bool aligned(const vk_device_struct& d, const ovra_tensor* t) {
    // Raising the limit to at least 1 keeps the modulo from dividing by zero. A tensor that is no
    // view counts as starting at offset 0.
    const uint64_t align = std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment);
    return (t->view_src ? t->view_offs : 0) % align == 0;
}

bool ovra_vk_recurrent_supports_op(const vk_device_struct& d, const ovra_tensor* op) {
    if (op->op != OVRA_OP_GATED_DELTA_NET) return false;
    // The form that writes its state back into the source runs on the CPU only.
    if (op->op_params[3] != 0) return false;
    for (int i = 0; i < 6; i++) {
        if (op->src[i] == nullptr || op->src[i]->type != OVRA_TYPE_F32 || !aligned(d, op->src[i])) return false;
    }
    if (op->type != OVRA_TYPE_F32 || !aligned(d, op)) return false;
    const ovra_tensor* q = op->src[0];
    const ovra_tensor* k = op->src[1];
    const ovra_tensor* v = op->src[2];
    if (gdn_size_index(v->ne[0]) < 0) return false;
    // The record carries one head count and one sequence ratio for q and k,
    // and no strides for the gate and the state: anything else stays on the CPU.
    if (q->ne[0] != v->ne[0] || k->ne[0] != v->ne[0] || k->ne[1] != q->ne[1] || k->ne[3] != q->ne[3]) return false;
    if (q->nb[0] != 4 || k->nb[0] != 4 || v->nb[0] != 4) return false;
    if (!ovra_is_contiguous(op->src[3]) || !ovra_is_contiguous(op->src[4]) || !ovra_is_contiguous(op->src[5])) {
        return false;
    }
    // Replay is all or nothing: once src[6] is set, src[7] to src[9] must be present too, the last
    // of them as i32.
    if (op->src[6] != nullptr) {
        for (int i = 6; i < 9; i++) {
            if (op->src[i] == nullptr || op->src[i]->type != OVRA_TYPE_F32 || !aligned(d, op->src[i])) return false;
        }
        if (op->src[9] == nullptr || op->src[9]->type != OVRA_TYPE_I32 || !aligned(d, op->src[9])) return false;
    }
    return ovra_vk_gdn_get_pipeline(d, op) != nullptr;
}

// ---- the short convolution of state-space layers ----

void ovra_vk_register_ssm_conv_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    // One module serves three pipelines. The last two specialization constants switch the bias and
    // the silu, giving neither, silu alone, or both.
    const ovra_vk_shader_module* m = ovra_vk_find_shader_module("ssm_conv_f32");
    if (m == nullptr) OVRA_ABORT("ovra_vulkan: no embedded shader module ssm_conv_f32");
    const uint32_t rec = sizeof(vk_op_ssm_conv_push_constants);
    ovra_vk_request_pipeline(d, pass, d.pipeline_ssm_conv_f32, "ssm_conv_f32", *m, 4, rec, {32, 16, 1},
                             {32, 16, 0, 0}, 1);
    ovra_vk_request_pipeline(d, pass, d.pipeline_ssm_conv_silu_f32, "ssm_conv_silu_f32", *m, 4, rec, {32, 16, 1},
                             {32, 16, 0, 1}, 1);
    ovra_vk_request_pipeline(d, pass, d.pipeline_ssm_conv_bias_silu_f32, "ssm_conv_bias_silu_f32", *m, 4, rec,
                             {32, 16, 1}, {32, 16, 1, 1}, 1);
}

vk_op_ssm_conv_push_constants ovra_vk_ssm_conv_push_constants(const ovra_tensor* dst) {
    const ovra_tensor* sx = dst->src[0];
    const ovra_tensor* c = dst->src[1];
    vk_op_ssm_conv_push_constants p = {};
    p.nb01 = (uint32_t)(sx->nb[1] / 4);
    p.nb02 = (uint32_t)(sx->nb[2] / 4);
    p.nb11 = (uint32_t)(c->nb[1] / 4);
    p.dst_nb0 = (uint32_t)(dst->nb[0] / 4);
    p.dst_nb1 = (uint32_t)(dst->nb[1] / 4);
    p.dst_nb2 = (uint32_t)(dst->nb[2] / 4);
    p.kernel_width = (uint32_t)c->ne[0];
    p.state_width = (uint32_t)sx->ne[0];
    p.channels = (uint32_t)sx->ne[1];
    p.tokens = (uint32_t)dst->ne[1];
    p.sequences = (uint32_t)dst->ne[2];
    return p;
}

void ovra_vk_ssm_conv(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_cgraph* cgraph,
                      int node_idx) {
    ovra_tensor* conv = cgraph->nodes[node_idx];
    // The count of fused nodes selects the variant: 0 is the convolution alone, 1 adds the silu, 2
    // adds a bias and then the silu. The fused nodes must directly follow the convolution in the
    // graph.
    const int n = ctx->num_additional_fused_ops;
    vk_device_struct& d = *ctx->device;
    // Unfused, the kernel fills the unused bias binding.
    const ovra_tensor* bias = conv->src[1];
    vk_pipeline pipeline = d.pipeline_ssm_conv_f32;
    if (n == 1) {
        pipeline = d.pipeline_ssm_conv_silu_f32;
    } else if (n == 2) {
        const ovra_tensor* add = cgraph->nodes[node_idx + 1];
        // An addition may hold its operands in either order, so the bias is whichever one is not
        // the convolution.
        bias = add->src[0] == conv ? add->src[1] : add->src[0];
        pipeline = d.pipeline_ssm_conv_bias_silu_f32;
    }
    ovra_tensor* out = cgraph->nodes[node_idx + n];
    vk_op_ssm_conv_push_constants pc = ovra_vk_ssm_conv_push_constants(conv);
    // The result lands in the last fused node, so its strides replace those of the convolution,
    // while the sizes in the record stay as they were.
    pc.dst_nb0 = (uint32_t)(out->nb[0] / 4);
    pc.dst_nb1 = (uint32_t)(out->nb[1] / 4);
    pc.dst_nb2 = (uint32_t)(out->nb[2] / 4);
    ovra_vk_op_f32(ctx, subctx, conv->src[0], conv->src[1], bias, nullptr, out, OVRA_OP_SSM_CONV, std::move(pc),
                   pipeline);
}

bool ovra_vk_ssm_conv_supports_op(const vk_device_struct& d, const ovra_tensor* op) {
    const ovra_tensor* sx = op->src[0];
    const ovra_tensor* c = op->src[1];
    if (op->op_params[0] != 0) return false;  // the form writing into its stored columns: CPU only
    if (sx->type != OVRA_TYPE_F32 || c->type != OVRA_TYPE_F32 || op->type != OVRA_TYPE_F32) return false;
    if (sx->nb[0] != 4 || c->nb[0] != 4) return false;
    // The record carries no offsets.
    return aligned(d, sx) && aligned(d, c) && aligned(d, op);
}
