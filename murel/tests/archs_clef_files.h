// The tiny clef file: the hybrid trunk without loop, then a random decision
// head of routing and decision blocks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "okto-writer.h"
#include "qwen35_test_util.h"

namespace cleftest {

// Builds a tiny model file in memory: build() takes the trunk from hybridtest::hybrid_file, sets
// the decision keys, then adds the decision tensors with seeded random values; save() builds and
// writes in one step. The struct's fields are the knobs and have to be set before either call.
// Names in `drop` are left out, whether they are trunk entries, decision keys or decision tensors.
// After a build, `values` holds the shape and numbers of each decision tensor written, for
// comparison with what a loader read.
constexpr int64_t D = 8, F = 12, Hd = 2;

// The trunk (6 layers, every second one attention) without loop, then R
// routing and B decision blocks; `values` collects every decision tensor.
struct clef_file {
    hybridtest::hybrid_shape s;
    uint32_t R = 1, B = 1, heads = Hd;
    int64_t d = D;
    std::set<std::string> drop;
    float ln_eps = 1e-5f;
    std::optional<float> rms_eps;  // unset: the trunk file's
    // The trunk's rotation, unset: the trunk file's (head / 2 dimensions, base 10000, sections 2 3 3 0).
    std::optional<uint32_t> n_rot;
    std::optional<float> rope_base;
    std::vector<int32_t> sections;
    std::map<std::string, std::pair<std::vector<int64_t>, std::vector<float>>> values;

    clef_file() {
        s.arch = "clef";
        s.loop_depth = 0;
    }
    bool save(const std::string& path) { return build().save(path); }
    okto_writer::file build() {
        std::set<std::string> trunk_drop = drop;
        // A trunk key with an override is dropped from the trunk file first, then set below. That
        // later set doesn't look at `drop`, so an override wins even when its key is listed there.
        if (rms_eps) trunk_drop.insert("clef.attention.layer_norm_rms_epsilon");
        if (n_rot) trunk_drop.insert("clef.rope.dimension_count");
        if (rope_base) trunk_drop.insert("clef.rope.freq_base");
        if (!sections.empty()) trunk_drop.insert("clef.rope.dimension_sections");
        okto_writer::file f = hybridtest::hybrid_file(s, trunk_drop);
        if (rms_eps) f.set("clef.attention.layer_norm_rms_epsilon", *rms_eps);
        if (n_rot) f.set("clef.rope.dimension_count", *n_rot);
        if (rope_base) f.set("clef.rope.freq_base", *rope_base);
        if (!sections.empty()) f.set_arr("clef.rope.dimension_sections", sections);
        auto set = [&](const std::string& k, auto v) {
            if (!drop.count(k)) f.set(k, v);
        };
        set("clef.decision.routing_block_count", R);
        set("clef.decision.block_count", B);
        set("clef.decision.head_count", heads);
        set("clef.attention.layer_norm_epsilon", ln_eps);
        // The fixed seed makes repeated builds with the same settings give the same numbers.
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(-0.5f, 0.5f);
        values.clear();
        auto add = [&](const std::string& name, std::vector<int64_t> ne, float offset = 0.0f) {
            // Returning before any draw means a dropped tensor uses no random numbers, so the
            // tensors after it get other values than in the full file.
            if (drop.count(name)) return;
            size_t n = 1;
            for (int64_t x : ne) n *= size_t(x);
            std::vector<float> v(n);
            for (float& x : v) x = u(rng) + offset;
            f.tensor(name, OVRA_TYPE_F32, ne, v);
            values[name] = {ne, v};
        };
        const int64_t E = s.n_embd;
        auto norm = [&](const std::string& n, int64_t w) {
            // The offset of 1 moves norm weights from around 0 to between 0.5 and 1.5, so no
            // channel is wiped out.
            add(n + ".weight", {w}, 1.0f);
            add(n + ".bias", {w});
        };
        auto proj = [&](const std::string& n, int64_t in, int64_t out) {
            add(n + ".weight", {in, out});
            add(n + ".bias", {out});
        };
        // Blocks share one numbering, routing first: with R = 1 and B = 1, dec.blk.0 routes and
        // dec.blk.1 decides. Only the deciding ones get self-attention.
        for (uint32_t b = 0; b < R + B; b++) {
            const std::string p = "dec.blk." + std::to_string(b) + ".";
            if (b < R) {
                norm(p + "cross_attn_norm_kv", d);
            } else {
                norm(p + "attn_norm", d);
                for (const char* t : {"attn_q", "attn_k", "attn_v", "attn_o"}) proj(p + t, d, d);
            }
            norm(p + "cross_attn_norm", d);
            for (const char* t : {"cross_attn_q", "cross_attn_k", "cross_attn_v", "cross_attn_o"}) proj(p + t, d, d);
            norm(p + "ffn_norm", d);
            proj(p + "ffn_up", d, F);
            proj(p + "ffn_down", F, d);
        }
        norm("decision.hidden_norm", E);
        norm("decision.option_summary_norm", d);
        norm("decision.field_norm", d);
        norm("decision.option_norm", d);
        for (const char* t : {"proj_memory", "proj_question", "proj_option_question", "proj_global",
                              "proj_option_context", "proj_option_lexical"}) {
            // These six map trunk width to head width and have no bias, hence add() and not
            // proj().
            add(std::string("decision.") + t + ".weight", {E, d});
        }
        add("decision.scales", {3}, 1.0f);
        add("token_types.weight", {d, 3});
        proj("decision.scorer", 4 * d, d);
        proj("decision.scorer_out", d, 1);
        return f;
    }
};

}  // namespace cleftest
