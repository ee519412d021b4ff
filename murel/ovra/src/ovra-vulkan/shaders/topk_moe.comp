#version 450
// Fused expert routing: one subgroup a token (row), four tokens a workgroup.
// Gating turns the logits into probabilities (soft-max, sigmoid, the square
// root of softplus, or none before a soft-max over the chosen); the experts
// with the largest probabilities (plus the bias, when given) are chosen in
// descending order; their weights are then normalised by their clamped sum,
// or soft-maxed, and scaled.
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_arithmetic : require

layout(constant_id = 0) const uint SG = 32;
layout(constant_id = 1) const uint N_PADDED = 512;
layout(constant_id = 2) const bool NOT_POW2 = false;
layout(local_size_x_id = 0, local_size_y = 4, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint n_rows, n_experts, n_expert_used;
    float clamp_min, clamp_max;
    uint gating, has_bias, with_norm;
    float output_scale, output_bias;
} p;

layout(binding = 0) readonly buffer L { float logits[]; };
layout(binding = 1) readonly buffer BI { float bias[]; };
layout(binding = 2) writeonly buffer W { float weights[]; };
layout(binding = 3) writeonly buffer I { uint ids[]; };

const uint GATE_SOFTMAX = 0, GATE_SIGMOID = 1, GATE_LATE_SOFTMAX = 2, GATE_SQRT_SOFTPLUS = 3;
// Experts a lane holds (512 experts over subgroups of at least 8).
const uint MAX_PER_LANE = 64;
const float NEG_INF = -1.0 / 0.0;

shared float chosen_w[4][512];

void main() {
    const uint slot = gl_LocalInvocationID.y;
    const uint row = gl_WorkGroupID.x * 4 + slot;
    const uint lane = gl_SubgroupInvocationID;
    if (row >= p.n_rows) return;
    const uint E = p.n_experts;
    float prob[MAX_PER_LANE], score[MAX_PER_LANE];
    uint k = 0;
    for (uint e = lane; e < N_PADDED; e += SG, k++) prob[k] = e < E ? logits[row * E + e] : NEG_INF;

    if (p.gating == GATE_SOFTMAX) {
        float m = NEG_INF;
        k = 0;
        for (uint e = lane; e < N_PADDED; e += SG, k++) m = max(m, prob[k]);
        m = subgroupMax(m);
        float s = 0.0;
        k = 0;
        for (uint e = lane; e < N_PADDED; e += SG, k++) {
            prob[k] = e < E ? exp(prob[k] - m) : 0.0;
            s += prob[k];
        }
        s = subgroupAdd(s);
        k = 0;
        for (uint e = lane; e < N_PADDED; e += SG, k++) prob[k] /= s;
    } else if (p.gating == GATE_SIGMOID) {
        k = 0;
        for (uint e = lane; e < N_PADDED; e += SG, k++) prob[k] = e < E ? 1.0 / (1.0 + exp(-prob[k])) : 0.0;
    } else if (p.gating == GATE_SQRT_SOFTPLUS) {
        k = 0;
        for (uint e = lane; e < N_PADDED; e += SG, k++) {
            const float x = prob[k];
            prob[k] = e < E ? sqrt(x > 20.0 ? x : log(1.0 + exp(x))) : 0.0;
        }
    }
    k = 0;
    for (uint e = lane; e < N_PADDED; e += SG, k++) {
        score[k] = e < E ? prob[k] + (p.has_bias != 0 ? bias[e] : 0.0) : NEG_INF;
    }

    // The largest remaining score each round; equal scores go to the lower expert.
    float sum = 0.0;
    for (uint c = 0; c < p.n_expert_used; c++) {
        float best = NEG_INF;
        uint best_e = 0xFFFFFFFFu;
        k = 0;
        for (uint e = lane; e < N_PADDED; e += SG, k++) {
            if (e < E && score[k] > best) {
                best = score[k];
                best_e = e;
            }
        }
        const float m = subgroupMax(best);
        const uint pick = subgroupMin(best == m ? best_e : 0xFFFFFFFFu);
        float w = 0.0;
        k = 0;
        for (uint e = lane; e < N_PADDED; e += SG, k++) {
            if (e == pick) {
                w = prob[k];
                score[k] = NEG_INF;
            }
        }
        w = subgroupMax(pick % SG == lane ? w : NEG_INF);
        if (lane == 0) {
            chosen_w[slot][c] = w;
            ids[row * E + c] = pick;
        }
        sum += w;
    }
    subgroupBarrier();
    subgroupMemoryBarrierShared();

    float scale = 1.0;
    if (p.gating == GATE_LATE_SOFTMAX) {
        float m = NEG_INF;
        for (uint c = 0; c < p.n_expert_used; c++) m = max(m, chosen_w[slot][c]);
        float s = 0.0;
        for (uint c = 0; c < p.n_expert_used; c++) s += exp(chosen_w[slot][c] - m);
        for (uint c = lane; c < p.n_expert_used; c += SG) {
            weights[row * p.n_expert_used + c] =
                exp(chosen_w[slot][c] - m) / s * p.output_scale + p.output_bias;
        }
        return;
    }
    if (p.with_norm != 0) scale = 1.0 / clamp(sum, p.clamp_min, p.clamp_max);
    for (uint c = lane; c < p.n_expert_used; c += SG) {
        weights[row * p.n_expert_used + c] = chosen_w[slot][c] * scale * p.output_scale + p.output_bias;
    }
}
