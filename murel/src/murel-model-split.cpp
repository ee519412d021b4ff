// How each weight and each cache or state tensor is cut across the members
// of the combined tensor-parallel device: a name table picks the axis and the
// partner weight, the hyper-parameters give segments and cut multiples, and
// the split fractions place the cuts.

// std::regex trips GCC's maybe-uninitialized analysis in sanitizer builds.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "murel-model.h"

#include "murel-impl.h"

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace {

// Full-match patterns, numbered as the rules below use them; "\d*" also
// accepts no digits and an unescaped "." any character, as stored files rely on.
const std::regex& pattern(int id) {
    // The table is built once, on the first call, and shared afterwards. A pattern's id is its
    // place in the list, so inserting or removing an entry in the middle renumbers the ones after
    // it and changes what the rules below select.
    static const std::vector<std::regex> patterns = [] {
        static const char* const texts[] = {
            R"(blk\.\d*\.attn_q.weight)",            // 1
            R"(blk\.\d*\.attn_(k|v).weight)",        // 2
            R"(blk\.\d*\.attn_v_exps.weight)",       // 3
            R"(blk\.\d*\.attn_qkv.weight)",          // 4
            R"(blk\.\d*\.attn_qkv_gate.weight)",     // 5
            R"(blk\.\d*\.attn_q\.bias)",             // 6
            R"(blk\.\d*\.attn_(k|v)\.bias)",         // 7
            R"(blk\.\d*\.attn_qkv.bias)",            // 8
            R"(blk\.\d*\.attn_(q|k)_norm\.weight)",  // 9
            R"(cache_(k|v)_l\d*)",                   // 10
            R"(cache_idx_(k|v)_l\d*)",               // 11
            R"(dsv4_(csa|hca|lid)_state_(kv|score)_l\d*)",  // 12
            R"(blk\.\d*\.attn_sinks.weight)",        // 13
            R"(blk\.\d*\.attn_gate\.bias)",          // 14
            R"(blk\.\d*\.attn_output.weight)",       // 15
            R"(blk\.\d*\.attn_output.bias)",         // 16
            R"(blk\.\d*\.attn_output_a\.weight)",    // 17
            R"(blk\.\d*\.attn_output_b\.weight)",    // 18
            R"(blk\.\d*\.attn_q_b\.weight)",         // 19
            R"(blk\.\d*\.attn_(k|v)_b\.weight)",     // 20
            R"(blk\.\d*\.attn_gate.weight)",         // 21
            R"(blk\.\d*\.ssm_dt.bias)",              // 22
            R"(blk\.\d*\.ssm_a)",                    // 23
            R"(blk\.\d*\.ssm_alpha.weight)",         // 24
            R"(blk\.\d*\.ssm_beta.weight)",          // 25
            R"(blk\.\d*\.ssm_ba.weight)",            // 26
            R"(blk\.\d*\.ssm_beta_alpha.weight)",    // 27
            R"(cache_r_l\d*)",                       // 28
            R"(cache_ple_r_l\d*)",                   // 29
            R"(cache_s_l\d*)",                       // 30
            R"(cache_spk_l\d*)",                     // 31
            R"(cache_spv_l\d*)",                     // 32
            R"(cache_spgb_l\d*)",                    // 33
            R"(blk\.\d*\.ssm_conv1d.weight)",        // 34
            R"(blk\.\d*\.ssm_out.weight)",           // 35
            R"(blk\.\d*\.ssm_conv1d_(q|k|v)\.weight)",  // 36
            R"(blk\.\d*\.ssm_(f|g)_b\.weight)",      // 37
            R"(blk\.\d*\.ffn_up(_exps)?.weight)",    // 38
            R"(blk\.\d*\.ffn_up(_exps)?.bias)",      // 39
            R"(blk\.\d*\.ffn_gate(_exps)?.weight)",  // 40
            R"(blk\.\d*\.ffn_gate(_exps)?.bias)",    // 41
            R"(blk\.\d*\.ffn_gate_up(_exps)?.weight)",  // 42
            R"(blk\.\d*\.ffn_down(_exps)?.weight)",  // 43
            R"(blk\.\d*\.ffn_down.bias)",            // 44
            R"(blk\.\d*\.ffn_down_exps.bias)",       // 45
            R"(blk\.\d*\.ffn_up_shexp.weight)",      // 46
            R"(blk\.\d*\.ffn_gate_shexp.weight)",    // 47
            R"(blk\.\d*\.ffn_down_shexp.weight)",    // 48
            R"(output\.weight)",                     // 49
            R"(output\.bias)",                       // 50
        };
        std::vector<std::regex> v;
        for (const char* t : texts) v.emplace_back(t, std::regex::ECMAScript | std::regex::optimize);
        return v;
    }();
    // Ids start at 1, so valid arguments run from 1 to 50 and id 1 reads element 0.
    return patterns[static_cast<size_t>(id - 1)];
}

// Lazily matched name: each pattern is tried at most once per call.
class name_matcher {
public:
    explicit name_matcher(std::string name) : name_(std::move(name)) {}
    bool operator()(int id) {
        // Three states: 0 is not tried yet, 1 a match, -1 a miss. Keeping misses apart from 0 is
        // what stops a failed pattern from being run again as the same ids are asked for in
        // classify, segments_of and granularity_of.
        int8_t& r = cache_[id];
        if (r == 0) r = std::regex_match(name_, pattern(id)) ? 1 : -1;
        return r > 0;
    }
    bool any(std::initializer_list<int> ids) {
        for (int id : ids)
            if ((*this)(id)) return true;
        return false;
    }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    // Indexed directly by id, so slot 0 stays unused and the size must be the pattern count plus
    // one. Adding pattern 51 means growing this to 52.
    int8_t cache_[51] = {};
};

// Euclid's loop leaves the greatest common divisor in x, and dividing before multiplying keeps the
// intermediate value small. For 128 and 48 the divisor is 16, so the result is 128 / 16 * 48 =
// 384. A zero argument gives 0, which the callers' positive checks on the final multiple would
// reject.
int64_t lcm64(int64_t a, int64_t b) {
    if (a == 0 || b == 0) return 0;
    int64_t x = a, y = b;
    while (y != 0) {
        const int64_t t = x % y;
        x = y;
        y = t;
    }
    return a / x * b;
}

// Axis is either a tensor dimension or one of the two special values below. The partner lends its
// block size to the cut multiple, so weights that must be cut at matching places name the same
// partner. An empty primary makes the tensor its own partner.
struct split_rule {
    int axis;
    const char* primary;   // partner name after the layer prefix, or ""
    const char* fallback;  // used when the primary partner is absent
};

constexpr int MIRRORED = OVRA_BACKEND_SPLIT_AXIS_MIRRORED;
constexpr int PARTIAL = OVRA_BACKEND_SPLIT_AXIS_PARTIAL;

// The first matching rule wins, so order matters: the dsv4 and glm5 blocks must come before the
// general rules they override. For example cache_k_l3 is mirrored under dsv4 but would be cut on
// axis 0 by the general rule for pattern 10.
split_rule classify(name_matcher& m, const ovra_tensor* tensor, murel_arch_id arch, bool dsv4, bool glm5) {
    const char* ao = "attn_output.weight";
    const char* so = "ssm_out.weight";
    const char* fd = "ffn_down.weight";
    const char* fde = "ffn_down_exps.weight";
    if (dsv4) {
        if (m.any({10, 12})) return {MIRRORED, "", ""};
        if (m(13)) return {0, "attn_output_a.weight", ""};
        if (m(19)) return {1, "attn_output_a.weight", ""};
        if (m(17)) return {2, "", ""};
        if (m(18)) return {0, "", ""};
    }
    if (glm5) {
        if (m(10)) return {MIRRORED, "", ""};
        if (m.any({19, 37, 25})) return {1, ao, ""};
        if (m.any({20, 36})) return {2, ao, ""};
        if (m.any({22, 23, 28, 30, 31, 32, 33})) return {0, ao, ""};
    }
    if (dsv4 || glm5) {
        // The up and gate weights are cut on axis 1 and the down weight on axis 0 because these
        // are the same inner width seen from both sides. For other architectures these names match
        // no rule and end up mirrored.
        if (m.any({46, 47})) return {1, "ffn_down_shexp.weight", ""};
        if (m(48)) return {0, "ffn_down_shexp.weight", ""};
    }
    if (m(11) || m(29)) return {MIRRORED, "", ""};
    if (m.any({1, 2})) return {1, ao, so};
    if (m(3)) return {1, ao, ""};
    if (m.any({6, 7})) return {0, ao, so};
    if (m.any({4, 5})) return {1, ao, so};
    if (m(8)) return {0, ao, so};
    // A norm with a single row has nothing to cut along axis 1, so each member keeps a full copy.
    if (m(9)) return {tensor->ne[1] == 1 ? MIRRORED : 1, ao, ""};
    if (m.any({10, 13, 14})) return {0, ao, ""};
    if (m(15)) return {0, "", ""};
    // The matching weight is cut on axis 0, which leaves its output width whole on each member, so
    // the bias that runs along that width is not cut either.
    if (m(16)) return {MIRRORED, "", ""};
    if (m(21)) return {1, ao, so};
    if (m.any({22, 23})) return {0, so, ""};
    if (m.any({24, 25, 26, 27})) return {1, so, ""};
    const bool lfm = arch == LLM_ARCH_LFM2 || arch == LLM_ARCH_LFM2MOE || arch == LLM_ARCH_LFM3;
    if (m.any({28, 30, 31, 32, 33})) return lfm ? split_rule{MIRRORED, "", ""} : split_rule{0, so, ""};
    if (m(34)) return {1, so, ""};
    if (m(35)) return {0, "", ""};
    if (m.any({38, 40})) return {1, fd, fde};
    if (m.any({39, 41})) return {0, fd, fde};
    if (m(42)) return {1, fd, fde};
    if (m(43)) return {0, fd, fde};
    if (m(44)) return {MIRRORED, "", ""};
    // The bias is not cut by its own shape; its per-member numbers are taken from the split of the
    // partner weight.
    if (m(45)) return {PARTIAL, fde, ""};
    if (m(49)) return {dsv4 ? MIRRORED : 1, "", ""};
    if (m(50)) return {0, "", ""};
    // An unrecognised name is copied whole to each member, so a new tensor that should be cut
    // needs both a pattern and a rule.
    return {MIRRORED, "", ""};
}

using segment_list = std::vector<std::pair<int64_t, uint32_t>>;  // (size, repeat)

// Splits the cut axis into runs that must each be divided among the members. A fused tensor cut as
// one run would hand one member the query part and another the values; cutting each run separately
// gives each member a share of all parts. A size is for one copy, and repeat says how many equal
// copies follow each other.
segment_list segments_of(name_matcher& m, const ovra_tensor* tensor, int axis, const murel_hparams& hparams,
                         murel_arch_id arch, uint32_t il, bool glm5, bool gdn) {
    const int64_t c = tensor->ne[axis];
    if (glm5 && (m(28) || m.any({31, 32, 33}))) {
        const int64_t d_inner = int64_t(hparams.n_head(il)) * hparams.n_embd_head_kda;
        OVRA_ASSERT(d_inner > 0);
        if (m(28)) {
            const int64_t e = d_inner * (int64_t(hparams.ssm_d_conv) - 1);
            OVRA_ASSERT(tensor->ne[axis] % (3*d_inner) == 0);
            // The cache may hold the full window or a shorter one. With d_inner = 128 and
            // ssm_d_conv = 4, e is 384: a length of 1152 gives three runs of 384, while a length
            // of 384 gives three runs of 128.
            if (c == 3 * e) return {{e, 3}};
            return {{d_inner, uint32_t(c / d_inner)}};
        }
        OVRA_ASSERT(tensor->ne[axis] % d_inner == 0);
        return {{d_inner, uint32_t(c / d_inner)}};
    }
    if (!gdn) {
        if (m.any({4, 8})) {
            const int64_t n_embd_q = int64_t(hparams.n_embd_head_k(il)) * hparams.n_head(il);
            const int64_t n_embd_k = hparams.n_embd_k_gqa(il);
            const int64_t n_embd_v = hparams.n_embd_v_gqa(il);
            OVRA_ASSERT(tensor->ne[axis] == n_embd_q + n_embd_k + n_embd_v);
            // Equal key and value widths collapse into one entry with repeat 2. granularity_of
            // relies on this: it returns three multiples for three entries and two for two, in the
            // same order.
            if (n_embd_k == n_embd_v) return {{n_embd_q, 1}, {n_embd_k, 2}};
            return {{n_embd_q, 1}, {n_embd_k, 1}, {n_embd_v, 1}};
        }
        if (m.any({38, 39})) {
            const int64_t n_ff = hparams.n_ff(il);
            // A width of twice n_ff means two joined halves, and each half has to be cut on its
            // own.
            if (c == 2 * n_ff) return {{n_ff, 2}};
            return {{c, 1}};
        }
        if (m(42)) {
            const int64_t n_ff_exp = hparams.n_ff_exp(il);
            OVRA_ASSERT(tensor->ne[axis] == 2*n_ff_exp);
            return {{n_ff_exp, 2}};
        }
        return {{c, 1}};
    }
    if (!hparams.is_recr(il) && m.any({4, 8})) {
        const int64_t n_embd_gqa = hparams.n_embd_v_gqa(il);
        OVRA_ASSERT(hparams.n_embd_k_gqa(il) == n_embd_gqa);
        // The query part is twice the usual head width here, which is why granularity_of uses 2 *
        // t for it.
        const int64_t n_embd = 2 * int64_t(hparams.n_embd_head_k(il)) * hparams.n_head(il);
        OVRA_ASSERT(tensor->ne[axis] == n_embd + 2*n_embd_gqa);
        return {{n_embd, 1}, {n_embd_gqa, 2}};
    }
    const int64_t S = hparams.ssm_d_state;
    const int64_t n_v_heads = hparams.ssm_dt_rank;
    const int64_t n_k_heads = hparams.ssm_n_group;
    // Reached by gdn tensors in general, feed-forward weights included, so both values must be set
    // even when the tensor at hand does not use them.
    OVRA_ASSERT(n_k_heads > 0 && S > 0);
    const int64_t key_dim = S * n_k_heads;
    const int64_t value_dim = S * n_v_heads;
    const int64_t n_conv_ch = 2 * key_dim + value_dim;
    // Value heads per key head. With S = 128, 16 key heads and 32 value heads, key_dim is 2048,
    // value_dim 4096, n_conv_ch 8192 and r is 2. Expressing value widths as r runs of key_dim
    // keeps value heads on the same member as the key heads they go with.
    const uint32_t r = uint32_t(n_v_heads / n_k_heads);
    const int64_t w = int64_t(hparams.ssm_d_conv) - 1;
    bool remaining = false;
    if (arch == LLM_ARCH_QWEN3NEXT) {
        if (m.any({4, 34})) {
            OVRA_ASSERT(tensor->ne[axis] == 2*key_dim + value_dim);
            // This architecture keeps the value part as one run of value_dim instead of r runs of
            // key_dim, so its cuts fall at different places from those of the other gdn
            // architectures.
            return {{key_dim, 2}, {value_dim, 1}};
        }
        if (m(28)) {
            OVRA_ASSERT(tensor->ne[axis] == (2*key_dim + value_dim) * (hparams.ssm_d_conv - 1));
            return {{key_dim * w, 2}, {value_dim * w, 1}};
        }
        remaining = true;
    }
    if (!remaining) {
        if (m(5)) {
            OVRA_ASSERT(tensor->ne[axis] == 2*key_dim + 2*value_dim);
            // With the numbers above, 2 * 2048 + 2 * 4096 = 12288, which is 6 runs of 2048.
            return {{key_dim, 2 * r + 2}};
        }
        if (m(27)) {
            OVRA_ASSERT(tensor->ne[axis] == 2*n_v_heads);
            return {{n_k_heads, 2 * r}};
        }
        if (m.any({4, 34})) {
            OVRA_ASSERT(tensor->ne[axis] == 2*key_dim + value_dim);
            return {{key_dim, r + 2}};
        }
        // The gate counts only in recurrent layers; in an attention layer the same name falls
        // through to a single run.
        if ((m(21) && hparams.is_recr(il)) || m(35)) return {{key_dim, r}};
        if (m.any({22, 23, 24, 25})) return {{n_k_heads, r}};
        if (m(28)) {
            OVRA_ASSERT(tensor->ne[axis] % n_conv_ch == 0);
            // A full window scales each run by w: with w = 3 the length 24576 becomes 4 runs of
            // 6144. Other lengths are cut in runs of key_dim, so 16384 becomes 8 runs of 2048.
            if (c == n_conv_ch * w) return {{key_dim * w, r + 2}};
            return {{key_dim, uint32_t((r + 2) * c / n_conv_ch)}};
        }
        if (m(30)) return {{n_k_heads * S * S, r}};
        if (m.any({31, 32})) {
            OVRA_ASSERT(tensor->ne[axis] % key_dim == 0);
            return {{key_dim, uint32_t(c / key_dim)}};
        }
        if (m(33)) {
            OVRA_ASSERT(tensor->ne[axis] % n_k_heads == 0);
            return {{n_k_heads, uint32_t(c / n_k_heads)}};
        }
    }
    if (m(42)) {
        const int64_t n_ff_exp = hparams.n_ff_exp(il);
        OVRA_ASSERT(tensor->ne[axis] == 2*n_ff_exp);
        return {{n_ff_exp, 2}};
    }
    return {{c, 1}};
}

// The cut multiple of every segment.
std::vector<int64_t> granularity_of(name_matcher& m, const ovra_tensor* tensor, const ovra_tensor* partner,
                                    const segment_list& segments, const murel_hparams& hparams, murel_arch_id arch,
                                    uint32_t il, uint64_t n_devices, bool dsv4, bool glm5) {
    // Taken from the partner, not from the tensor itself, so that tensors sharing a partner are
    // rounded to compatible places even when their own types differ.
    const int64_t blck_size = std::llabs(ovra_blck_size(partner->type));
    const bool gdn6 = arch == LLM_ARCH_QWEN3NEXT || arch == LLM_ARCH_QWEN35 || arch == LLM_ARCH_QWEN35MOE ||
                      arch == LLM_ARCH_CLEF || arch == LLM_ARCH_CLOVER_MOE || arch == LLM_ARCH_QWEN4EXP;
    const bool recr = hparams.is_recr(il);
    const int64_t w = int64_t(hparams.ssm_d_conv) - 1;
    // A single value stands for all segments; the caller indexes by segment only when more than
    // one value is returned.
    auto one = [](int64_t g) { return std::vector<int64_t>{g}; };

    if (glm5 && recr) {
        const int64_t kda = hparams.n_embd_head_kda;
        // A cut must respect the block size, a multiple of 128 and whole heads together. With
        // blocks of 32 and a head size of 48, d is 384, which is 8 heads; tensors holding one
        // entry per head therefore use d / kda = 8.
        const int64_t d = lcm64(lcm64(blck_size, 128), kda);
        if (m.any({1, 2, 36, 37, 22, 15})) return one(d);
        if (m.any({23, 25})) return one(d / kda);
        // The test mirrors the one in segments_of: runs that are w times longer need a multiple
        // that is w times larger, or the cache would be cut at other heads than the weights.
        if (m(28)) return one(w * hparams.n_head(il) * kda * 3 == tensor->ne[0] ? d * w : d);
        if (m(30)) return one(d * kda);
        if (m.any({31, 32, 33})) return one(d);
    } else if (glm5) {
        const int64_t vmla = hparams.n_embd_head_v_mla();
        OVRA_ASSERT(vmla > 0);
        // Here d counts heads, kept even. With blocks of 32 and a head size of 256, the inner
        // result is 1 and d is 2, so attn_output is cut in steps of 512. Pattern 20 is cut on axis
        // 2 and uses d as it is.
        const int64_t d = lcm64(lcm64(blck_size, vmla) / vmla, 2);
        if (m(19)) return one(d * hparams.n_embd_head_k_mla());
        if (m(20)) return one(d);
        if (m(15)) return one(d * vmla);
    } else if (!recr) {
        const int64_t n_embd_head_k = hparams.n_embd_head_k(il);
        const int64_t n_gqa = hparams.n_gqa(il);
        OVRA_ASSERT(n_embd_head_k > 0 && n_gqa > 0);
        const int64_t t = n_embd_head_k * n_gqa;
        // f starts at the block size and doubles towards 128, stopping early once n_devices * f
        // reaches t. With t = 512 and blocks of 32, 2 members give f = 128, but 8 members stop at
        // 64.
        int64_t f = blck_size;
        while (f < 128 && int64_t(n_devices) * f < t) f *= 2;
        // l is the query step, and the others are the same step in other units. With a head size
        // of 128 and n_gqa = 4, t and l are 512, unit is 4 heads and kv is 128. Changing one
        // without the rest would separate queries from their keys and values.
        const int64_t l = lcm64(t, f);
        const int64_t unit = l / n_embd_head_k;
        const int64_t kv = l / n_gqa;
        const int64_t vv = kv / n_embd_head_k * hparams.n_embd_head_v(il);
        if (m(14)) return one(unit);
        if (m(13)) {
            if (dsv4) {
                OVRA_ASSERT(hparams.dsv4_o_group_count > 0);
                // Cuts fall between groups of heads. With 64 heads and 8 groups this tensor moves
                // in steps of 8 and pattern 19 in steps of 8 heads' width, while pattern 17 moves
                // in steps of 1.
                return one(hparams.n_head(il) / hparams.dsv4_o_group_count);
            }
            return one(unit);
        }
        if (dsv4) {
            if (m(19)) {
                OVRA_ASSERT(hparams.dsv4_o_group_count > 0);
                return one(int64_t(hparams.n_head(il) / hparams.dsv4_o_group_count) * n_embd_head_k);
            }
            if (m(17)) return one(1);
            if (m(18)) {
                // The rank is used as the multiple directly, so it has to be a whole number of
                // blocks itself.
                OVRA_ASSERT(hparams.dsv4_o_lora_rank % blck_size == 0);
                return one(hparams.dsv4_o_lora_rank);
            }
        }
        if (m.any({1, 6})) return one(gdn6 ? lcm64(2 * t, f) : l);
        if (m(15)) return one(hparams.n_embd_head_v(il) * unit);
        // A gate with one row per head is counted in heads; otherwise it has the query width and
        // takes the query step.
        if (m(21)) return one(hparams.n_head(il) == tensor->ne[1] ? unit : l);
        if (m.any({2, 3, 7, 10})) {
            const std::string& n = m.name();
            // Patterns 2, 3, 7 and 10 cover both kinds, so the name decides. The two steps differ
            // when key and value heads have different sizes: heads of 128 and 64 turn a kv of 128
            // into a vv of 64.
            const bool is_v = n.find("attn_v") != std::string::npos || n.find("cache_v") != std::string::npos;
            return one(is_v ? vv : kv);
        }
        if (m.any({4, 8})) {
            if (gdn6) return {lcm64(2 * t, f), kv};
            if (segments.size() == 3) return {l, kv, vv};
            OVRA_ASSERT(segments.size() == 2);
            return {l, kv};
        }
    } else {
        const int64_t S = hparams.ssm_d_state;
        OVRA_ASSERT(S > 0);
        // g is a width and g / S the matching number of heads. With blocks of 32 and S = 128, g is
        // 128, so per-head tensors move in steps of 1 and the pattern 30 state in steps of S * g =
        // 16384.
        const int64_t g = lcm64(lcm64(blck_size, 128), S);
        if (m.any({4, 21, 34, 35, 5})) return one(g);
        if (m.any({22, 23, 24, 25, 27})) return one(g / S);
        if (m(26)) return one(2 * g / S);
        if (m(28)) {
            const int64_t width = w * (2 * int64_t(hparams.ssm_n_group) * S + hparams.ssm_d_inner);
            return one(width == tensor->ne[0] ? g * w : g);
        }
        if (m(30)) return one(S * g);
        if (m.any({31, 32})) return one(g);
        if (m(33)) return one(g / S);
    }
    // Names that reach this point get one multiple, so a tensor with several differing runs must
    // have been handled above.
    OVRA_ASSERT(segments.size() == 1);
    if (m.any({38, 39, 40, 41, 42, 43, 46, 47, 48})) return one(lcm64(blck_size, 128));
    if ((arch == LLM_ARCH_STEP35 || arch == LLM_ARCH_LAGUNA) && m(21)) {
        OVRA_ASSERT(hparams.n_head_kv(il) > 0);
        return one(hparams.n_head(il) / hparams.n_head_kv(il));
    }
    // No alignment is needed, so a cut may fall on any index.
    return one(1);
}

}  // namespace

// Counts the earlier layers that agree with layer il on both flags. If layers 0, 1 and 3 are alike
// and layer 2 differs, layer 3 gets 2. The rotation built on it advances by one member per layer
// within each kind.
uint32_t murel_same_kind_ordinal(const murel_hparams& hparams, uint32_t il) {
    const bool recr = hparams.is_recr(il);
    const bool swa = hparams.is_swa(il);
    uint32_t n = 0;
    for (uint32_t i = 0; i < il; i++) {
        if (hparams.is_recr(i) == recr && hparams.is_swa(i) == swa) n++;
    }
    return n;
}

// The sizes are stored as ne[segment * n + member], with a stride of the actual member count, and
// each is the share of one copy of the segment. Userdata must point to a murel_split_state_ctx
// with its model set.
ovra_backend_meta_split_state murel_meta_split_state(const ovra_tensor* tensor, void* userdata) {
    const murel_split_state_ctx& tc = *static_cast<const murel_split_state_ctx*>(userdata);
    const murel_model& model = *tc.model;
    const murel_hparams& hparams = model.hparams;
    const murel_arch_id arch = model.arch;
    const uint64_t n = tc.n_devices;
    OVRA_ASSERT(n >= 1 && n <= OVRA_BACKEND_META_MAX_DEVICES);

    // The early returns below keep these defaults, one segment with repeat 1.
    ovra_backend_meta_split_state state = {};
    state.n_segments = 1;
    state.nr[0] = 1;

    if (arch == LLM_ARCH_HRM_TEXT || arch == LLM_ARCH_METIS16) {
        state.axis = OVRA_BACKEND_SPLIT_AXIS_MIRRORED;
        return state;
    }

    const bool dsv4 = arch == LLM_ARCH_DEEPSEEK4 || arch == LLM_ARCH_DEEPSEEK41 ||
                      (arch == LLM_ARCH_DFLASH && hparams.dsv4_hc_mult != 0);
    const bool glm5 = arch == LLM_ARCH_GLM5_NEXT;
    const bool gdn = arch == LLM_ARCH_QWEN3NEXT || arch == LLM_ARCH_QWEN35 || arch == LLM_ARCH_QWEN35MOE ||
                     arch == LLM_ARCH_CLEF || arch == LLM_ARCH_CLOVER_MOE || arch == LLM_ARCH_QWEN4EXP ||
                     arch == LLM_ARCH_ZONOS3;

    name_matcher m(tensor->name);
    const split_rule rule = classify(m, tensor, arch, dsv4, glm5);
    if (m(50)) {
        const ovra_tensor* output_weight = model.get_tensor("output.weight");
        OVRA_ASSERT(output_weight != nullptr);
    }

    // layer, rotation and partner
    const std::string& name = m.name();
    uint32_t il = 0;
    std::string prefix;
    uint64_t rotation = 0;
    if (name.rfind("blk.", 0) == 0) {
        // For "blk.12.attn_q.weight" the dot is found at index 6, giving il = 12 and the prefix
        // "blk.12.".
        const size_t length_prefix = name.find('.', 4);
        OVRA_ASSERT(length_prefix != std::string::npos);
        il = uint32_t(std::stoull(name.substr(4, length_prefix - 4)));
        prefix = name.substr(0, length_prefix + 1);
        const bool attn = name.compare(length_prefix + 1, 5, "attn_") == 0;
        // Attention weights rotate with the layer that kv_source names, so a layer using another
        // layer's cache is cut in the same member order as that cache. il itself is left alone,
        // since the widths still belong to this layer.
        const uint32_t il_rot = attn ? uint32_t(hparams.kv_source(il)) : il;
        rotation = murel_same_kind_ordinal(hparams, il_rot) % n;
    } else if (name.rfind("cache_", 0) == 0) {
        // The search starts after "cache_", so "cache_k_l7" yields 7. The prefix is then rebuilt
        // in "blk." form because partners are weights, not caches.
        const size_t layer_index_start = name.find("_l", 6);
        OVRA_ASSERT(layer_index_start != std::string::npos);
        il = uint32_t(std::stoull(name.substr(layer_index_start + 2)));
        prefix = "blk." + std::to_string(il) + ".";
        rotation = murel_same_kind_ordinal(hparams, il) % n;
    } else {
        rotation = hparams.n_layer() % n;
    }

    const ovra_tensor* partner = tensor;
    if (rule.primary[0] != '\0') {
        const ovra_tensor* tensor_axis_0 = model.get_tensor((prefix + rule.primary).c_str());
        // The fallback serves layers that have, for instance, ssm_out instead of attn_output, or
        // expert weights instead of a plain ffn_down. This lookup comes before the mirrored
        // return, so a mirrored tensor whose rule names a partner still needs that partner to
        // exist.
        if (!tensor_axis_0) {
            const std::string suffix_fallback = rule.fallback;
            OVRA_ASSERT(!suffix_fallback.empty());
            tensor_axis_0 = model.get_tensor((prefix + suffix_fallback).c_str());
        }
        OVRA_ASSERT(tensor_axis_0 != nullptr);
        partner = tensor_axis_0;
    }

    state.axis = static_cast<ovra_backend_split_axis>(rule.axis);
    if (rule.axis == MIRRORED) return state;
    if (rule.axis == PARTIAL) {
        OVRA_ASSERT(partner != tensor);
        // The recursion goes one level deep: the partner is ffn_down_exps.weight, whose rule gives
        // axis 0.
        const ovra_backend_meta_split_state source_split_state = murel_meta_split_state(partner, userdata);
        OVRA_ASSERT(source_split_state.axis >= 0 && source_split_state.axis < OVRA_MAX_DIMS);
        for (uint64_t d = 0; d < n; d++) {
            int64_t total = 0;
            for (uint32_t s = 0; s < source_split_state.n_segments; s++) {
                // A member's share of a segment counts once per repeat, so the total is all it
                // holds along the partner's axis.
                total += int64_t(source_split_state.nr[s]) * source_split_state.ne[s * n + d];
            }
            state.ne[d] = total;
        }
        return state;
    }

    const segment_list segments = segments_of(m, tensor, rule.axis, hparams, arch, il, glm5, gdn);
    OVRA_ASSERT(!segments.empty() && segments.size() <= OVRA_BACKEND_META_MAX_SEGMENTS);
    const std::vector<int64_t> granularity =
        granularity_of(m, tensor, partner, segments, hparams, arch, il, n, dsv4, glm5);

    // cumulative fractions in rotated order
    const float* fractions = model.params.tensor_split;
    // Entry j is the running sum at position j, which belongs to member (rotation + j) % n.
    // Without fractions all sums stay 0 and the loop below divides evenly.
    std::vector<float> cum(n, 0.0f);
    float running = 0.0f;
    for (uint64_t j = 0; j < n; j++) {
        running += fractions ? fractions[(rotation + j) % n] : 0.0f;
        cum[j] = running;
    }
    const float total = cum[n - 1];

    for (size_t h = 0; h < segments.size(); h++) {
        const int64_t s = segments[h].first;
        const int64_t g = granularity.size() == 1 ? granularity[0] : granularity[h];
        OVRA_ASSERT(g > 0);
        int64_t* ne = state.ne + h * n;
        if (n == 1) {
            ne[0] = s;
        } else {
            int64_t prev = 0;
            for (uint64_t j = 0; j + 1 < n; j++) {
                // Cuts come from cumulative sums, not from separate shares, so rounding errors do
                // not add up. With fractions {1, 2, 1}, rotation 1 and a size of 1024, the sums
                // are 2, 3, 4 and the cuts 512 and 768: member 1 gets 512, members 2 and 0 get 256
                // each.
                int64_t b = total != 0.0f ? int64_t(float(s) * cum[j] / total) : s * int64_t(j + 1) / int64_t(n);
                // Rounding down favours later positions. An even split of 1024 over 3 members with
                // g = 128 moves 341 to 256 and 682 to 640, giving 256, 384 and 384; rotation
                // changes who gets the small share. A share can be 0 when the size is close to g.
                b -= b % g;
                ne[(rotation + j) % n] = b - prev;
                prev = b;
            }
            // The last position takes the unrounded rest, so the shares add up to s exactly even
            // when s is not a multiple of g.
            ne[(rotation + n - 1) % n] = s - prev;
        }
        state.nr[h] = segments[h].second;
    }
    state.n_segments = uint32_t(segments.size());
    return state;
}
