// Every architecture class refuses a NaN, negative or infinite value of the
// epsilon keys it reads, at load and naming the key. The classes come from the
// architecture table, and the keys each needs are found by growing a file of
// generic keys one missing key at a time until the hyper-parameter step passes;
// the epsilon keys asked for on the way are the ones the class reads.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "loader_test_util.h"
#include "murel-arch.h"
#include "murel-model-loader.h"
#include "murel-model.h"
#include "okto-writer.h"

namespace {

// One metadata value in the form the hyper-parameter step asked for.
struct meta_value {
    enum kind_t { U32, I32, U16, F32, BOOL, STR, ARR_U32, ARR_I32, ARR_F32, ARR_STR } kind = U32;
    double num = 1.0;
    size_t n = 0;  // array length

    void write(okto_writer::file& f, const std::string& key) const {
        switch (kind) {
            case U32: f.set(key, uint32_t(num)); break;
            case I32: f.set(key, int32_t(num)); break;
            case U16: f.set(key, uint16_t(num)); break;
            case F32: f.set(key, float(num)); break;
            case BOOL: f.set(key, false); break;
            case STR: f.set(key, std::string()); break;
            case ARR_U32: f.set_arr(key, std::vector<uint32_t>(n, uint32_t(num))); break;
            case ARR_I32: f.set_arr(key, std::vector<int32_t>(n, int32_t(num))); break;
            case ARR_F32: f.set_arr(key, std::vector<float>(n, float(num))); break;
            case ARR_STR: f.set_arr(key, std::vector<std::string>(n, "a")); break;
        }
    }
};

using meta_map = std::map<std::string, meta_value>;

meta_value u32(double v) { return {meta_value::U32, v, 0}; }
meta_value f32(double v) { return {meta_value::F32, v, 0}; }

// The keys the loader checks as epsilons, formatted for one architecture.
std::set<std::string> epsilon_keys(murel_arch_id arch) {
    const murel_meta_key_format kf(arch);
    std::set<std::string> keys;
    for (murel_meta_key k : {LLM_KV_POST_NORM_EPSILON, LLM_KV_ATTENTION_LAYER_NORM_EPSILON,
                             LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, LLM_KV_ATTENTION_LATENT_NORM_RMS_EPSILON,
                             LLM_KV_ATTENTION_GROUP_NORM_EPSILON, LLM_KV_ATTENTION_XSA_EPSILON,
                             LLM_KV_HYPER_CONNECTION_EPSILON, LLM_KV_SSM_NORM_EPSILON, LLM_KV_LILICORR_VECTOR_EPS}) {
        keys.insert(kf(k));
    }
    return keys;
}

// The text after `prefix` up to the first of `stops` (the key a message names).
std::string after(const std::string& msg, const std::string& prefix, const char* stops = " ;") {
    const size_t at = msg.find(prefix);
    if (at == std::string::npos) return "";
    const size_t from = at + prefix.size();
    return msg.substr(from, msg.find_first_of(stops, from) - from);
}

meta_value::kind_t scalar_kind(const std::string& type) {
    if (type == "i32") return meta_value::I32;
    if (type == "u16") return meta_value::U16;
    if (type == "f32") return meta_value::F32;
    if (type == "bool") return meta_value::BOOL;
    if (type == "str") return meta_value::STR;
    return meta_value::U32;
}

// What a class's hyper-parameter step needs, or why it could not be satisfied.
struct discovery {
    meta_map keys;
    std::set<std::string> eps;  // epsilon keys the class requires
    std::string stalled;        // the last error when the step never passed
};

class ArchEpsilon : public ::testing::Test {
protected:
    scratch_dir dir{"arch-epsilon"};
    murel_log_capture quiet{OVRA_LOG_LEVEL_ERROR};

    // The message the hyper-parameter step of the file's class throws, empty when it passes.
    std::string hparams_error(const std::string& arch, const meta_map& keys) {
        okto_writer::file f;
        f.set("general.architecture", arch);
        for (const auto& k : keys) k.second.write(f, k.first);
        const std::string path = dir.file("m.okto");
        EXPECT_TRUE(f.save(path));
        try {
            murel_model_params p = murel_model_default_params();
            murel_model_loader ml(path, {}, MUREL_LOAD_MODE_NONE, false, false, false, nullptr, nullptr);
            std::unique_ptr<murel_model> m(murel_model_create(ml, p));
            m->load_hparams(ml);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    // A step that refuses an absent optional epsilon: adds every epsilon key the
    // file lacks, then keeps only those whose removal brings the refusal back.
    bool add_optional_epsilons(const std::string& arch, const std::set<std::string>& eps, discovery& d) {
        std::vector<std::string> added;
        for (const std::string& k : eps) {
            if (!d.keys.count(k)) added.push_back(k);
        }
        if (added.empty()) return false;
        for (const std::string& k : added) d.keys[k] = f32(1e-5);
        if (hparams_error(arch, d.keys).find("epsilon") != std::string::npos) return false;
        for (const std::string& k : added) {
            d.keys.erase(k);
            if (hparams_error(arch, d.keys).find("epsilon") != std::string::npos) {
                d.keys[k] = f32(1e-5);
                d.eps.insert(k);
            }
        }
        return true;
    }

    // Grows a file of generic keys by every key the step asks for: a missing
    // scalar as u32 `plain` (or as the type a wrong-type message names), a
    // missing array as n_layer u32 ones (retyped the same way), a required
    // epsilon as 1e-5; experts and absent optional epsilons where a refusal asks.
    discovery discover(const std::string& arch, double plain) {
        const std::set<std::string> eps = epsilon_keys(llm_arch_from_string(arch));
        discovery d;
        const std::string a = arch + ".";
        d.keys = {{a + "context_length", u32(64)},       {a + "embedding_length", u32(32)},
                  {a + "block_count", u32(2)},            {a + "feed_forward_length", u32(64)},
                  {a + "attention.head_count", u32(4)},   {a + "attention.head_count_kv", u32(4)},
                  {a + "vocab_size", u32(40)},            {a + "attention.sliding_window_pattern", u32(2)}};
        const meta_value::kind_t arrays[] = {meta_value::ARR_U32, meta_value::ARR_I32, meta_value::ARR_F32,
                                             meta_value::ARR_STR};
        std::map<std::string, size_t> array_tries;
        for (int step = 0; step < 64; step++) {
            const std::string msg = hparams_error(arch, d.keys);
            if (msg.empty()) return d;
            std::string key = after(msg, "array key not found in model: ");
            if (!key.empty()) {
                d.keys[key] = {meta_value::ARR_U32, 1.0, 2};
                continue;
            }
            key = after(msg, "key not found in model: ");
            if (!key.empty()) {
                if (eps.count(key)) {
                    d.eps.insert(key);
                    d.keys[key] = f32(1e-5);
                } else {
                    d.keys[key] = u32(plain);
                }
                continue;
            }
            key = after(msg, "key ", " ");
            const std::string want = after(msg, "but expected type ");
            if (!key.empty() && want == "arr" && d.keys.count(key)) {
                d.keys[key] = {meta_value::ARR_U32, 1.0, 2};
                continue;
            }
            if (!key.empty() && !want.empty() && d.keys.count(key)) {
                d.keys[key].kind = scalar_kind(want);
                continue;
            }
            const std::string len = after(msg, "has wrong array length; expected ", ",");
            if (!key.empty() && !len.empty() && d.keys.count(key)) {
                d.keys[key].n = size_t(std::stoul(len));
                continue;
            }
            key = msg.substr(0, msg.find(' '));
            if ((msg.find(" has wrong array element type ") != std::string::npos ||
                 msg.find(" is not a string/float32/uint32/int32/uint64 array") != std::string::npos) &&
                d.keys.count(key) && array_tries[key] + 1 < 4) {
                d.keys[key].kind = arrays[++array_tries[key]];
                continue;
            }
            const std::string shift = after(msg, "the graph needs ");
            if (!shift.empty() && msg.find("token_shift_count") != std::string::npos) {
                d.keys[a + "token_shift_count"] = u32(std::stod(shift));
                continue;
            }
            if (msg.find("expert") != std::string::npos && !d.keys.count(a + "expert_count")) {
                d.keys[a + "expert_count"] = u32(4);
                d.keys[a + "expert_used_count"] = u32(2);
                continue;
            }
            if (msg.find("epsilon") != std::string::npos && add_optional_epsilons(arch, eps, d)) continue;
            d.stalled = msg;
            return d;
        }
        d.stalled = "no end to the keys asked for";
        return d;
    }
};

TEST_F(ArchEpsilon, EveryClassRefusesNonFiniteAndNegativeEpsilons) {
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), -1.0f, std::numeric_limits<float>::infinity()};
    for (int id = 0; id < LLM_ARCH_UNKNOWN; id++) {
        const std::string arch = llm_arch_name(static_cast<murel_arch_id>(id));
        // the clip stub reads no keys: its files are refused before any
        if (arch == "unknown" || id == LLM_ARCH_CLIP) continue;
        try {
            std::unique_ptr<murel_model>(
                murel_model_new_for_arch(static_cast<murel_arch_id>(id), murel_model_default_params()));
        } catch (const std::exception&) {
            continue;  // an id without a model class
        }
        SCOPED_TRACE(arch);
        // The first plain value that satisfies the step; else the run that found the most epsilons.
        discovery d = discover(arch, 1.0);
        for (double plain : {2.0, 4.0}) {
            if (d.stalled.empty()) break;
            discovery next = discover(arch, plain);
            if (next.stalled.empty() || next.eps.size() > d.eps.size()) d = next;
        }
        // Every class norms with an epsilon it requires: none found means the step was never
        // reached, which would hide the class from the check.
        EXPECT_FALSE(d.eps.empty()) << "no epsilon key found for " << arch << ": " << d.stalled;
        for (const std::string& key : d.eps) {
            for (float v : bad) {
                meta_map keys = d.keys;
                keys[key] = f32(v);
                const std::string msg = hparams_error(arch, keys);
                EXPECT_NE(msg.find(key), std::string::npos) << key << " = " << v << " gave \"" << msg << "\"";
            }
        }
    }
}

}  // namespace
