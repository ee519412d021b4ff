// Expert-cache replacement: slot hand-out, scoring, class lists, victim
// choice, the CPU share and its slots; and the trace file read back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "model_test_util.h"
#include "murel-log-capture.h"
#include "murel-moe-cache.h"

#include <unistd.h>

namespace {

using pairs = std::vector<murel_moe_cache_pair>;

// A group of n_layer layers with their own slot maps.
struct group {
    murel_moe_cache_state st;
    std::vector<std::vector<int32_t>> maps;
    std::vector<int32_t> carry;
    pairs up, cpu;
    int32_t hits = 0;

    group(int32_t n_layer, int32_t n_expert, int32_t n_slots) {
        st.init(n_layer, n_expert, n_slots);
        maps.assign(n_layer, std::vector<int32_t>(n_expert, n_slots));
        carry.assign(n_layer, 0);
        for (int32_t il = 0; il < n_layer; il++) st.slot_maps[il] = maps[il].data();
    }
    bool step(int32_t il, std::vector<int32_t> ids, int32_t n_used, int32_t n_cpu_slots = 0, int32_t share16 = 0) {
        murel_moe_cache_share sh;
        sh.share16 = share16;
        sh.carry = &carry[il];
        return st.lookup(il, ids.data(), ids.size(), int32_t(ids.size()) / n_used, n_used, n_cpu_slots, sh, up, cpu,
                         hits);
    }
    std::vector<int32_t> list(int32_t c) const {
        std::vector<int32_t> v;
        for (int32_t s = st.class_head[c]; s >= 0; s = st.next[s]) v.push_back(s);
        std::vector<int32_t> back;
        for (int32_t s = st.class_tail[c]; s >= 0; s = st.prev[s]) back.insert(back.begin(), s);
        EXPECT_EQ(v, back) << "links of class " << c;
        return v;
    }
    // Places expert e of layer il in slot s of class c with the given last use (test set-up only).
    void place(int32_t s, int32_t il, int32_t e, int32_t c, int64_t last) {
        st.occupant[s] = il * st.n_expert + e;
        st.last_use[il * st.n_expert + e] = last;
        st.score[il * st.n_expert + e] = std::ldexp(1.0f, c);
        maps[il][e] = s;
        st.slot_class[s] = int8_t(c);
    }
    // Rebuilds the class lists from slot_class, each in slot order.
    void relist() {
        for (int32_t c = 0; c < murel_moe_cache_state::n_class; c++) st.class_head[c] = st.class_tail[c] = -1;
        for (int32_t s = 0; s < st.n_slots; s++) {
            const int32_t c = st.slot_class[s];
            st.prev[s] = st.class_tail[c];
            st.next[s] = -1;
            if (st.class_tail[c] >= 0) st.next[st.class_tail[c]] = s; else st.class_head[c] = s;
            st.class_tail[c] = s;
        }
    }
};

}  // namespace

static bool operator==(const murel_moe_cache_pair& a, const murel_moe_cache_pair& b) {
    return a.expert == b.expert && a.slot == b.slot;
}
static std::ostream& operator<<(std::ostream& os, const murel_moe_cache_pair& p) {
    return os << "{" << p.expert << ", " << p.slot << "}";
}

TEST(MoeCacheState, FreshGroupHandsOutSlotsInExpertOrderAndCountsRepeatsOnce) {
    group g(1, 8, 4);
    EXPECT_EQ(g.list(0), (std::vector<int32_t>{0, 1, 2, 3}));
    // Two tokens, two experts each; expert 5 is picked by both.
    ASSERT_TRUE(g.step(0, {5, 2, 7, 5}, 2));
    EXPECT_EQ(g.up, (pairs{{2, 0}, {5, 1}, {7, 2}}));
    EXPECT_TRUE(g.cpu.empty());
    EXPECT_EQ(g.hits, 0);
    EXPECT_EQ(g.st.n_filled, 3);
    EXPECT_EQ(g.maps[0], (std::vector<int32_t>{4, 4, 0, 4, 4, 1, 4, 2}));
    EXPECT_FLOAT_EQ(g.st.score[5], 1.0f);  // one update for two picks
    EXPECT_EQ(g.st.clock[0], 2);
    EXPECT_EQ(g.st.occupant[1], 5);
    // Touched slots went to the tail in upload order.
    EXPECT_EQ(g.list(0), (std::vector<int32_t>{3, 0, 1, 2}));

    // Second step: hits age by the layer clock and grow by one.
    ASSERT_TRUE(g.step(0, {7, 7, 2, 2}, 2));
    EXPECT_EQ(g.hits, 2);
    EXPECT_TRUE(g.up.empty());
    EXPECT_FLOAT_EQ(g.st.score[7], std::exp2(-2.0f / 128.0f) + 1.0f);
    // Slot 2 (expert 7) stayed the tail, slot 0 (expert 2) moved behind it.
    EXPECT_EQ(g.list(0), (std::vector<int32_t>{3, 1, 2, 0}));
}

TEST(MoeCacheState, HitsClimbClassesAndScoresHalveEvery128Tokens) {
    group g(1, 4, 4);
    ASSERT_TRUE(g.step(0, {1}, 1));
    ASSERT_TRUE(g.step(0, {1}, 1));
    EXPECT_EQ(g.st.slot_class[0], 0);  // 1.99: still class 0
    ASSERT_TRUE(g.step(0, {1}, 1));    // 2.98: class 1
    EXPECT_EQ(g.st.slot_class[0], 1);
    EXPECT_EQ(g.list(1), (std::vector<int32_t>{0}));
    EXPECT_EQ(g.list(0), (std::vector<int32_t>{1, 2, 3}));
    // 128 tokens of another expert later (129 since its last use) the score
    // has halved a little more than once before the +1.
    const float before = g.st.score[1];
    for (int i = 0; i < 128; i++) ASSERT_TRUE(g.step(0, {2}, 1));
    ASSERT_TRUE(g.step(0, {1}, 1));
    EXPECT_FLOAT_EQ(g.st.score[1], before * std::exp2(-129.0f / 128.0f) + 1.0f);
    EXPECT_EQ(murel_moe_cache_state::class_of(185.2f), 7);
    EXPECT_EQ(murel_moe_cache_state::class_of(1.0f), 0);
    EXPECT_EQ(murel_moe_cache_state::class_of(7.99f), 2);
    EXPECT_EQ(murel_moe_cache_state::class_of(1e9f), 7);
}

TEST(MoeCacheState, VictimIsTheOldestAgeOverTwoToTheClassLowestClassOnTies) {
    // Slot 0 (class 3) and slot 1 (class 1) hold experts 0 and 1 of layer 1,
    // whose clock is 16: ages are (16 - last use) / 2^class.
    const struct {
        int64_t last0, last1;
        int32_t victim;
    } table[] = {
        {0, 15, 0},   // 2 vs 0.5
        {8, 14, 1},   // 1 vs 1: tie, lower class
        {0, 12, 1},   // 2 vs 2: tie, lower class
        {12, 10, 1},  // 0.5 vs 3
    };
    for (const auto& t : table) {
        group g(2, 4, 2);
        g.st.clock[1] = 16;
        g.place(0, 1, 0, 3, t.last0);
        g.place(1, 1, 1, 1, t.last1);
        g.st.n_filled = 2;
        g.relist();
        ASSERT_TRUE(g.step(0, {3}, 1));
        ASSERT_EQ(g.up.size(), 1u);
        EXPECT_EQ(g.up[0].slot, t.victim) << t.last0 << " " << t.last1;
        // The evicted expert of layer 1 reads "not cached" again.
        EXPECT_EQ(g.maps[1][t.victim == 0 ? 0 : 1], 2);
        EXPECT_EQ(g.maps[0][3], t.victim);
    }
}

TEST(MoeCacheState, ExpertsOfTheCurrentStepAreNeverEvicted) {
    // Slot 0 holds expert 0 of layer 0 at the head of class 0 with the oldest
    // age; slot 1 holds layer 1's expert 0, used just now, in class 2.
    group g(2, 4, 2);
    g.place(0, 0, 0, 0, -1000);
    g.place(1, 1, 0, 2, 0);
    g.st.n_filled = 2;
    g.relist();
    g.st.score[0] = 0.5f;  // stays in class 0 after the hit
    ASSERT_TRUE(g.step(0, {0, 3}, 2));
    EXPECT_EQ(g.hits, 1);
    EXPECT_EQ(g.up, (pairs{{3, 1}}));
    EXPECT_EQ(g.maps[0][0], 0);
    EXPECT_EQ(g.maps[1][0], 2);
}

TEST(MoeCacheState, MoreDistinctExpertsThanSlotsChangesNothing) {
    group g(1, 8, 2);
    ASSERT_TRUE(g.step(0, {1}, 1));
    const auto maps = g.maps;
    EXPECT_FALSE(g.step(0, {1, 2, 3}, 3));
    EXPECT_EQ(g.maps, maps);
    EXPECT_EQ(g.st.clock[0], 1);
    EXPECT_FLOAT_EQ(g.st.score[1], 1.0f);
    EXPECT_EQ(g.st.n_filled, 1);
}

TEST(MoeCacheState, EpochWrapClearsStaleMarks) {
    group g(1, 8, 4);
    g.st.epoch = 0xFFFFFFFFu;
    g.st.seen[3] = 1;  // would read as "already selected" right after the wrap
    ASSERT_TRUE(g.step(0, {3, 4}, 2));
    EXPECT_EQ(g.st.epoch, 1u);
    EXPECT_EQ(g.up, (pairs{{3, 0}, {4, 1}}));
}

TEST(MoeCacheState, HalfShareSendsEverySecondMissToTheCpu) {
    group g(1, 16, 2);
    ASSERT_TRUE(g.step(0, {0, 1}, 2));
    ASSERT_EQ(g.st.n_filled, 2);
    int n_cpu = 0;
    for (int s = 0; s < 6; s++) {
        ASSERT_TRUE(g.step(0, {2 + s}, 1, 2, 32768));
        if (s % 2 == 0) {
            EXPECT_EQ(g.carry[0], 32768) << s;
            EXPECT_TRUE(g.cpu.empty()) << s;
            EXPECT_EQ(g.up.size(), 1u) << s;
        } else {
            EXPECT_EQ(g.carry[0], 0) << s;
            EXPECT_EQ(g.cpu, (pairs{{2 + s, 2}})) << s;  // first CPU slot is n_slots
            EXPECT_TRUE(g.up.empty()) << s;
            EXPECT_EQ(g.maps[0][2 + s], 2);
        }
        n_cpu += int(g.cpu.size());
    }
    EXPECT_EQ(n_cpu, 3);
    // A zero share keeps the carry.
    g.carry[0] = 12345;
    ASSERT_TRUE(g.step(0, {15}, 1, 2, 0));
    EXPECT_EQ(g.carry[0], 12345);
    EXPECT_TRUE(g.cpu.empty());
}

TEST(MoeCacheState, CpuSlotsAreDistinctPerTokenColdestFirst) {
    // Two misses picked by the same token; the one with the lower score is the first CPU candidate.
    for (int32_t n_cpu_slots : {2, 1}) {
        group g(1, 8, 4);
        ASSERT_TRUE(g.step(0, {0, 1, 2, 3}, 4));  // fill
        g.st.score[5] = 3.0f;
        g.st.last_use[5] = g.st.clock[0];
        g.st.score[6] = 0.5f;
        g.st.last_use[6] = g.st.clock[0];
        // share 1.5 is not clamped: every miss is a candidate
        ASSERT_TRUE(g.step(0, {5, 6}, 2, n_cpu_slots, 98304));
        if (n_cpu_slots == 2) {
            EXPECT_EQ(g.cpu, (pairs{{6, 4}, {5, 5}}));
            EXPECT_TRUE(g.up.empty());
        } else {
            EXPECT_EQ(g.cpu, (pairs{{6, 4}}));
            ASSERT_EQ(g.up.size(), 1u);
            EXPECT_EQ(g.up[0].expert, 5);
        }
    }
    // Different tokens may share one CPU slot.
    group g(1, 8, 4);
    ASSERT_TRUE(g.step(0, {0, 1, 2, 3}, 4));
    ASSERT_TRUE(g.step(0, {5, 6}, 1, 1, 65536));
    EXPECT_EQ(g.cpu, (pairs{{5, 4}, {6, 4}}));
}

// ---- trace file ----

namespace {

std::string tmp_path(const char* name) {
    return std::string(::testing::TempDir()) + "moe_trace_" + name + "_" + std::to_string(::getpid());
}

std::vector<uint8_t> slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void spit(const std::string& p, const std::vector<uint8_t>& d) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
}

std::string read_error(const std::string& p) {
    try {
        murel_moe_trace_read(p);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(MoeCacheTrace, RoundTripSizesAndRefusals) {
    // A cache record with one group of 3 layers and 3 templates, on one device.
    ovra_init_params ip = {ovra_tensor_overhead() * 8, nullptr, true};
    ovra_context* ctx = ovra_init(ip);
    std::vector<ovra_tensor*> tmpl = {ovra_new_tensor_3d(ctx, OVRA_TYPE_F32, 4, 6, 8),
                                      ovra_new_tensor_3d(ctx, OVRA_TYPE_F32, 4, 6, 8),
                                      ovra_new_tensor_3d(ctx, OVRA_TYPE_F16, 6, 4, 8)};

    const std::string path = tmp_path("rt");
    {
        modeltest::stand_in_model model;
        murel_moe_cache c(model);
        c.n_used_max = 8;
        c.layers.resize(5);
        murel_moe_cache_device d;
        d.buft = ovra_backend_cpu_buffer_type();
        d.weight = 3.0;
        d.host_bytes = 123456;
        c.devices.push_back(d);
        murel_moe_cache_group g;
        g.id = 0;
        g.templates = tmpl;
        g.layer_ids = {1, 2, 4};
        g.group_bytes = 7777;
        c.groups.push_back(g);
        c.trace_path = path;
        c.trace = std::fopen(path.c_str(), "wb");
        ASSERT_NE(c.trace, nullptr);
        c.trace_write_header(4.0);
        std::vector<int32_t> ids(32);
        for (size_t i = 0; i < ids.size(); i++) ids[i] = int32_t(i % 8);
        c.trace_write_step(2, 8, ids.data(), ids.size());
        const int32_t one[2] = {7, 0};
        c.trace_write_step(4, 2, one, 2);
        c.trace_close();
        c.layers.clear();
    }
    const std::vector<uint8_t> bytes = slurp(path);
    const size_t header = 16 + 92;
    ASSERT_EQ(bytes.size(), header + 140 + 20);
    EXPECT_EQ(std::memcmp(bytes.data(), "MCT1", 4), 0);

    const murel_moe_trace t = murel_moe_trace_read(path);
    EXPECT_EQ(t.n_layer, 5u);
    EXPECT_EQ(t.n_used_max, 8u);
    ASSERT_EQ(t.groups.size(), 1u);
    const murel_moe_trace::group& g = t.groups[0];
    EXPECT_EQ(g.device, 0u);
    EXPECT_EQ(g.n_expert, 8u);
    EXPECT_EQ(g.layers, (std::vector<uint32_t>{1, 2, 4}));
    EXPECT_EQ(g.weight, 3.0);
    EXPECT_EQ(g.weight_sum, 4.0);
    EXPECT_EQ(g.group_bytes, 7777u);
    EXPECT_EQ(g.host_bytes, 123456u);
    EXPECT_EQ(g.alignment, ovra_backend_buft_get_alignment(ovra_backend_cpu_buffer_type()));
    EXPECT_EQ(g.strides, (std::vector<uint64_t>{tmpl[0]->nb[2], tmpl[1]->nb[2], tmpl[2]->nb[2]}));
    ASSERT_EQ(t.steps.size(), 2u);
    EXPECT_EQ(t.steps[0].layer, 2u);
    EXPECT_EQ(t.steps[0].n_used, 8u);
    EXPECT_EQ(t.steps[0].ids.size(), 32u);
    EXPECT_EQ(t.steps[0].ids[9], 1);
    EXPECT_EQ(t.steps[1].ids, (std::vector<int32_t>{7, 0}));

    // Damaged copies are refused with a message naming the fault.
    struct damage {
        const char* what;
        std::vector<uint8_t> data;
        const char* expect;
    };
    auto with = [&](size_t off, std::vector<uint8_t> patch) {
        std::vector<uint8_t> d = bytes;
        std::copy(patch.begin(), patch.end(), d.begin() + std::ptrdiff_t(off));
        return d;
    };
    const std::vector<damage> cases = {
        {"magic", with(0, {'M', 'C', 'T', '2'}), "bad magic"},
        {"empty", {}, "bad magic"},
        {"cut header", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 40), "truncated"},
        {"cut step", std::vector<uint8_t>(bytes.begin(), bytes.end() - 3), "truncated"},
        {"layer out of range", with(16 + 12, {9, 0, 0, 0}), "out of range"},
        {"layers not ascending", with(16 + 16, {1, 0, 0, 0}), "not ascending"},
        {"uncached step layer", with(header, {3, 0, 0, 0}), "uncached layer 3"},
        {"n_ids not a multiple", with(header + 8, {31, 0, 0, 0}), "experts per token"},
        {"expert id", with(header + 12, {8, 0, 0, 0}), "expert id 8"},
        {"negative id", with(header + 12, {0xff, 0xff, 0xff, 0xff}), "expert id -1"},
        {"huge group count", with(12, {0xff, 0xff, 0xff, 0x7f}), "groups for"},
        {"huge id count", with(header + 8, {0xf8, 0xff, 0xff, 0xff}), "truncated ids"},
    };
    for (const damage& d : cases) {
        const std::string p = tmp_path("bad");
        spit(p, d.data);
        const std::string err = read_error(p);
        EXPECT_NE(err.find(d.expect), std::string::npos) << d.what << ": " << err;
        EXPECT_NE(err.find(p), std::string::npos) << d.what;
        std::remove(p.c_str());
    }
    EXPECT_NE(read_error(path + ".missing").find("failed to open the MoE cache trace"), std::string::npos);
    std::remove(path.c_str());
    ovra_free(ctx);
}

TEST(MoeCacheTrace, WriteFailureIsReportedAndStopsRecording) {
    // /dev/full accepts the open and fails every flushed write.
    FILE* f = std::fopen("/dev/full", "wb");
    if (!f) GTEST_SKIP() << "no /dev/full";
    murel_log_capture logs;
    modeltest::stand_in_model model;
    murel_moe_cache c(model);
    c.trace_path = "/dev/full";
    c.trace = f;
    std::setvbuf(f, nullptr, _IONBF, 0);
    std::vector<int32_t> ids(4, 1);
    c.trace_write_step(0, 2, ids.data(), ids.size());
    EXPECT_EQ(c.trace, nullptr);
    ASSERT_EQ(logs.lines.size(), 1u);
    EXPECT_NE(logs.lines[0].find("failed to write the MoE cache trace /dev/full"), std::string::npos);
    c.trace_write_step(0, 2, ids.data(), ids.size());  // no longer recording: no crash

    FILE* g = std::fopen("/dev/full", "wb");
    std::setvbuf(g, nullptr, _IONBF, 0);
    c.trace = g;
    c.layers.resize(1);
    try {
        c.trace_write_header(1.0);
        FAIL() << "header write failure not reported";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("failed to write the MoE cache trace /dev/full"), std::string::npos);
    }
    c.layers.clear();
}
