// Grid codebooks, their search tables and the grid quantisers.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <random>
#include <vector>

#include "ovra-quants.h"
#include "quants_test_util.h"

using namespace quants_test;

namespace {

// Splits an entry into its eight bytes, lowest byte first, so element 0 comes from bits 0 to 7.
// With sign set, each byte passes through int8_t and 0xFF reads as -1; without it the same byte
// reads as 255.
std::vector<int> bytes8(uint64_t e, bool sign) {
    std::vector<int> v(8);
    for (int j = 0; j < 8; ++j) v[j] = sign ? (int)(int8_t)(e >> (8 * j)) : (int)((e >> (8 * j)) & 0xFF);
    return v;
}
// The 32-bit counterpart, unsigned throughout: 0x04040414 gives {20, 4, 4, 4}.
std::vector<int> bytes4(uint32_t e) {
    std::vector<int> v(4);
    for (int j = 0; j < 4; ++j) v[j] = (int)((e >> (8 * j)) & 0xFF);
    return v;
}
using V = std::vector<int>;

// Pins literal rows from both ends of the tables. KeysMatchEntries only compares each table with
// its own key array, so these rows are what ties the entries to fixed values and to a fixed byte
// order.
TEST(GridCodebooks, AnchorRows) {
    EXPECT_EQ(bytes8(iq2xxs_grid[0], false), V({8, 8, 8, 8, 8, 8, 8, 8}));
    EXPECT_EQ(bytes8(iq2xxs_grid[1], false), V({43, 8, 8, 8, 8, 8, 8, 8}));
    EXPECT_EQ(bytes8(iq2xxs_grid[2], false), V({25, 25, 8, 8, 8, 8, 8, 8}));
    EXPECT_EQ(bytes8(iq2xxs_grid[3], false), V({8, 43, 8, 8, 8, 8, 8, 8}));
    EXPECT_EQ(bytes8(iq2xxs_grid[255], false), V({8, 25, 8, 8, 25, 43, 43, 43}));
    // Compared as whole 64-bit entries, so the byte rows spelled out above hold for these two
    // grids as well.
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(iq2xs_grid[k], iq2xxs_grid[k]);
        EXPECT_EQ(iq2s_grid[k], iq2xxs_grid[k]);
    }
    EXPECT_EQ(bytes8(iq2xs_grid[511], false), V(8, 43));
    EXPECT_EQ(bytes8(iq2s_grid[1023], false), V(8, 43));
    EXPECT_EQ(bytes4(iq3xxs_grid[0]), V({4, 4, 4, 4}));
    EXPECT_EQ(bytes4(iq3xxs_grid[1]), V({20, 4, 4, 4}));
    EXPECT_EQ(bytes4(iq3xxs_grid[2]), V({36, 4, 4, 4}));
    EXPECT_EQ(bytes4(iq3xxs_grid[3]), V({12, 12, 4, 4}));
    EXPECT_EQ(bytes4(iq3xxs_grid[255]), V({4, 28, 52, 62}));
    EXPECT_EQ(bytes4(iq3s_grid[0]), V({1, 1, 1, 1}));
    EXPECT_EQ(bytes4(iq3s_grid[1]), V({3, 1, 1, 1}));
    EXPECT_EQ(bytes4(iq3s_grid[2]), V({5, 1, 1, 1}));
    EXPECT_EQ(bytes4(iq3s_grid[3]), V({11, 1, 1, 1}));
    EXPECT_EQ(bytes4(iq3s_grid[511]), V({1, 1, 15, 15}));
    EXPECT_EQ(bytes8(iq1s_grid[0], true), V(8, -1));
    EXPECT_EQ(bytes8(iq1s_grid[1], true), V({1, -1, -1, -1, -1, -1, -1, -1}));
    EXPECT_EQ(bytes8(iq1s_grid[2], true), V({0, 0, -1, -1, -1, -1, -1, -1}));
    EXPECT_EQ(bytes8(iq1s_grid[3], true), V({-1, 1, -1, -1, -1, -1, -1, -1}));
    EXPECT_EQ(bytes8(iq1s_grid[2047], true), V(8, 1));
}

// Keys are ascending and describe the entries through the level -> value mapping.
template <typename G>
void check_keys(const G& grid, const uint16_t* keys, int n, int dims, const std::vector<int>& values, bool sign) {
    // Eight 2-bit fields fill a 16-bit key, four 3-bit fields use its low 12 bits. In the 2-bit
    // form the callers pass three values, so a key may only hold levels 0 to 2 there.
    const int bits = dims == 8 ? 2 : 3;
    for (int k = 0; k < n; ++k) {
        if (k > 0) {
            // Strictly less, so a duplicate key fails just like one out of order.
            ASSERT_LT(keys[k - 1], keys[k]);
        }
        const V e = dims == 8 ? bytes8(grid[k], sign) : bytes4((uint32_t)grid[k]);
        // For the iq2xxs row {43, 8, 8, ...} the key has to be 2: its lowest field picks values[2]
        // = 43 and the other fields pick values[0] = 8. The row {25, 25, 8, ...} needs 1 | 1 << 2
        // = 5.
        for (int j = 0; j < dims; ++j) ASSERT_EQ(e[j], values[(keys[k] >> (bits * j)) & ((1 << bits) - 1)]) << k;
    }
}

TEST(GridCodebooks, KeysMatchEntries) {
    check_keys(iq2xxs_grid, iq2xxs_grid_keys, 256, 8, {8, 25, 43}, false);
    check_keys(iq2xs_grid, iq2xs_grid_keys, 512, 8, {8, 25, 43}, false);
    check_keys(iq2s_grid, iq2s_grid_keys, 1024, 8, {8, 25, 43}, false);
    check_keys(iq1s_grid, iq1s_grid_keys, 2048, 8, {-1, 0, 1}, true);
    // The values step by 8 up to 52 and then by 10 to 62, so levels have to go through a list and
    // cannot be computed from a single step.
    check_keys(iq3xxs_grid, iq3xxs_grid_keys, 256, 4, {4, 12, 20, 28, 36, 44, 52, 62}, false);
    check_keys(iq3s_grid, iq3s_grid_keys, 512, 4, {1, 3, 5, 7, 9, 11, 13, 15}, false);
}

// Brute-force check of a slot's map and neighbour lists against its expanded grid.
void check_tables(const uint8_t* grid, int grid_size, int dims, int nkeys, int depth, const int32_t* map,
                  const uint16_t* neighbours, int stride) {
    const int bits = dims == 8 ? 2 : 3;
    for (int k = 0; k < grid_size; ++k) {
        int key = 0;
        // The expanded grid stores level l as the odd number 2 * l + 1, and this inverts it: a
        // byte of 5 is level 2. Packing the levels gives the key under which the map must return
        // the index of this very point.
        for (int i = 0; i < dims; ++i) key |= ((grid[dims * k + i] - 1) / 2) << (bits * i);
        ASSERT_EQ(map[key], k);
    }
    std::vector<int> dist(grid_size);
    // Each visited key costs a scan of the whole grid and a sort, so only every stride-th one is
    // checked. The loop above still covers every grid point.
    for (int key = 0; key < nkeys; key += stride) {
        if (map[key] >= 0) continue;
        // A negative map entry encodes a list offset as -offset - 1, which keeps 0 free for grid
        // index 0: -1 means offset 0 and -8 means offset 7. The list starts with its length,
        // followed by that many grid indices.
        const uint16_t* list = neighbours + (-map[key] - 1);
        const int n = list[0];
        ASSERT_GE(n, 1) << key;
        for (int j = 0; j < grid_size; ++j) {
            int d = 0;
            for (int i = 0; i < dims; ++i) {
                // The key's levels are turned into the same odd coordinates as the grid before
                // subtracting. Key 0 is the point (1, 1, ...), so a grid point with a single 5 and
                // ones elsewhere lies at squared distance 16.
                const int diff = grid[dims * j + i] - (2 * ((key >> (bits * i)) & ((1 << bits) - 1)) + 1);
                d += diff * diff;
            }
            dist[j] = d;
        }
        std::vector<int> distinct(dist.begin(), dist.end());
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        // The depth counts distinct distances, not points, so ties are all kept. With distances 4,
        // 4, 8, 12 and depth 2 the limit is 8 and three points are wanted. The min covers a grid
        // with fewer distinct distances than depth.
        const int limit = distinct[std::min<size_t>(depth, distinct.size()) - 1];
        std::vector<std::pair<int, int>> want;
        for (int j = 0; j < grid_size; ++j)
            if (dist[j] <= limit) want.push_back({dist[j], j});
        // Pairs sort by distance and then by grid index, so the order among equally distant points
        // is checked too. The searches depend on it, because a tie goes to the point listed first.
        std::sort(want.begin(), want.end());
        ASSERT_EQ((size_t)n, want.size()) << "key " << key;
        for (int m = 0; m < n; ++m) ASSERT_EQ(list[1 + m], want[m].second) << "key " << key << " position " << m;
    }
}

TEST(GridTables, NeighbourListsHoldTheNearestPoints) {
    // Held while the tables are read as well as while they are built, since they are global and
    // another holder of the lock could free them.
    ovra_critical_section_start();
    const ovra_type types[] = {OVRA_TYPE_IQ2_XXS, OVRA_TYPE_IQ2_XS, OVRA_TYPE_IQ2_S, OVRA_TYPE_IQ1_S};
    // The strides grow with the grids because the cost per key does: they leave 8739, 3972, 1900
    // and 451 keys to visit out of 43692.
    const int sizes[] = {256, 512, 1024, 2048}, depths[] = {2, 2, 1, 3}, strides[] = {5, 11, 23, 97};
    for (int t = 0; t < 4; ++t) {
        iq2xs_init_impl(types[t]);
        const iq2_grid_state& s = iq2_grid_tables[iq2_grid_slot(types[t])];
        ASSERT_NE(s.grid, nullptr);
        check_tables(reinterpret_cast<const uint8_t*>(s.grid), sizes[t], 8, 43692, depths[t], s.map, s.neighbours,
                     strides[t]);
    }
    iq3xs_init_impl(256);
    iq3xs_init_impl(512);
    // Four 3-bit fields give 1 << 12 = 4096 possible keys.
    check_tables(reinterpret_cast<const uint8_t*>(iq3_grid_tables[0].grid), 256, 4, 4096, 2, iq3_grid_tables[0].map,
                 iq3_grid_tables[0].neighbours, 3);
    check_tables(reinterpret_cast<const uint8_t*>(iq3_grid_tables[1].grid), 512, 4, 4096, 3, iq3_grid_tables[1].map,
                 iq3_grid_tables[1].neighbours, 5);
    ovra_critical_section_end();
}

// The table state is used here without a stored length for the neighbour array, so the end is
// found from the map: the furthest offset + 1 + count over all lists. A list at offset 0 with
// three neighbours ends at 4.
std::vector<uint16_t> neighbour_copy(const int32_t* map, const uint16_t* neighbours, int nkeys) {
    size_t end = 0;
    for (int k = 0; k < nkeys; ++k)
        if (map[k] < 0) end = std::max(end, (size_t)(-map[k] - 1) + 1 + neighbours[-map[k] - 1]);
    return std::vector<uint16_t>(neighbours, neighbours + end);
}

TEST(GridTables, BuildFreeBuildIsIdentical) {
    ovra_critical_section_start();
    iq3xs_init_impl(512);
    // This copies the pointers only, and they dangle once the slot is freed. That is why the map
    // and the lists are copied into vectors before the free.
    const iq3_grid_state first = iq3_grid_tables[1];
    iq3xs_init_impl(512); // already built: nothing changes
    EXPECT_EQ(iq3_grid_tables[1].grid, first.grid);
    const std::vector<int32_t> map(first.map, first.map + 4096);
    const auto nb = neighbour_copy(first.map, first.neighbours, 4096);
    iq3xs_free_impl(512);
    EXPECT_EQ(iq3_grid_tables[1].grid, nullptr);
    iq3xs_free_impl(512); // empty: no effect
    iq3xs_init_impl(512);
    // Contents are compared rather than addresses, as the new allocation may land anywhere.
    EXPECT_EQ(std::vector<int32_t>(iq3_grid_tables[1].map, iq3_grid_tables[1].map + 4096), map);
    EXPECT_EQ(neighbour_copy(iq3_grid_tables[1].map, iq3_grid_tables[1].neighbours, 4096), nb);
    // IQ1_S and IQ1_M share a slot: one free releases both.
    iq2xs_init_impl(OVRA_TYPE_IQ1_M);
    EXPECT_NE(iq2_grid_tables[iq2_grid_slot(OVRA_TYPE_IQ1_S)].grid, nullptr);
    iq2xs_free_impl(OVRA_TYPE_IQ1_S);
    EXPECT_EQ(iq2_grid_tables[iq2_grid_slot(OVRA_TYPE_IQ1_M)].grid, nullptr);
    ovra_critical_section_end();
}

TEST(GridTables, WrongTypeOrSizeAborts) {
    // The pattern is a regular expression, hence the escaped parentheses and bars. The statement
    // runs in a child process, so its abort does not end the test run.
    EXPECT_DEATH(iq2xs_init_impl(OVRA_TYPE_Q4_0), "OVRA_ASSERT\\(type == OVRA_TYPE_IQ2_XXS \\|\\| ");
    EXPECT_DEATH(iq3xs_init_impl(128), "OVRA_ASSERT\\(grid_size == 256 \\|\\| grid_size == 512\\) failed");
}

TEST(GridSearch, CachedSearchAgreesWithPlainSearch) {
    ovra_critical_section_start();
    iq2xs_init_impl(OVRA_TYPE_IQ2_XS);
    ovra_critical_section_end();
    const iq2_grid_state& s = iq2_grid_tables[iq2_grid_slot(OVRA_TYPE_IQ2_XS)];
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::uniform_int_distribution<int> lvl(0, 2);
    int checked = 0;
    for (int trial = 0; trial < 400; ++trial) {
        float x[8], w[8];
        for (int i = 0; i < 8; ++i) {
            x[i] = 3.0f * u(rng);
            w[i] = u(rng);
        }
        int key = 0;
        // The key is drawn independently of x and is not x rounded to levels. Any list will do
        // here, because only the agreement of the two searches is tested.
        for (int i = 0; i < 8; ++i) key |= lvl(rng) << (2 * i);
        // A key that is itself a grid point has no neighbour list to search.
        if (s.map[key] >= 0) continue;
        const uint16_t* list = s.neighbours + (-s.map[key] - 1);
        iq2_neighbour_cache cache;
        iq2_neighbour_cache_init(&cache, x, w);
        // One cache serves all five scales with the same key, so calls after the first meet
        // whatever state the earlier ones left. 0.55 returns after 0.8 to show that the answer
        // does not depend on the order of the scales.
        for (float scale : {0.0f, 0.3f, 0.55f, 0.8f, 0.55f}) {
            int8_t L1[8], L2[8];
            const int a = iq2_best_neighbour(list, s.grid, x, w, scale, L1);
            const int b = iq2_best_neighbour_cached(&cache, key, list, s.grid, x, w, scale, L2);
            ASSERT_EQ(a, b) << "trial " << trial << " scale " << scale;
            ASSERT_EQ(memcmp(L1, L2, 8), 0);
            ++checked;
        }
    }
    // Guards against a run in which nearly every key was skipped. A trial adds five checks, so at
    // least 21 of the 400 must have had a list.
    EXPECT_GT(checked, 100);
}

TEST(GridSearch, EqualErrorsTakeTheFirstListedPoint) {
    ovra_critical_section_start();
    iq3xs_init_impl(256);
    ovra_critical_section_end();
    const iq3_grid_state& s = iq3_grid_tables[0];
    int key = 0;
    while (s.map[key] >= 0) ++key;
    const uint16_t* list = s.neighbours + (-s.map[key] - 1);
    // Zero weights make the weighted error of every candidate zero, so the result depends on list
    // order alone. list[0] is the count, which makes list[1] the first candidate.
    const float x[4] = {1, 2, 3, 4}, w[4] = {0, 0, 0, 0};
    int8_t L[4];
    EXPECT_EQ(iq3_best_neighbour(list, s.grid, x, w, 1.0f, L), list[1]);
}

TEST(GridSearch, Iq1SearchWithoutAnyFiniteErrorAborts) {
    ovra_critical_section_start();
    iq2xs_init_impl(OVRA_TYPE_IQ1_S);
    ovra_critical_section_end();
    const iq2_grid_state& s = iq2_grid_tables[iq2_grid_slot(OVRA_TYPE_IQ1_S)];
    int key = 0;
    while (s.map[key] >= 0) ++key;
    const uint16_t* list = s.neighbours + (-s.map[key] - 1);
    // The NaN in x[0] spreads into the error of every candidate. Comparisons with NaN are false,
    // so no candidate is ever accepted and the index never becomes valid.
    const float x[8] = {NAN, 0, 0, 0, 0, 0, 0, 0}, w[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    const float levels[3] = {-0.875f, 0.125f, 1.125f};
    int8_t L[8];
    EXPECT_DEATH(
        {
            testing::internal::CaptureStdout();
            iq1_best_neighbour(list, s.grid, x, w, 1.0f, levels, L, 2048);
        },
        "OVRA_ASSERT\\(grid_index >= 0\\) failed");
}

// ---- grid quantisers ----

const ovra_type k_grid_types[] = {OVRA_TYPE_IQ2_XXS, OVRA_TYPE_IQ2_XS, OVRA_TYPE_IQ2_S, OVRA_TYPE_IQ3_XXS,
                                  OVRA_TYPE_IQ3_S,   OVRA_TYPE_IQ1_S,  OVRA_TYPE_IQ1_M};

TEST(GridQuantize, ZeroRowsAreZeroBytes) {
    std::vector<float> x(512, 0.0f), ones(512, 1.0f);
    for (ovra_type t : k_grid_types) {
        // The fill makes any byte the quantiser leaves unwritten fail the zero check below.
        std::vector<uint8_t> q(ovra_row_size(t, 512), 0xEE);
        EXPECT_EQ(ovra_quantize_chunk(t, x.data(), q.data(), 0, 1, 512, ones.data()), q.size());
        for (uint8_t b : q) ASSERT_EQ(b, 0) << ovra_type_name(t);
    }
}

TEST(GridQuantize, EmptySubBlockInsideAQuantisedBlock) {
    auto x = gaussian(256, 3);
    for (int i = 64; i < 96; ++i) x[i] = 0.0f; // sub-block 2
    std::vector<float> ones(256, 1.0f);
    block_iq2_xxs b;
    ovra_quantize_chunk(OVRA_TYPE_IQ2_XXS, x.data(), &b, 0, 1, 256, ones.data());
    uint32_t w[2];
    // Each 32-value sub-block takes 8 bytes of qs, so sub-block 2 starts at byte 16.
    memcpy(w, reinterpret_cast<const uint8_t*>(b.qs) + 16, 8);
    EXPECT_EQ(w[0], 0u);
    EXPECT_EQ(w[1], 0u);
    // The block scale must stay non-zero, which shows that only the sub-block was treated as empty
    // and not the whole block.
    EXPECT_NE(b.d, 0);
}

TEST(GridQuantize, OddNegativeCountFlipsTheLeastImportantElement) {
    std::vector<float> x = gaussian(256, 9);
    // Leaves every magnitude at 0.5 or more, so after the two edits below x[2] is clearly the
    // least important of its group: its square is 0.0025 against at least 0.25.
    for (float& v : x) v = fabsf(v) + 0.5f;
    x[0] = -x[0];
    x[2] = 0.05f; // smallest weight * x^2 of group 0
    std::vector<float> ones(256, 1.0f);
    block_iq2_xxs b;
    ovra_quantize_chunk(OVRA_TYPE_IQ2_XXS, x.data(), &b, 0, 1, 256, ones.data());
    float y[256];
    dequantize_row_iq2_xxs(&b, y, 256);
    EXPECT_LT(y[0], 0.0f);
    // x[2] went in positive. Group 0 had a single negative, and flipping this element makes the
    // count even at the smallest cost in error.
    EXPECT_LT(y[2], 0.0f);
    for (int i : {1, 3, 4, 5, 6, 7}) EXPECT_GT(y[i], 0.0f) << i;
}

TEST(GridQuantize, LargestScaleGetsTopCode) {
    const auto x = gaussian(256, 4);
    std::vector<float> ones(256, 1.0f);
    block_iq3_xxs b;
    ovra_quantize_chunk(OVRA_TYPE_IQ3_XXS, x.data(), &b, 0, 1, 256, ones.data());
    int top = 0;
    for (int ib = 0; ib < 8; ++ib) {
        uint32_t w;
        memcpy(&w, b.qs + 64 + 4 * ib, 4);
        // The words after the 64 index bytes each serve one sub-block and keep its 4-bit scale
        // code in the top bits. The sub-block with the largest scale has to reach 15, or part of
        // the code range would be wasted.
        top = std::max(top, (int)(w >> 28));
    }
    EXPECT_EQ(top, 15);
    block_iq1_s b1;
    ovra_quantize_chunk(OVRA_TYPE_IQ1_S, x.data(), &b1, 0, 1, 256, ones.data());
    top = 0;
    // Here the scale code has three bits, 12 to 14 of each qh word, so the top code is 7.
    for (int ib = 0; ib < 8; ++ib) top = std::max(top, (b1.qh[ib] >> 12) & 7);
    EXPECT_EQ(top, 7);
}

TEST(GridQuantize, Preconditions) {
    std::vector<float> x(512, 1.0f);
    std::vector<uint8_t> q(4096);
    EXPECT_DEATH(quantize_iq2_xxs(x.data(), q.data(), 1, 256, nullptr),
                 "OVRA_ASSERT\\(quant_weights && \"missing quantization weights\"\\) failed");
    EXPECT_DEATH(quantize_iq1_s(x.data(), q.data(), 1, 256, nullptr), "missing quantization weights");
    // The free happens inside the death statement and so only in the child process; the tables of
    // the parent stay as they were. x, which is all ones, doubles as the weights so that the
    // missing table is what trips.
    EXPECT_DEATH(
        {
            ovra_quantize_free();
            quantize_iq2_xs(x.data(), q.data(), 1, 256, x.data());
        },
        "OVRA_ASSERT\\(kmap_q2xs && \"forgot to call ovra_quantize_init\\(\\)\\?\"\\) failed");
    EXPECT_DEATH(
        {
            ovra_quantize_free();
            quantize_iq3_s(x.data(), q.data(), 1, 256, nullptr);
        },
        "OVRA_ASSERT\\(kgrid_q3xs && \"forgot to call ovra_quantize_init\\(\\)\\?\"\\) failed");
    EXPECT_DEATH(quantize_iq3_xxs(x.data(), q.data(), 1, 128, nullptr), "OVRA_ASSERT\\(n_per_row%QK_K == 0\\)");
}

TEST(GridQuantize, ReferencePathsWithoutWeights) {
    const auto x = gaussian(512, 6);
    for (ovra_type t : {OVRA_TYPE_IQ2_S, OVRA_TYPE_IQ3_XXS, OVRA_TYPE_IQ3_S, OVRA_TYPE_IQ1_M}) {
        std::vector<uint8_t> q(ovra_row_size(t, 512));
        EXPECT_EQ(ovra_quantize_chunk(t, x.data(), q.data(), 0, 2, 256, nullptr), q.size());
        EXPECT_TRUE(ovra_validate_row_data(t, q.data(), q.size()));
        std::vector<float> y(512);
        // Both rows are whole blocks stored back to back, so they can be decoded as one run of 512
        // values.
        ovra_get_type_traits(t)->to_float(q.data(), y.data(), 512);
        double se = 0, s2 = 0;
        for (int i = 0; i < 512; ++i) {
            se += (x[i] - y[i]) * (x[i] - y[i]);
            s2 += x[i] * x[i];
        }
        // An all-zero output would score exactly 1, so even this loose shared bound needs real
        // signal in the result.
        EXPECT_LT(sqrt(se / s2), 0.7) << ovra_type_name(t);
    }
}

} // namespace
