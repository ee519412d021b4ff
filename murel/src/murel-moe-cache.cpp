/*
 * Keeps a working set of mixture-of-experts weights in GPU banks while the full weights stay in
 * host memory. Creation groups alike layers per device, sizes one slot pool per group and
 * allocates banks and slot maps. The graph then translates selected expert ids into bank slots
 * through a map. Just before such a split runs, on_split reads the ids, lets the replacement state
 * pick slots to reuse, uploads what is missing and sends the updated map. The host slot maps are
 * shared: the state writes straight into the tensors' data. Optionally the selected ids are
 * recorded to a trace, which can be read back.
 */
#include "murel-moe-cache.h"

#include "murel-hparams.h"
#include "murel-impl.h"
#include "murel-model.h"

#include "ovra-alloc.h"
#include "ovra-platform.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

// ---- replacement state ----

int32_t murel_moe_cache_state::class_of(float score) {
    // Classes are powers of two of the score: 1 to just under 2 is class 0, and 5.0 has log2 of
    // about 2.3, so class 2. Scores below 1, zero included, land in class 0, and large ones are
    // capped at the last class.
    const float l = std::log2(score);
    const int32_t c = l < 0.0f ? 0 : static_cast<int32_t>(l);
    return std::min(c, n_class - 1);
}

// Puts the state back to empty for one group. Every slot starts unoccupied and linked in index
// order in class 0, so slots are first filled as 0, 1, 2 and so on. The slot_maps pointers are
// reset to null here and must be set again afterwards, before lookup is called.
void murel_moe_cache_state::init(int32_t n_layer, int32_t n_expert_, int32_t n_slots_) {
    // An expert used at every clock tick approaches the score 1/(1 - 2^(-1/half_life)), so this
    // ties the number of classes to the highest score possible. A half-life of 128 gives about
    // 185, whose log2 is about 7.5, hence 8 classes. Changing the half-life means changing n_class
    // and the decay factor in lookup too.
    OVRA_ASSERT(n_class == (int) std::log2(1.0f/(1.0f - std::exp2(-1.0f/crf_half_life))) + 1);
    n_expert = n_expert_;
    n_slots = n_slots_;
    // The marker is the first index past the real slots, so the single test "s < n_slots" tells a
    // cached expert from both an absent one and one given a CPU row.
    not_cached = static_cast<uint32_t>(n_slots);
    slot_maps.assign(static_cast<size_t>(n_layer), nullptr);
    occupant.assign(static_cast<size_t>(n_slots), -1);
    prev.resize(static_cast<size_t>(n_slots));
    next.resize(static_cast<size_t>(n_slots));
    for (int32_t i = 0; i < n_slots; i++) {
        prev[i] = i - 1;
        next[i] = i + 1 < n_slots ? i + 1 : -1;
    }
    for (int32_t c = 0; c < n_class; c++) class_head[c] = class_tail[c] = -1;
    if (n_slots > 0) {
        class_head[0] = 0;
        class_tail[0] = n_slots - 1;
    }
    slot_class.assign(static_cast<size_t>(n_slots), 0);
    const size_t n_all = static_cast<size_t>(n_layer) * static_cast<size_t>(n_expert);
    // Scores and last uses are indexed by layer * n_expert + expert and outlive eviction, so an
    // expert that returns soon gets its old standing back, less the decay.
    score.assign(n_all, 0.0f);
    last_use.assign(n_all, -1);
    clock.assign(static_cast<size_t>(n_layer), 0);
    // A mark of 0 means not seen, so epoch 0 is reserved and lookup raises the epoch before it
    // marks anything.
    seen.assign(static_cast<size_t>(n_expert), 0);
    epoch = 0;
    n_filled = 0;
}

// Takes a slot out of its class list in constant time. slot_class must still hold the old class,
// because that decides which head or tail is moved when the slot sits at an end.
void murel_moe_cache_state::unlink(int32_t s) {
    const int32_t c = slot_class[s];
    const int32_t p = prev[s], n = next[s];
    if (p >= 0) next[p] = n; else class_head[c] = n;
    if (n >= 0) prev[n] = p; else class_tail[c] = p;
    prev[s] = next[s] = -1;
}

// Adds a slot at the tail of class c. The head of each list is therefore the slot left untouched
// longest, which choose_victim relies on. The slot must have been unlinked first.
void murel_moe_cache_state::append(int32_t s, int32_t c) {
    slot_class[s] = static_cast<int8_t>(c);
    prev[s] = class_tail[c];
    next[s] = -1;
    if (class_tail[c] >= 0) next[class_tail[c]] = s; else class_head[c] = s;
    class_tail[c] = s;
}

// Marks a slot as just used and moves it to its new class. A slot that is already last in the
// right class needs no relinking.
void murel_moe_cache_state::touch(int32_t s, int32_t c) {
    if (c == slot_class[s] && class_tail[c] == s) return;
    unlink(s);
    append(s, c);
}

// Picks the slot to overwrite. Each class offers its oldest slot not needed by the current step,
// and the largest age divided by 2^class wins. An entry of class 3 with age 40 counts as 5, so it
// outlives one of class 0 with age 6, which counts as 6.
int32_t murel_moe_cache_state::choose_victim(int32_t il) const {
    double best = -1.0;
    int32_t victim = -1;
    for (int32_t c = 0; c < n_class; c++) {
        int32_t s = class_head[c];
        while (s >= 0) {
            const int32_t occ = occupant[s];
            // Slots holding an expert of this layer that the current step has selected are
            // skipped, whether it was a hit or was placed a moment ago. Without this a miss could
            // evict an expert the same step is about to use.
            if (!(occ >= 0 && occ / n_expert == il && seen[occ % n_expert] == epoch)) break;
            s = next[s];
        }
        if (s < 0) continue;
        const int32_t occ = occupant[s];
        // A free slot beats every eviction. Free slots stay ahead of used ones in class 0 because
        // touch moves slots to the tail, so this finds one for as long as one is left.
        if (occ < 0) return s;
        const int32_t L = occ / n_expert;
        // Each layer has its own clock, so the age is measured on the occupant's layer and not on
        // the layer being looked up.
        const double age = std::ldexp(static_cast<double>(clock[L] - last_use[occ]), -c);
        if (age > best) {
            best = age;
            victim = s;
        }
    }
    // Lookup rejects steps with more distinct experts than slots, so each of its misses still has
    // a slot that the step does not need.
    if (victim < 0) OVRA_ABORT("no MoE cache victim");
    return victim;
}

// Resolves one step of a layer: updates scores, counts hits and splits the misses between CPU rows
// and slots to upload. It edits the host slot maps at once, so the caller has to perform the
// returned uploads before the map is used. The vectors and the hit count are reset on entry. It
// returns false, with maps, scores and clock unchanged, if the distinct experts outnumber the
// slots.
bool murel_moe_cache_state::lookup(int32_t il, const int32_t* ids, size_t n_ids, int32_t n_tokens, int32_t n_used,
                                   int32_t n_cpu_slots, murel_moe_cache_share share,
                                   std::vector<murel_moe_cache_pair>& uploads, std::vector<murel_moe_cache_pair>& cpu,
                                   int32_t& hits) {
    uploads.clear();
    cpu.clear();
    hits = 0;

    // Raising the epoch clears all marks at once. When the counter wraps to 0 the old marks could
    // match again, so they are wiped and counting resumes at 1.
    if (++epoch == 0) {
        std::fill(seen.begin(), seen.end(), 0u);
        epoch = 1;
    }

    unique.clear();
    for (size_t i = 0; i < n_ids; i++) {
        OVRA_ASSERT(ids[i] >= 0 && ids[i] < n_expert);
        if (seen[ids[i]] != epoch) {
            seen[ids[i]] = epoch;
            unique.push_back(ids[i]);
        }
    }
    // This check has to come before scores and maps are touched, so that a refused step leaves
    // them as they were.
    if (unique.size() > static_cast<size_t>(n_slots)) return false;

    int32_t* map = slot_maps[il];
    const size_t base = static_cast<size_t>(il) * static_cast<size_t>(n_expert);
    misses.clear();
    for (int32_t e : unique) {
        const size_t g = base + static_cast<size_t>(e);
        // The old score halves for every 128 clock ticks since the last use, then this use adds 1.
        // A score of 3 last updated 128 ticks ago becomes 1.5 + 1 = 2.5, which is class 1. On
        // first use the old score is 0, so the result is 1 whatever last_use holds.
        score[g] = exp2f(static_cast<float>(last_use[g] - clock[il]) * 0.0078125f) * score[g] + 1.0f;
        last_use[g] = clock[il];
        const int32_t s = map[e];
        // A value at or above n_slots is a miss. That covers the not-cached marker as well as a
        // CPU row left in the map by an earlier step.
        if (s < n_slots) {
            touch(s, class_of(score[g]));
            hits++;
        } else {
            misses.push_back(e);
        }
    }

    // The CPU takes a fixed share of the misses; the remainder carries over.
    const uint64_t n = misses.size();
    uint32_t n_cpu = 0;
    if (share.share16 != 0) {
        // Fixed-point arithmetic in units of 1/65536, with the fraction kept for the next step.
        // With a share of 0.25 (16384) and two misses per step, the first step yields 32768, so no
        // expert goes to the CPU; the second reaches 65536, so one does and the carry returns to
        // 0.
        const uint64_t t = static_cast<uint64_t>(static_cast<uint32_t>(share.share16)) * n +
                           static_cast<uint64_t>(static_cast<uint32_t>(*share.carry));
        *share.carry = static_cast<int32_t>(t % 65536u);
        // Capped at the number of misses, since the carry or a share above one could otherwise ask
        // for more.
        n_cpu = static_cast<uint32_t>(std::min<uint64_t>(n, t / 65536u));
    }

    if (n_cpu > 0) {
        // Lowest scores come first, so the CPU gets the experts least likely to earn their place
        // in the bank and the transfers go to the more used ones. Equal scores are ordered by id
        // to keep the result deterministic.
        std::sort(misses.begin(), misses.end(), [&](int32_t a, int32_t b) {
            const float sa = score[base + a], sb = score[base + b];
            return sa != sb ? sa < sb : a < b;
        });
        // Below, ids is read as n_tokens rows of n_used entries, so its length has to match
        // exactly.
        OVRA_ASSERT((size_t) n_tokens*n_used == n_ids);
        token_masks.assign(static_cast<size_t>(n_tokens), 0);
        // Entries before i have a CPU row, and those from P on will be uploaded. Every pass raises
        // i or lowers P, so the loop ends.
        size_t i = 0, P = n_cpu;
        while (i < P) {
            const int32_t e = misses[i];
            // R collects the CPU rows already taken by the tokens that use this expert. The expert
            // gets the lowest row free in all of them, so two CPU experts of one token do not
            // share a row. For tokens {A,B} and {B,C}, A gets row 0, B row 1, and C can reuse row
            // 0.
            uint64_t R = 0;
            for (int32_t t = 0; t < n_tokens; t++) {
                for (int32_t k = 0; k < n_used; k++) {
                    if (ids[static_cast<size_t>(t) * n_used + k] == e) {
                        R |= token_masks[t];
                        break;
                    }
                }
            }
            int32_t k = 0;
            while (k < 64 && (R >> k & 1u)) k++;
            // n_cpu_slots is at most 64, so a full mask, which gives k = 64, fails here and the
            // shift below stays within 64 bits.
            if (k < n_cpu_slots) {
                for (int32_t t = 0; t < n_tokens; t++) {
                    for (int32_t j = 0; j < n_used; j++) {
                        if (ids[static_cast<size_t>(t) * n_used + j] == e) {
                            token_masks[t] |= uint64_t(1) << k;
                            break;
                        }
                    }
                }
                // CPU experts map past the real slots, onto bank rows that stay zero. Their bank
                // product is then zero, and build_mul_mat_id can add the CPU result to it.
                map[e] = n_slots + k;
                cpu.push_back({e, n_slots + k});
                i++;
            } else {
                // With no common free row the expert is uploaded instead. The last candidate takes
                // its position and is tried next.
                P--;
                std::swap(misses[i], misses[P]);
            }
        }
        misses.erase(misses.begin(), misses.begin() + static_cast<std::ptrdiff_t>(P));
    }

    // In ascending id order, neighbouring experts tend to get neighbouring slots, at least while
    // the pool first fills, and on_split can merge those into one transfer.
    std::sort(misses.begin(), misses.end());
    for (int32_t e : misses) {
        const int32_t v = choose_victim(il);
        const int32_t occ = occupant[v];
        if (occ >= 0) {
            // The evicted expert may belong to another layer of the group, so its own layer's map
            // is corrected. That layer must then miss on it the next time it is selected.
            slot_maps[occ / n_expert][occ % n_expert] = static_cast<int32_t>(not_cached);
        } else {
            // Counts first-time fills only. The total reaches n_slots once and stays there, and
            // on_split takes that as the sign that the pool is full.
            n_filled++;
        }
        occupant[v] = static_cast<int32_t>(base) + e;
        map[e] = v;
        touch(v, class_of(score[base + e]));
        uploads.push_back({e, v});
    }

    // Advanced after the work, so all experts of this step share one last_use value. Time is
    // counted in tokens, not in calls: a step of 8 tokens ages the layer's other experts by 8.
    clock[il] += n_tokens;
    return true;
}

// ---- trace file ----

bool murel_moe_cache::trace_put(const void* data, size_t n) {
    // Returns false both when no trace is open and when the write fails. A failure closes the file
    // and clears the handle, so later records are dropped quietly and the error is logged once.
    if (!trace) return false;
    if (std::fwrite(data, 1, n, trace) == n) return true;
    MUREL_LOG_ERROR("%s: failed to write the MoE cache trace %s, recording stopped\n", __func__, trace_path.c_str());
    std::fclose(trace);
    trace = nullptr;
    return false;
}

namespace {

template <typename T>
void put_le(std::vector<uint8_t>& out, T v) {
    // The file is little-endian, as is every host we build for.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "trace fields are written in host order");
    uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.insert(out.end(), b, b + sizeof(T));
}

}  // namespace

// Writes the fixed part of the trace. Field order and widths must match murel_moe_trace_read
// exactly, since the records carry no tags. It runs before slots are sized, so it also lists
// groups that later turn out too small to cache. Unlike a lost step record, a failed header is an
// error for the caller.
void murel_moe_cache::trace_write_header(double weight_sum) {
    std::vector<uint8_t> out;
    out.insert(out.end(), {'M', 'C', 'T', '1'});
    put_le<uint32_t>(out, static_cast<uint32_t>(layers.size()));
    put_le<uint32_t>(out, static_cast<uint32_t>(n_used_max));
    put_le<uint32_t>(out, static_cast<uint32_t>(groups.size()));
    for (const murel_moe_cache_group& g : groups) {
        const murel_moe_cache_device& d = devices[g.id];
        put_le<uint32_t>(out, static_cast<uint32_t>(g.id));
        put_le<uint32_t>(out, static_cast<uint32_t>(g.templates[0]->ne[2]));
        put_le<uint32_t>(out, static_cast<uint32_t>(g.layer_ids.size()));
        for (int32_t il : g.layer_ids) put_le<uint32_t>(out, static_cast<uint32_t>(il));
        put_le<double>(out, d.weight);
        put_le<double>(out, weight_sum);
        put_le<uint64_t>(out, g.group_bytes);
        put_le<uint64_t>(out, d.host_bytes);
        put_le<uint64_t>(out, ovra_backend_buft_get_alignment(d.buft));
        put_le<uint32_t>(out, static_cast<uint32_t>(g.templates.size()));
        for (const ovra_tensor* t : g.templates) put_le<uint64_t>(out, t->nb[2]);
    }
    if (!trace_put(out.data(), out.size())) {
        throw std::runtime_error(murel_format("failed to write the MoE cache trace %s", trace_path.c_str()));
    }
}

// One record is three 32-bit fields followed by the ids, so 16 ids take 12 + 64 = 76 bytes. The
// result of the write is ignored on purpose: losing the trace must not stop the computation.
void murel_moe_cache::trace_write_step(int32_t il, int32_t n_used, const int32_t* ids, size_t n_ids) {
    if (!trace) return;
    std::vector<uint8_t> out;
    out.reserve(12 + 4 * n_ids);
    put_le<uint32_t>(out, static_cast<uint32_t>(il));
    put_le<uint32_t>(out, static_cast<uint32_t>(n_used));
    put_le<uint32_t>(out, static_cast<uint32_t>(n_ids));
    for (size_t i = 0; i < n_ids; i++) put_le<int32_t>(out, ids[i]);
    trace_put(out.data(), out.size());
}

// Can be called repeatedly, since the handle is cleared after the first close.
void murel_moe_cache::trace_close() {
    if (!trace) return;
    // Buffered records reach the file only here, so a failed close loses them.
    if (std::fclose(trace) != 0) {
        MUREL_LOG_ERROR("%s: failed to write the MoE cache trace %s\n", __func__, trace_path.c_str());
    }
    trace = nullptr;
}

namespace {

// Bounds-checked cursor over a trace held in memory. It keeps only a reference to the path, so
// that string must outlive it. pos stays at or below the data size, which keeps the subtraction in
// get from wrapping.
struct trace_reader {
    const std::string& path;
    std::vector<uint8_t> data;
    size_t pos = 0;

    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error(
            murel_format("MoE cache trace %s: %s at byte %zu", path.c_str(), what.c_str(), pos));
    }
    template <typename T>
    T get(const char* field) {
        if (data.size() - pos < sizeof(T)) fail(murel_format("truncated %s", field));
        T v;
        // Copied bytewise because fields are packed and may start at any offset.
        std::memcpy(&v, data.data() + pos, sizeof(T));
        pos += sizeof(T);
        return v;
    }
    bool at_end() const { return pos == data.size(); }
};

}  // namespace

namespace {

// A variable's value as UTF-8 (a path: on Windows every character of the
// process's environment); empty when unset.
std::string env_utf8(const char* name) {
    // Asks for the length, then fetches into a buffer with one byte more for the terminator. If
    // the second call reports another length, the value changed in between and both steps are
    // repeated.
    for (;;) {
        const int64_t n = ovra_plat_getenv(name, nullptr, 0);
        if (n <= 0) return std::string();
        std::string v(size_t(n) + 1, '\0');
        if (ovra_plat_getenv(name, &v[0], v.size()) != n) continue;  // changed meanwhile
        v.resize(size_t(n));
        return v;
    }
}

}  // namespace

// Loads a whole trace and checks it while parsing, throwing with the byte position at the first
// inconsistency. On return, each step names a layer that belongs to a group and holds only ids
// below that group's expert count. A trace with no steps is valid.
murel_moe_trace murel_moe_trace_read(const std::string& path) {
    trace_reader r{path, {}, 0};
    {
        FILE* f = ovra_plat_fopen_utf8(path.c_str(), "rb");
        if (!f) throw std::runtime_error("failed to open the MoE cache trace " + path);
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) r.data.insert(r.data.end(), buf, buf + n);
        const bool err = std::ferror(f) != 0;
        std::fclose(f);
        if (err) throw std::runtime_error("failed to read the MoE cache trace " + path);
    }
    if (r.data.size() < 4 || std::memcmp(r.data.data(), "MCT1", 4) != 0) r.fail("bad magic");
    r.pos = 4;

    murel_moe_trace t;
    t.n_layer = r.get<uint32_t>("n_layer");
    t.n_used_max = r.get<uint32_t>("n_used_max");
    const uint32_t n_groups = r.get<uint32_t>("n_groups");
    if (n_groups > t.n_layer) r.fail(murel_format("%u groups for %u layers", n_groups, t.n_layer));
    // A value of -1 marks a layer that is in no group. The 64-bit type holds any 32-bit count
    // beside that marker and compares correctly with signed ids.
    std::vector<int64_t> n_expert_of(t.n_layer, -1);
    for (uint32_t gi = 0; gi < n_groups; gi++) {
        murel_moe_trace::group g;
        g.device = r.get<uint32_t>("device");
        g.n_expert = r.get<uint32_t>("n_expert");
        const uint32_t n_layers = r.get<uint32_t>("n_layers");
        if (n_layers == 0 || n_layers > t.n_layer) r.fail(murel_format("group %u has %u layers", gi, n_layers));
        for (uint32_t i = 0; i < n_layers; i++) {
            const uint32_t il = r.get<uint32_t>("layer");
            if (il >= t.n_layer) r.fail(murel_format("layer %u out of range", il));
            if (!g.layers.empty() && il <= g.layers.back()) r.fail("layers not ascending");
            if (n_expert_of[il] >= 0) r.fail(murel_format("layer %u in two groups", il));
            n_expert_of[il] = g.n_expert;
            g.layers.push_back(il);
        }
        g.weight = r.get<double>("weight");
        g.weight_sum = r.get<double>("weight_sum");
        g.group_bytes = r.get<uint64_t>("group_bytes");
        g.host_bytes = r.get<uint64_t>("host_bytes");
        g.alignment = r.get<uint64_t>("alignment");
        const uint32_t n_templates = r.get<uint32_t>("n_templates");
        // A layer has at most four expert tensors, as gathered by layer_expert_weights, and a
        // group has at least one.
        if (n_templates == 0 || n_templates > 4) r.fail(murel_format("group %u has %u templates", gi, n_templates));
        for (uint32_t i = 0; i < n_templates; i++) g.strides.push_back(r.get<uint64_t>("stride"));
        t.groups.push_back(std::move(g));
    }
    while (!r.at_end()) {
        murel_moe_trace::step s;
        s.layer = r.get<uint32_t>("step layer");
        s.n_used = r.get<uint32_t>("n_used");
        const uint32_t n_ids = r.get<uint32_t>("n_ids");
        if (s.layer >= t.n_layer || n_expert_of[s.layer] < 0) r.fail(murel_format("step of uncached layer %u", s.layer));
        // The zero test must precede the modulo, which would otherwise divide by zero.
        if (s.n_used == 0 || s.n_used > t.n_used_max || n_ids % s.n_used != 0) {
            r.fail(murel_format("step of %u ids with %u experts per token", n_ids, s.n_used));
        }
        // Checked before the resize, so a corrupt count cannot trigger a huge allocation. Dividing
        // the remaining bytes avoids the overflow that multiplying the count could cause.
        if ((r.data.size() - r.pos) / 4 < n_ids) r.fail("truncated ids");
        s.ids.resize(n_ids);
        for (uint32_t i = 0; i < n_ids; i++) {
            s.ids[i] = r.get<int32_t>("id");
            if (s.ids[i] < 0 || s.ids[i] >= n_expert_of[s.layer]) r.fail(murel_format("expert id %d out of range", s.ids[i]));
        }
        t.steps.push_back(std::move(s));
    }
    return t;
}

// ---- construction ----

namespace {

// Rounds up to a multiple of a, which need not be a power of two: 100 with alignment 64 gives 163
// / 64 * 64 = 128. Zero means no alignment.
size_t align_up(size_t n, size_t a) { return a == 0 ? n : (n + a - 1) / a * a; }

// A context's tensors in one buffer of the type; without allocation only the
// type is recorded, so the sizes can still be reported.
ovra_backend_buffer_t alloc_buffer(ovra_context* ctx, ovra_backend_buffer_type_t buft, bool no_alloc,
                                   const char* what) {
    ovra_backend_buffer_t buf = nullptr;
    if (no_alloc) {
        buf = ovra_backend_buft_alloc_buffer(buft, 0);
        if (buf) {
            for (ovra_tensor* t = ovra_get_first_tensor(ctx); t; t = ovra_get_next_tensor(ctx, t)) t->buffer = buf;
        }
    } else {
        buf = ovra_backend_alloc_ctx_tensors_from_buft(ctx, buft);
    }
    if (!buf) throw std::runtime_error(std::string("failed to allocate buffer for ") + what);
    return buf;
}

// Creates a context that holds tensor descriptions but no data. It has room for n_tensors records
// and no more, so callers must count views as well as plain tensors. At least one record is
// reserved even for a count of zero.
ovra_context* new_meta_context(size_t n_tensors) {
    ovra_init_params p = {ovra_tensor_overhead() * std::max<size_t>(n_tensors, 1), nullptr, true};
    ovra_context* ctx = ovra_init(p);
    if (!ctx) throw std::runtime_error("failed to create the MoE cache context");
    return ctx;
}

// Collects the expert tensors a layer has, in a fixed order. The position in this list is the
// index shared by a group's templates and banks and by each layer's weights, so the order must be
// the same wherever it is used. A layer without experts gives an empty list.
std::vector<ovra_tensor*> layer_expert_weights(const murel_layer& l) {
    std::vector<ovra_tensor*> w;
    for (ovra_tensor* t : {l.ffn_gate_up_exps, l.ffn_gate_exps, l.ffn_up_exps, l.ffn_down_exps}) {
        if (t) w.push_back(t);
    }
    return w;
}

// Layers can share banks only if their tensors agree in type, shape and bytes per expert, because
// any slot may hold an expert of any layer in the group.
bool templates_match(const std::vector<ovra_tensor*>& a, const std::vector<ovra_tensor*>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i]->type != b[i]->type || !ovra_are_same_shape(a[i], b[i]) || a[i]->nb[2] != b[i]->nb[2]) return false;
    }
    return true;
}

}  // namespace

// Builds the cache in stages that depend on each other: find devices, group eligible layers, weigh
// the devices, size the pools, create tensors, allocate, then point the states at the slot maps.
// Setups it cannot serve throw. A model with no eligible layer only logs a warning and gets back a
// cache without groups. With no_alloc the sizes are computed but the states get no maps.
std::unique_ptr<murel_moe_cache> murel_moe_cache_create(const murel_model& model, bool no_alloc,
                                                        const std::vector<ovra_backend_t>& backends,
                                                        const std::vector<ovra_backend_buffer_type_t>& bufts,
                                                        size_t moe_cache_size, float moe_cache_cpu_share) {
    static const char* const func = "impl";
    std::unique_ptr<murel_moe_cache> mc(new murel_moe_cache(model));
    murel_moe_cache& c = *mc;

    c.n_used_max = static_cast<int32_t>(model.hparams.n_expert_used_max());
    c.layers.resize(model.layers.size());
    c.cpu_share = moe_cache_cpu_share;

    OVRA_ASSERT(backends.size() == bufts.size());
    for (size_t i = 0; i < backends.size(); i++) {
        const ovra_backend_device_type t = ovra_backend_dev_type(ovra_backend_get_device(backends[i]));
        if (t == OVRA_BACKEND_DEVICE_TYPE_GPU || t == OVRA_BACKEND_DEVICE_TYPE_IGPU) {
            murel_moe_cache_device d;
            d.backend = backends[i];
            d.buft = bufts[i];
            c.devices.push_back(d);
        }
    }
    if (c.devices.empty()) throw std::runtime_error("MoE cache requires a GPU backend");
    if (model.split_mode() == MUREL_SPLIT_MODE_TENSOR) {
        throw std::runtime_error("MoE cache does not support tensor parallelism");
    }
    if (model.hparams.n_expert == 0 || c.n_used_max == 0) throw std::runtime_error("MoE cache requires a MoE model");

    for (size_t il = 0; il < model.layers.size(); il++) {
        std::vector<ovra_tensor*> w = layer_expert_weights(model.layers[il]);
        if (w.empty()) continue;
        bool host = true;
        for (const ovra_tensor* t : w) {
            // Every expert tensor of the layer has to be host-readable, because on_split uploads
            // directly from the weight's data pointer. One tensor elsewhere rules out the whole
            // layer.
            host = host && t->buffer && ovra_backend_buffer_get_usage(t->buffer) == OVRA_BACKEND_BUFFER_USAGE_WEIGHTS &&
                   ovra_backend_buffer_is_host(t->buffer);
        }
        if (!host) continue;
        const ovra_backend_dev_t dev = model.dev_layer(static_cast<int>(il));
        int32_t id = -1;
        for (size_t d = 0; d < c.devices.size(); d++) {
            // A layer is cached on the device the model assigned it to. If that is not one of the
            // GPU backends collected above, the layer is left alone.
            if (ovra_backend_get_device(c.devices[d].backend) == dev) {
                id = static_cast<int32_t>(d);
                break;
            }
        }
        if (id < 0) continue;
        murel_moe_cache_group* g = nullptr;
        for (murel_moe_cache_group& cand : c.groups) {
            if (cand.id == id && templates_match(cand.templates, w)) {
                g = &cand;
                break;
            }
        }
        if (!g) {
            c.groups.emplace_back();
            // Adding a group can move the vector's storage, so the pointer is taken after the
            // insertion and used only within this iteration.
            g = &c.groups.back();
            g->id = id;
            g->templates = w;
        }
        g->layer_ids.push_back(static_cast<int32_t>(il));
        for (const ovra_tensor* t : w) {
            g->group_bytes += ovra_nbytes(t);
            c.devices[id].host_bytes += ovra_nbytes(t);
        }
    }
    if (c.groups.empty()) {
        MUREL_LOG_WARN("%s: no layer has all of its experts in host memory, MoE cache is disabled\n", func);
        return mc;
    }

    // Limited to 64 because lookup tracks the rows used by each token in a 64-bit mask.
    c.n_cpu_slots = moe_cache_cpu_share > 0.0f ? std::min(c.n_used_max, 64) : 0;

    const float* split = model.tensor_split();
    const int32_t n_split = murel_model_n_devices(&model);
    bool any_split = false;
    // A missing split or one of all zeros counts as not set, and the devices are then weighted by
    // their free memory.
    for (int32_t i = 0; split && i < n_split; i++) any_split = any_split || split[i] != 0.0f;
    double sum = 0.0;
    for (murel_moe_cache_device& d : c.devices) {
        if (d.host_bytes == 0) continue;
        const ovra_backend_dev_t dev = ovra_backend_get_device(d.backend);
        if (!any_split) {
            size_t free = 0, total = 0;
            ovra_backend_dev_memory(dev, &free, &total);
            d.weight = static_cast<double>(free);
        } else {
            auto it = std::find_if(model.devices.begin(), model.devices.end(),
                                   [&](const murel_model_device& m) { return m.dev == dev; });
            OVRA_ASSERT(it != model.devices.end());
            // The split is indexed by position in model.devices, which can differ from the
            // position in the cache's own device list.
            d.weight = split[it - model.devices.begin()];
        }
        sum += d.weight;
    }
    // If all weights come out as zero, the devices that have experts to cache share the budget
    // equally. This also keeps the division by sum below valid.
    if (sum == 0.0) {
        for (murel_moe_cache_device& d : c.devices) {
            d.weight = d.host_bytes > 0 ? 1.0 : 0.0;
            sum += d.weight;
        }
    }

    // Share in units of 1/65536 for the integer arithmetic in lookup, so 0.25 becomes 16384.
    c.share16 = static_cast<int32_t>(std::lround(static_cast<double>(moe_cache_cpu_share) * 65536.0));

    const std::string trace_path = env_utf8("MUREL_MOE_CACHE_TRACE");
    if (!trace_path.empty()) {
        c.trace_path = trace_path;
        c.trace = ovra_plat_fopen_utf8(trace_path.c_str(), "wb");
        if (!c.trace) throw std::runtime_error("failed to open the MoE cache trace " + trace_path);
        c.trace_write_header(sum);
    }

    std::vector<size_t> dev_records(c.devices.size(), 0);
    size_t map_records = 0;
    bool any_cached = false;
    for (murel_moe_cache_group& g : c.groups) {
        const murel_moe_cache_device& d = c.devices[g.id];
        // The budget is divided by device weight first, then by the group's part of that device's
        // expert bytes. With 8 GiB and weights 3 to 1 the first device gets 6 GiB, and a group
        // with half of its bytes gets 3 GiB.
        const uint64_t B = static_cast<uint64_t>(static_cast<double>(moe_cache_size) * d.weight / sum *
                                                 static_cast<double>(g.group_bytes) / static_cast<double>(d.host_bytes));
        const size_t A = ovra_backend_buft_get_alignment(d.buft);
        const int64_t n_expert = g.templates[0]->ne[2];
        // One slot for every expert of every layer is the most that can be used, so the search
        // stops there even if budget remains.
        const int64_t K = static_cast<int64_t>(g.layer_ids.size()) * n_expert;
        int64_t n_slots = 0;
        while (n_slots < K) {
            uint64_t need = 0;
            for (const ovra_tensor* t : g.templates) {
                // Tests whether one more slot would fit: n_slots + 1 slots, the CPU rows and one
                // extra row, matching the row count used for the banks below. With no CPU rows,
                // one tensor of 1 MiB per expert and a 10 MiB budget, this ends at 9 slots in 10
                // rows.
                need += align_up(static_cast<size_t>(c.n_cpu_slots + n_slots + 2) * t->nb[2], A);
            }
            if (need > B) break;
            n_slots++;
        }
        // A pool that cannot hold the experts of a single token is useless. Zero slots marks the
        // group as uncached, and later steps test for that.
        if (n_slots < c.n_used_max) {
            MUREL_LOG_WARN("%s: MoE cache budget is too small for %zu layers, they are not cached\n", func,
                           g.layer_ids.size());
            g.n_slots = 0;
            continue;
        }
        g.n_slots = static_cast<int32_t>(n_slots);
        g.state.init(static_cast<int32_t>(c.layers.size()), static_cast<int32_t>(n_expert), g.n_slots);
        // One bank per template plus one view per template and layer: 3 templates and 10 layers
        // need 33 records. These counts must follow any change to the tensors created below.
        dev_records[g.id] += g.templates.size() * (g.layer_ids.size() + 1);
        map_records += g.layer_ids.size() * (c.n_cpu_slots >= 1 ? 3 : 1);
        any_cached = true;
    }
    if (!any_cached) throw std::runtime_error("MoE cache is too small to hold the experts of one token");

    for (size_t d = 0; d < c.devices.size(); d++) {
        if (dev_records[d] > 0) c.devices[d].ctx = new_meta_context(dev_records[d]);
    }
    c.ctx_slot_maps = new_meta_context(map_records);
    // Two records suffice, since copy_experts creates one source and one destination view and
    // resets the context on each call.
    c.ctx_views = new_meta_context(2);

    const ovra_backend_buffer_type_t buft_cpu = ovra_backend_cpu_buffer_type();
    const size_t align_cpu = ovra_backend_buft_get_alignment(buft_cpu);
    for (size_t gi = 0; gi < c.groups.size(); gi++) {
        murel_moe_cache_group& g = c.groups[gi];
        if (g.n_slots == 0) continue;
        murel_moe_cache_device& d = c.devices[g.id];
        // Rows are laid out as the real slots, then the CPU rows, then one last row that the views
        // made below leave out.
        const int64_t rows = g.n_slots + c.n_cpu_slots + 1;
        for (const ovra_tensor* t : g.templates) {
            ovra_tensor* bank = ovra_new_tensor_3d(d.ctx, t->type, t->ne[0], t->ne[1], rows);
            ovra_format_name(bank, "moe_cache.%zu.%s", gi, t->name);
            // Uploads use one stride for both the host offset and the bank offset, so the two
            // layouts must agree.
            OVRA_ASSERT(bank->nb[2] == t->nb[2]);
            g.banks.push_back(bank);
        }
        const int64_t n_expert = g.templates[0]->ne[2];
        for (int32_t il : g.layer_ids) {
            murel_moe_cache_layer& l = c.layers[il];
            l.group = static_cast<int32_t>(gi);
            l.weights = layer_expert_weights(model.layers[il]);
            for (size_t j = 0; j < l.weights.size(); j++) {
                ovra_tensor* bank = g.banks[j];
                ovra_tensor* view = ovra_view_3d(d.ctx, bank, bank->ne[0], bank->ne[1], c.n_cpu_slots + g.n_slots,
                                                 bank->nb[1], bank->nb[2], 0);
                ovra_format_name(view, "moe_cache.%s", l.weights[j]->name);
                c.weight_views[l.weights[j]] = {il, static_cast<int32_t>(j), view};
            }
            l.slot_map = ovra_new_tensor_2d(c.ctx_slot_maps, OVRA_TYPE_I32, 1, n_expert);
            ovra_format_name(l.slot_map, "moe_cache.slot_map-%d", il);
            c.slot_map_inputs[l.slot_map] = {il, false};
            c.slot_map_bytes += align_up(ovra_nbytes(l.slot_map), align_cpu);
            if (c.n_cpu_slots >= 1) {
                // This second map is a separate graph input whose identity tells on_split that the
                // graph has a CPU part. The contents sent to the device come from slot_map in both
                // cases.
                l.slot_map_cpu = ovra_new_tensor_2d(c.ctx_slot_maps, OVRA_TYPE_I32, 1, n_expert);
                ovra_format_name(l.slot_map_cpu, "moe_cache.slot_map_cpu-%d", il);
                c.slot_map_inputs[l.slot_map_cpu] = {il, true};
                l.cpu_map = ovra_new_tensor_2d(c.ctx_slot_maps, OVRA_TYPE_I32, 1, n_expert);
                ovra_format_name(l.cpu_map, "moe_cache.cpu_map-%d", il);
                c.slot_map_bytes += 2 * align_up(ovra_nbytes(l.slot_map_cpu), align_cpu);
            }
        }
        const size_t A = ovra_backend_buft_get_alignment(d.buft);
        for (const ovra_tensor* t : g.templates) d.bank_bytes += align_up(static_cast<size_t>(rows) * t->nb[2], A);
    }

    for (murel_moe_cache_device& d : c.devices) {
        if (!d.ctx) continue;
        d.buf = alloc_buffer(d.ctx, d.buft, no_alloc, "MoE cache");
        if (!no_alloc) {
            // The CPU rows must read as zero, and no later upload writes to them, so this single
            // clear has to cover them.
            ovra_backend_buffer_clear(d.buf, 0);
            // The real buffer size replaces the estimate, which remains in use only without
            // allocation.
            d.bank_bytes = ovra_backend_buffer_get_size(d.buf);
            for (ovra_tensor* t = ovra_get_first_tensor(d.ctx); t; t = ovra_get_next_tensor(d.ctx, t)) {
                if (t->view_src && !t->data) ovra_backend_view_init(t);
            }
        }
        ovra_backend_buffer_set_usage(d.buf, OVRA_BACKEND_BUFFER_USAGE_WEIGHTS);
    }
    c.buf_slot_maps = alloc_buffer(c.ctx_slot_maps, buft_cpu, no_alloc, "MoE cache slot maps");
    if (!no_alloc) {
        // Bytes of 255 make every 32-bit entry -1, which in cpu_map means the expert is not
        // computed on the CPU. The slot maps need another marker and are overwritten next.
        ovra_backend_buffer_clear(c.buf_slot_maps, 255);
        c.slot_map_bytes = ovra_backend_buffer_get_size(c.buf_slot_maps);
        for (murel_moe_cache_group& g : c.groups) {
            if (g.n_slots == 0) continue;
            for (int32_t il : g.layer_ids) {
                int32_t* map = static_cast<int32_t*>(c.layers[il].slot_map->data);
                std::fill(map, map + g.state.n_expert, static_cast<int32_t>(g.state.not_cached));
                // The state works on the tensor's own memory, so a change made by lookup is in
                // place when on_split sends the map.
                g.state.slot_maps[il] = map;
            }
        }
    }
    ovra_backend_buffer_set_usage(c.buf_slot_maps, OVRA_BACKEND_BUFFER_USAGE_WEIGHTS);

    for (const murel_moe_cache_device& d : c.devices) {
        if (d.host_bytes == 0) continue;
        MUREL_LOG_INFO("%s: %10s MoE cache size = %8.2f MiB for %.2f MiB of host experts, %.0f%% of the misses on the CPU\n",
                       func, ovra_backend_buft_name(d.buft), d.bank_bytes / 1048576.0, d.host_bytes / 1048576.0,
                       static_cast<double>(moe_cache_cpu_share) * 100.0);
        for (const murel_moe_cache_group& g : c.groups) {
            if (&c.devices[g.id] != &d) continue;
            const double n_all = static_cast<double>(g.layer_ids.size()) * static_cast<double>(g.templates[0]->ne[2]);
            MUREL_LOG_INFO("%s: %2zu layers, %s: %5d slots (%.1f%%, %.1f tokens worth)\n", func, g.layer_ids.size(),
                           ovra_type_name(g.templates.back()->type), g.n_slots, 100.0 * g.n_slots / n_all,
                           g.n_slots / (static_cast<double>(g.layer_ids.size()) * c.n_used_max));
        }
    }
    return mc;
}

// Logs the statistics, closes the trace and frees the storage. The null checks matter because
// creation can throw halfway, and the partly built cache is then destroyed here. Each buffer is
// freed before the context that describes its tensors.
murel_moe_cache::~murel_moe_cache() {
    const std::pair<const char*, const murel_moe_cache_stats*> stats[2] = {{"ubatch <= 8", &stats_small},
                                                                           {"ubatch  > 8", &stats_large}};
    for (const auto& s : stats) {
        const murel_moe_cache_stats& st = *s.second;
        // Skips unused statistics and so avoids dividing by zero in the hit rate.
        if (st.hits + st.misses == 0) continue;
        MUREL_LOG_INFO("murel_moe_cache: %s: hits = %zu, misses = %zu (%zu on the CPU), hit rate = %.2f%%, uploaded = %.2f MiB\n",
                       s.first, static_cast<size_t>(st.hits), static_cast<size_t>(st.misses),
                       static_cast<size_t>(st.misses_cpu), 100.0 * st.hits / static_cast<double>(st.hits + st.misses),
                       st.uploaded_bytes / 1048576.0);
    }
    if (large_batch_copies > 0) {
        MUREL_LOG_INFO("murel_moe_cache: large batches: %zu experts copied from the cache, %.2f MiB\n",
                       static_cast<size_t>(large_batch_copies), large_batch_bytes / 1048576.0);
    }
    trace_close();
    if (ctx_views) ovra_free(ctx_views);
    if (buf_slot_maps) ovra_backend_buffer_free(buf_slot_maps);
    if (ctx_slot_maps) ovra_free(ctx_slot_maps);
    for (murel_moe_cache_device& d : devices) {
        if (d.buf) ovra_backend_buffer_free(d.buf);
        if (d.ctx) ovra_free(d.ctx);
    }
}

void murel_moe_cache_free(murel_moe_cache* cache) { delete cache; }

// Adds up sizes per buffer type, because several devices may share one. Without allocation these
// are the estimates computed at creation.
std::map<ovra_backend_buffer_type_t, size_t> murel_moe_cache::memory_breakdown() const {
    std::map<ovra_backend_buffer_type_t, size_t> res;
    for (const murel_moe_cache_device& d : devices) {
        if (d.buf) res[ovra_backend_buffer_get_type(d.buf)] += d.bank_bytes;
    }
    if (buf_slot_maps) res[ovra_backend_buffer_get_type(buf_slot_maps)] += slot_map_bytes;
    return res;
}

// ---- graph and scheduler hooks ----

murel_moe_cache_lookup murel_moe_cache::build_lookup(const murel_moe_cache_graph& g,
                                                     const murel_moe_cache_lookup_args& args, ovra_tensor* selected) {
    // Adds the translation from selected experts to slots to the graph. A result with null slots
    // means this step cannot use the cache, and build_mul_mat_id must not be called with it. The
    // tensors created as probes only serve to ask the backends and are not added to the graph.
    const murel_moe_cache_lookup none;
    const int32_t il = args.il;
    ovra_tensor* const w4[4] = {args.up_exps, args.gate_exps, args.down_exps, args.gate_up_exps};

    const bool valid = il >= 0 && static_cast<size_t>(il) < layers.size();
    // These conditions rule out only the CPU part. The bank can still serve the layer, with every
    // miss uploaded.
    bool cpu_allowed = !args.weighted_inputs && !g.has_loras;
    for (const ovra_tensor* w : w4) {
        // Folded weights need their input rotation, which the plain CPU products lack.
        if (w && (model.hadamard.folded_bindings.count(w) != 0 || model.hadamard.folded.count(w->name) != 0)) {
            cpu_allowed = false;
        }
    }
    bool cpu_part = false;
    const int64_t n_used = selected->ne[0];
    const int64_t n_tokens = selected->ne[1];
    if (cpu_allowed && valid && layers[il].cpu_map) {
        // Asks whether a GPU would take over a host-weight product of this batch size. If one
        // would, the CPU part is left out.
        ovra_tensor* probe = ovra_new_tensor_4d(g.ctx, OVRA_TYPE_F32, 1, n_used_max, n_tokens, 1);
        probe->op = OVRA_OP_MUL_MAT_ID;
        bool offload = false;
        for (const murel_moe_cache_device& d : devices) offload = offload || ovra_backend_offload_op(d.backend, probe);
        cpu_part = !offload;
    }

    if (!valid || layers[il].group < 0) return none;
    const murel_moe_cache_layer& l = layers[il];
    const murel_moe_cache_group& grp = groups[l.group];
    if (grp.n_slots == 0 || n_tokens < 1 || n_tokens > 32) return none;
    // In the worst case all selections differ, up to the number of experts. Requiring room for
    // that here keeps lookup from failing at run time: 32 tokens with 8 experts each need 256
    // slots, or 128 if the layer has only 128 experts.
    if (grp.n_slots < std::min<int64_t>(grp.state.n_expert, n_tokens * n_used)) return none;

    OVRA_ASSERT(!cpu_part || l.slot_map_cpu != nullptr);
    ovra_tensor* map = cpu_part ? l.slot_map_cpu : l.slot_map;
    if (!map) return none;

    const ovra_backend_t backend = devices[grp.id].backend;
    for (size_t k = 0; k < 4; k++) {
        ovra_tensor* w = w4[k];
        if (!w) continue;
        auto it = weight_views.find(w);
        if (it == weight_views.end()) return none;
        ovra_tensor* view = it->second.view;
        // Index 2 is the down projection, whose input differs for each selected expert. The other
        // weights take one input per token.
        const int64_t m = k == 2 ? n_used : 1;
        ovra_tensor* probe_in = ovra_new_tensor_3d(g.ctx, OVRA_TYPE_F32, view->ne[0], m, n_tokens);
        ovra_tensor* probe = ovra_mul_mat_id(g.ctx, view, probe_in, selected);
        if (!ovra_backend_supports_op(backend, probe)) return none;
    }

    ovra_tensor* ids = ovra_is_contiguous(selected) ? selected : ovra_cont(g.ctx, selected);
    // on_split depends on this shape: it expects a contiguous reshape and reads n_used and
    // n_tokens from its source. Removing it as redundant would trip the assertions there.
    ids = ovra_reshape_1d(g.ctx, ids, n_used * n_tokens);
    ovra_tensor* slots = ovra_get_rows(g.ctx, map, ids);
    if (!ovra_backend_supports_op(backend, slots)) return none;
    // Keeps the lookup on the device that owns the bank, the same backend that on_split asserts.
    if (g.sched) ovra_backend_sched_set_tensor_backend(g.sched, slots, backend);
    if (g.cb) g.cb(slots, "ffn_moe_slots", il);
    ovra_build_forward_expand(g.gf, slots);

    murel_moe_cache_lookup res;
    res.il = il;
    res.slots = ovra_reshape_2d(g.ctx, slots, n_used, n_tokens);
    if (cpu_part) {
        // For each selection this holds the expert's own id if the CPU computes it, otherwise -1.
        res.cpu_ids = ovra_reshape_2d(g.ctx, ovra_get_rows(g.ctx, l.cpu_map, ids), n_used, n_tokens);
    }
    return res;
}

// Builds the product over the experts by calling fn with the bank slots and, if there is a CPU
// part, again with the CPU ids. An expert handled by the CPU points at a zero row in the bank, so
// adding both results counts each expert once.
ovra_tensor* murel_moe_cache::build_mul_mat_id(const murel_moe_cache_graph& g, const murel_moe_cache_lookup& lookup,
                                               ovra_tensor* cur, ovra_tensor* selected, murel_moe_mul_mat_id_fn fn,
                                               void* user_data) {
    OVRA_ASSERT(lookup.slots != nullptr);
    ovra_tensor* out = fn(cur, selected, lookup.slots, true, user_data);
    if (lookup.cpu_ids) {
        // The bank part first, so that the CPU part overlaps with it.
        ovra_build_forward_expand(g.gf, out);
        ovra_tensor* on_cpu = fn(cur, selected, lookup.cpu_ids, false, user_data);
        out = ovra_add(g.ctx, out, on_cpu);
        if (g.cb) g.cb(out, "ffn_moe_down_merged", lookup.il);
    }
    return out;
}

// Runs when a split's input is about to be copied to the device. For a slot map it brings the bank
// up to date and fills the copy itself, then returns true. For other inputs it returns false
// without doing anything.
bool murel_moe_cache::on_split(ovra_backend_t backend, ovra_tensor* src, ovra_tensor* copy, ovra_cgraph* split) {
    auto in = slot_map_inputs.find(src);
    if (in == slot_map_inputs.end()) return false;
    const int32_t il = in->second.il;
    const bool cpu_part = in->second.cpu_part;
    murel_moe_cache_layer& l = layers[il];
    murel_moe_cache_group& g = groups[l.group];
    OVRA_ASSERT(backend == devices[g.id].backend);

    ovra_tensor* lookup = nullptr;
    for (int i = 0; i < ovra_graph_n_nodes(split) && !lookup; i++) {
        ovra_tensor* n = ovra_graph_node(split, i);
        if (n->op == OVRA_OP_GET_ROWS && n->src[0] == copy) lookup = n;
    }
    OVRA_ASSERT(lookup != nullptr);
    ovra_tensor* sel = lookup->src[1];
    for (int i = 0; i < ovra_graph_n_nodes(split); i++) {
        const ovra_tensor* n = ovra_graph_node(split, i);
        // The ids are read below, before this split is computed, so they must come from an earlier
        // split. Otherwise stale values would decide what gets uploaded.
        if (n == sel || (sel->view_src && n == sel->view_src)) {
            OVRA_ABORT("the experts of layer %d are selected in the same split as their MoE cache lookup", il);
        }
    }
    OVRA_ASSERT(ovra_is_contiguous(sel));
    OVRA_ASSERT(sel->op == OVRA_OP_RESHAPE);

    const int32_t n_used = static_cast<int32_t>(sel->src[0]->ne[0]);
    const int32_t n_tokens = static_cast<int32_t>(sel->src[0]->ne[1]);
    const size_t n_ids = static_cast<size_t>(ovra_nelements(sel));
    ids_scratch.resize(n_ids);
    ovra_backend_tensor_get_async(backend, sel, ids_scratch.data(), 0, n_ids * sizeof(int32_t));
    // The ids are needed on the host right away, so the asynchronous read has to finish here.
    ovra_backend_synchronize(backend);

    trace_write_step(il, n_used, ids_scratch.data(), n_ids);

    murel_moe_cache_share share;
    // While the group still has free slots every miss is uploaded, so that the pool fills quickly.
    // The CPU takes its share only once all slots are occupied.
    share.share16 = cpu_part && g.state.n_filled == g.state.n_slots ? share16 : 0;
    // The carry is kept per layer, so one layer's rounding does not shift work in another.
    share.carry = &l.carry;
    int32_t hits = 0;
    if (!g.state.lookup(il, ids_scratch.data(), n_ids, n_tokens, n_used, n_cpu_slots, share, uploads, cpu, hits)) {
        OVRA_ABORT("the MoE cache is too small for the experts selected in layer %d", il);
    }

    if (cpu_part) {
        int32_t* cmap = static_cast<int32_t*>(l.cpu_map->data);
        // Clears only the entries set by the layer's previous step with a CPU part, rather than
        // the whole map. A leftover mark would make the CPU compute an expert the bank also
        // serves, counting it twice.
        for (int32_t e : l.cpu_marked) cmap[e] = -1;
        l.cpu_marked.clear();
        for (const murel_moe_cache_pair& p : cpu) {
            cmap[p.expert] = p.expert;
            l.cpu_marked.push_back(p.expert);
        }
    }

    uint64_t bytes = 0;
    for (size_t j = 0; j < l.weights.size(); j++) {
        const ovra_tensor* w = l.weights[j];
        const size_t b = w->nb[2];
        size_t i = 0;
        while (i < uploads.size()) {
            size_t n = 1;
            // Joins uploads whose experts and slots both run consecutively. The pairs {4,0},
            // {5,1}, {6,7} become one transfer of two experts and one of a single expert.
            while (i + n < uploads.size() && uploads[i + n].expert == uploads[i].expert + static_cast<int32_t>(n) &&
                   uploads[i + n].slot == uploads[i].slot + static_cast<int32_t>(n)) {
                n++;
            }
            const char* host = static_cast<const char*>(w->data) + static_cast<size_t>(uploads[i].expert) * b;
            ovra_backend_tensor_set_async(backend, g.banks[j], host, static_cast<size_t>(uploads[i].slot) * b, n * b);
            bytes += n * b;
            i += n;
        }
    }

    // The limit is counted in ids: more than 8 tokens' worth at the largest number of experts per
    // token counts as a large batch.
    murel_moe_cache_stats& st = n_ids > 8 * static_cast<size_t>(n_used_max) ? stats_large : stats_small;
    st.hits += static_cast<uint64_t>(hits);
    st.misses += cpu.size() + uploads.size();
    st.misses_cpu += cpu.size();
    st.uploaded_bytes += bytes;

    // Sent in full after the lookup, because evictions by other layers may also have changed this
    // map since it was last sent.
    ovra_backend_tensor_set_async(backend, copy, l.slot_map->data, 0, ovra_nbytes(l.slot_map));
    return true;
}

// Copies experts from the bank into a full-layout copy of the weight, starting at first, with last
// inclusive. It returns how many were copied in one run, or 0 if the first is not in the bank, so
// the caller has to continue from there. With experts 10 to 12 in slots 4, 5 and 9, a call for 10
// to 12 copies two.
int64_t murel_moe_cache::copy_experts(ovra_backend_t backend, const ovra_tensor* weight, ovra_tensor* copy,
                                      int64_t first, int64_t last) {
    auto it = weight_views.find(weight);
    if (it == weight_views.end()) return 0;
    const int32_t il = it->second.il;
    const size_t j = static_cast<size_t>(it->second.j);
    const murel_moe_cache_group& g = groups[layers[il].group];
    if (backend != devices[g.id].backend) return 0;
    // The map is null when the cache was created without allocation, and nothing can be copied
    // then.
    const int32_t* map = g.state.slot_maps.empty() ? nullptr : g.state.slot_maps[il];
    if (!map || first < 0 || first >= g.state.n_expert) return 0;
    last = std::min<int64_t>(last, g.state.n_expert - 1);
    const int32_t s0 = map[first];
    // Values from n_slots upward are the not-cached marker or a CPU row, whose contents in the
    // bank are not the expert's weights.
    if (s0 < 0 || s0 >= g.n_slots) return 0;
    int64_t n = 1;
    while (first + n <= last && map[first + n] >= 0 && map[first + n] < g.n_slots && map[first + n] == s0 + n) n++;

    // Drops the two views of the previous call, since the context has room for only two.
    ovra_reset(ctx_views);
    ovra_tensor* bank = g.banks[j];
    ovra_tensor* src = ovra_view_3d(ctx_views, bank, bank->ne[0], bank->ne[1], n, bank->nb[1], bank->nb[2],
                                    static_cast<size_t>(s0) * bank->nb[2]);
    ovra_tensor* dst = ovra_view_3d(ctx_views, copy, copy->ne[0], copy->ne[1], n, copy->nb[1], copy->nb[2],
                                    static_cast<size_t>(first) * copy->nb[2]);
    ovra_backend_view_init(src);
    ovra_backend_view_init(dst);
    ovra_backend_tensor_copy_async(backend, backend, src, dst);
    large_batch_copies += static_cast<uint64_t>(n);
    large_batch_bytes += ovra_nbytes(src);
    return n;
}

// Returns the bank view that stands in for a host weight, or null if that weight is not cached.
// The view is indexed by slot, not by expert id.
ovra_tensor* murel_moe_cache::get_cached_weight(const ovra_tensor* weight) const {
    auto it = weight_views.find(weight);
    return it == weight_views.end() ? nullptr : it->second.view;
}

// Plain function wrapper for use as a callback. user_data must point to the cache itself.
bool murel_moe_cache_input_copy_cb(ovra_backend_t backend, ovra_tensor* input, ovra_tensor* input_copy,
                                   ovra_cgraph* split_graph, void* user_data) {
    return static_cast<murel_moe_cache*>(user_data)->on_split(backend, input, input_copy, split_graph);
}
