// User-callback operators (CUSTOM, MAP_CUSTOM1-3), SLEEP, and the list of
// type combinations the operator kernels refuse.
#include "ops-common.h"

// Unpacks the callback and its userdata from the node's raw parameter words. The bytes are copied
// out instead of read through a cast pointer, which avoids alignment and aliasing trouble, and
// each calling thread works on its own copy.
static ovra_custom_op_params custom_params(const ovra_tensor* dst) {
    ovra_custom_op_params p;
    memcpy(&p, dst->op_params, sizeof(p));
    return p;
}

// The callback runs on every thread; n_tasks only bounded the plan's thread count.
void ovra_compute_forward_custom(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_custom_op_params p = custom_params(dst);
    // The cast has to name the exact signature the callback was stored with, since a call through
    // another function type is undefined. This form passes only dst, so the callback reaches its
    // inputs through dst->src and splits the work itself from ith and nth.
    reinterpret_cast<ovra_custom_op_t>(p.fun)(dst, params->ith, params->nth, p.userdata);
}

void ovra_compute_forward_map_custom1(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_custom_op_params p = custom_params(dst);
    reinterpret_cast<ovra_custom1_op_t>(p.fun)(dst, dst->src[0], params->ith, params->nth, p.userdata);
}

void ovra_compute_forward_map_custom2(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_custom_op_params p = custom_params(dst);
    reinterpret_cast<ovra_custom2_op_t>(p.fun)(dst, dst->src[0], dst->src[1], params->ith, params->nth, p.userdata);
}

void ovra_compute_forward_map_custom3(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_custom_op_params p = custom_params(dst);
    reinterpret_cast<ovra_custom3_op_t>(p.fun)(dst, dst->src[0], dst->src[1], dst->src[2], params->ith, params->nth,
                                               p.userdata);
}

void ovra_compute_forward_sleep(const ovra_compute_params* params, ovra_tensor* dst) {
    // Thread 0 alone waits; the others return at once.
    if (params->ith != 0) return;
    const int64_t us = ovra_get_op_params_i32(dst, 0);
    const int64_t start = ovra_time_us();
    // Spins on the clock instead of yielding, so the core stays busy for the whole time. A zero or
    // negative duration ends at the first test.
    while (ovra_time_us() < start + us) {
    }
}

// ---- refused combinations ----

static bool has_to_float(ovra_type t) { return ovra_get_type_traits(t)->to_float != nullptr; }
// Encoders come from the CPU traits table while decoders come from the general one, the same two
// lookups add_quantized makes.
static bool has_from_float(ovra_type t) { return ovra_get_type_traits_cpu(t)->from_float != nullptr; }

static bool is_plain_float(ovra_type t) {
    return t == OVRA_TYPE_F32 || t == OVRA_TYPE_F16 || t == OVRA_TYPE_BF16 || t == OVRA_TYPE_F8_E4M3;
}

// Mirrors the copy dispatch: which (source, destination) pairs and layouts it computes.
static bool dup_supported(const ovra_tensor* node) {
    const ovra_tensor* src0 = node->src[0];
    const ovra_type a = src0->type, b = node->type;
    // Equal types need no conversion and pass with any layout.
    if (a == b) return true;
    switch (a) {
        case OVRA_TYPE_F32:
        case OVRA_TYPE_F16:
        case OVRA_TYPE_BF16:
            if (is_plain_float(b) || (a == OVRA_TYPE_F32 && b == OVRA_TYPE_I32)) return true;
            // Other targets are encoded a row at a time, which needs packed source elements and a
            // contiguous destination. A transposed F32 source, whose nb[0] is no longer 4, is
            // refused.
            return has_from_float(b) && ovra_is_contiguous(node) && src0->nb[0] == ovra_type_size(a);
        case OVRA_TYPE_F8_E4M3: return is_plain_float(b);
        case OVRA_TYPE_I32: return b == OVRA_TYPE_F32;
        // A quantised source can only be widened to F32; going straight to a different quantised
        // type is refused.
        default: return ovra_is_quantized(a) && b == OVRA_TYPE_F32 && has_to_float(a);
    }
}

// The operand mixes of the element-wise ADD, SUB, MUL and DIV kernels: equal
// types, or a 16-bit first operand with an F32 second one; rows packed in dim 0.
static bool binary_supported(const ovra_tensor* node) {
    const ovra_tensor* src0 = node->src[0];
    const ovra_type t0 = src0->type, t1 = node->src[1]->type, td = node->type;
    if (src0->nb[0] != ovra_type_size(t0) || node->nb[0] != ovra_type_size(td)) return false;
    if (t0 == OVRA_TYPE_F32) return t1 == OVRA_TYPE_F32 && td == OVRA_TYPE_F32;
    if (t0 == OVRA_TYPE_F16 || t0 == OVRA_TYPE_BF16) {
        // F16 + F16 gives F16 only, F16 + F32 gives F16 or F32, and F16 + BF16 is refused.
        return (t1 == t0 && td == t0) || (t1 == OVRA_TYPE_F32 && (td == t0 || td == OVRA_TYPE_F32));
    }
    // Quantised first operands end here for SUB, MUL and DIV; ADD deals with them before it calls
    // this function.
    return false;
}

// The layouts the rotation kernel handles: even rotated and skipped widths
// inside the row, a known mode, I32 positions and enough F32 frequency factors.
static bool rope_supported(const ovra_tensor* node) {
    const ovra_tensor* src0 = node->src[0];
    const ovra_tensor* pos = node->src[1];
    const ovra_tensor* factors = node->src[2];
    const ovra_type t = src0->type;
    if (t != OVRA_TYPE_F32 && t != OVRA_TYPE_F16 && t != OVRA_TYPE_BF16) return false;
    if (pos == nullptr || pos->type != OVRA_TYPE_I32) return false;
    if (node->type != t || src0->nb[0] != ovra_type_size(t) || node->nb[0] != src0->nb[0]) return false;
    const int64_t ne0 = node->ne[0];
    const int n_dims = node->op_params[1];
    const int mode = node->op_params[2];
    const int n_offs = node->op_params[15];
    if (n_dims < 0 || n_dims % 2 != 0 || n_dims > ne0) return false;
    // The skipped and rotated widths must fit together: with ne0 = 64 and n_dims = 48, an offset
    // of 16 passes and 18 does not.
    if (n_offs < 0 || n_offs % 2 != 0 || n_offs + n_dims > ne0) return false;
    switch (mode) {
        case OVRA_ROPE_TYPE_NORMAL:
        case OVRA_ROPE_TYPE_NEOX:
            break;
        case OVRA_ROPE_TYPE_MROPE:
        case OVRA_ROPE_TYPE_IMROPE:
        case OVRA_ROPE_TYPE_VISION: {
            int sections[4];
            // The four section sizes occupy words 11 to 14, right before the offset in word 15.
            memcpy(sections, &node->op_params[11], sizeof(sections));
            // One positive size among the first three is enough; a positive fourth alone does not
            // count.
            if (sections[0] <= 0 && sections[1] <= 0 && sections[2] <= 0) return false;
            if (mode == OVRA_ROPE_TYPE_VISION && (n_dims != ne0 / 2 || n_offs != 0)) return false;
            break;
        }
        default:
            return false;
    }
    // The factors are optional; a node without them passes.
    if (factors != nullptr) {
        if (factors->type != OVRA_TYPE_F32) return false;
        // VISION needs twice as many factors for the same n_dims, because n_dims is already ne0 /
        // 2 there. With ne0 = 64 and n_dims = 32 it needs 32, the other modes 16.
        const int64_t needed = mode == OVRA_ROPE_TYPE_VISION ? ne0 / 2 : n_dims / 2;
        if (factors->ne[0] < needed) return false;
    }
    return true;
}

// Answers whether the kernels here accept a node, from its types and, for some operators, its
// strides and parameters. It works as a list of refusals: an operator without a case is accepted
// unchecked, so a kernel with type limits needs a case of its own. src0 is dereferenced only
// inside the cases, so a node without sources can still reach the default.
bool ovra_cpu_ops_supports(const ovra_tensor* node) {
    const ovra_tensor* src0 = node->src[0];
    switch (node->op) {
        case OVRA_OP_GET_ROWS:
            if (ovra_is_quantized(src0->type) || src0->type == OVRA_TYPE_F8_E4M3) return has_to_float(src0->type);
            return src0->type == OVRA_TYPE_F32 || src0->type == OVRA_TYPE_I32 || src0->type == OVRA_TYPE_F16 ||
                   src0->type == OVRA_TYPE_BF16;
        case OVRA_OP_DUP:
        case OVRA_OP_CPY:
        case OVRA_OP_CONT:
            return dup_supported(node);
        case OVRA_OP_ADD:
            if (ovra_is_quantized(src0->type) || src0->type == OVRA_TYPE_F8_E4M3) {
                // Follows ovra_compute_forward_add: Q8_1 and Q8_K are missing from its switch and
                // would abort, and add_quantized needs a decoder, an encoder for the destination
                // type and an F32 second operand.
                return src0->type != OVRA_TYPE_Q8_1 && src0->type != OVRA_TYPE_Q8_K && has_to_float(src0->type) &&
                       has_from_float(node->type) && node->src[1]->type == OVRA_TYPE_F32;
            }
            return binary_supported(node);
        case OVRA_OP_SUB:
        case OVRA_OP_MUL:
        case OVRA_OP_DIV:
            return binary_supported(node);
        case OVRA_OP_ROPE:
        case OVRA_OP_ROPE_BACK:
            return rope_supported(node);
        // Convolution kernels of F32 or F16 over F32 input.
        case OVRA_OP_CONV_3D:
            // CONV_3D alone also demands a contiguous kernel tensor, then shares the type test
            // below.
            if (!ovra_is_contiguous(src0)) return false;
            [[fallthrough]];
        case OVRA_OP_CONV_2D_DW:
        case OVRA_OP_CONV_TRANSPOSE_1D:
        case OVRA_OP_CONV_TRANSPOSE_2D:
            return (src0->type == OVRA_TYPE_F32 || src0->type == OVRA_TYPE_F16) &&
                   node->src[1]->type == OVRA_TYPE_F32;
        case OVRA_OP_IM2COL:
            // Judged by the output and src[1], not by src0: F32 output needs F32 input, while F16
            // output takes F32 or F16.
            return (node->type == OVRA_TYPE_F32 || node->type == OVRA_TYPE_F16) &&
                   (node->src[1]->type == OVRA_TYPE_F32 ||
                    (node->type == OVRA_TYPE_F16 && node->src[1]->type == OVRA_TYPE_F16));
        case OVRA_OP_SSM_CONV:
            // Rows must follow each other without gaps: for ne[0] = 4, nb[0] is 4 and nb[1] is 16.
            return src0->type == OVRA_TYPE_F32 && node->src[1]->type == OVRA_TYPE_F32 &&
                   src0->nb[0] == sizeof(float) && src0->nb[1] == src0->ne[0] * sizeof(float);
        case OVRA_OP_SET_ROWS: {
            // True for any equal pair of types other than F32, where rows need no encoder. Every
            // other pair, F32 into F32 included, depends on the destination type having
            // from_float.
            const bool same16 = src0->type != OVRA_TYPE_F32 && node->type == src0->type;
            return same16 || has_from_float(node->type);
        }
        // Kernels with an F32 form only (RMS_NORM also has BF16): the answer
        // agrees with them, so a scheduler never hands such a node here.
        case OVRA_OP_RMS_NORM:
            return src0->type == OVRA_TYPE_F32 || src0->type == OVRA_TYPE_BF16;
        case OVRA_OP_NORM:
        case OVRA_OP_L2_NORM:
        case OVRA_OP_GROUP_NORM:
        case OVRA_OP_RMS_NORM_BACK:
        case OVRA_OP_SUM_ROWS:
        case OVRA_OP_MEAN:
        case OVRA_OP_CUMSUM:
        case OVRA_OP_ARGMAX:
        case OVRA_OP_ARGSORT:
        case OVRA_OP_TOP_K:
        case OVRA_OP_PAD:
        case OVRA_OP_PAD_REFLECT_1D:
        case OVRA_OP_ROLL:
        case OVRA_OP_UPSCALE:
        case OVRA_OP_SOFT_MAX:
        case OVRA_OP_TIMESTEP_EMBEDDING:
            // Only the type of the first source is tested for this group, not its strides or the
            // other operands.
            return src0->type == OVRA_TYPE_F32;
        default:
            return true;
    }
}
