// Grid types: the codebooks, their search tables (expanded points, key map,
// neighbour lists), the neighbour searches and the grid quantisers of
// IQ2_XXS, IQ2_XS, IQ2_S, IQ3_XXS, IQ3_S, IQ1_S and IQ1_M.
#include "ovra-quants-common.h"

#include <float.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <immintrin.h>

#include <algorithm>
#include <vector>

// ---- codebooks ----
//
// Each codebook is built at compile time by one fixed rule, so data encoded
// with it decodes the same in every build:
//  - a point is a tuple of levels (8 elements with levels 0..2, or 4 elements
//    with levels 0..7), its key the levels as a base-4 (or base-8) number,
//    element 0 least significant;
//  - five anchor points are always members: the first four and the last entry
//    of the codebook. Keys below the fourth anchor other than the anchors, and
//    keys above the last anchor, are never members;
//  - every codebook except IQ3_S keeps only points whose level sum is even;
//  - the remaining entries are the eligible points nearest the origin: by the
//    sum of (2*level + 1)^2 for the magnitude codebooks, by the sum of
//    (level - 1)^2 (distance from the zero point) for the signed IQ1 codebook;
//    equal scores are taken in ascending key order;
//  - entries are stored in ascending key order.

namespace {

constexpr int kMaxGridSize = 2048;

struct grid_key_list {
    uint16_t key[kMaxGridSize];
};

struct grid_rule {
    int size;
    int dims;       // 8 (levels 0..2, 2-bit keys) or 4 (levels 0..7, 3-bit keys)
    bool even;      // keep only points with an even level sum
    int score_kind; // 0: sum of (2l+1)^2, 1: sum of (l-1)^2
    int anchor[5];  // keys of entries 0, 1, 2, 3 and of the last entry
};

constexpr grid_key_list make_grid_keys(const grid_rule r) {
    grid_key_list out{};
    const int nlev = r.dims == 8 ? 3 : 8;
    const int bits = r.dims == 8 ? 2 : 3;
    int total = 1;
    for (int i = 0; i < r.dims; ++i) total *= nlev;

    int hist[1024] = {};
    // Pass 1: score histogram of the eligible non-anchor points.
    for (int c = 0; c < total; ++c) {
        int v = c, key = 0, sum = 0, score = 0;
        for (int i = 0; i < r.dims; ++i) {
            const int l = v % nlev;
            v /= nlev;
            key |= l << (bits * i);
            sum += l;
            score += r.score_kind == 0 ? (2 * l + 1) * (2 * l + 1) : (l - 1) * (l - 1);
        }
        bool anchor = false;
        for (int a = 0; a < 5; ++a) anchor = anchor || key == r.anchor[a];
        if (anchor) continue;
        if (key < r.anchor[3] || key > r.anchor[4]) continue;
        if (r.even && (sum & 1)) continue;
        hist[score]++;
    }
    const int need = r.size - 5;
    int threshold = 0, below = 0;
    while (below + hist[threshold] < need) below += hist[threshold++];
    const int take_at_threshold = need - below;

    // Pass 2: members in ascending key order (the base-nlev count runs in key order).
    int n = 0, taken = 0;
    for (int c = 0; c < total; ++c) {
        int v = c, key = 0, sum = 0, score = 0;
        for (int i = 0; i < r.dims; ++i) {
            const int l = v % nlev;
            v /= nlev;
            key |= l << (bits * i);
            sum += l;
            score += r.score_kind == 0 ? (2 * l + 1) * (2 * l + 1) : (l - 1) * (l - 1);
        }
        bool anchor = false;
        for (int a = 0; a < 5; ++a) anchor = anchor || key == r.anchor[a];
        if (!anchor) {
            if (key < r.anchor[3] || key > r.anchor[4]) continue;
            if (r.even && (sum & 1)) continue;
            if (score > threshold) continue;
            if (score == threshold) {
                if (taken == take_at_threshold) continue;
                ++taken;
            }
        }
        out.key[n++] = (uint16_t)key;
    }
    return out;
}

template <int N> struct key_array {
    uint16_t v[N];
};
template <int N> constexpr key_array<N> take_keys(const grid_key_list& l) {
    key_array<N> out{};
    for (int i = 0; i < N; ++i) out.v[i] = l.key[i];
    return out;
}

template <int N> struct grid8_array {
    uint64_t v[N];
};
template <int N> struct grid4_array {
    uint32_t v[N];
};

template <int N> constexpr grid8_array<N> make_grid8(const key_array<N>& k, const int8_t (&values)[3]) {
    grid8_array<N> out{};
    for (int i = 0; i < N; ++i) {
        uint64_t e = 0;
        for (int j = 0; j < 8; ++j) e |= (uint64_t)(uint8_t)values[(k.v[i] >> (2 * j)) & 3] << (8 * j);
        out.v[i] = e;
    }
    return out;
}
template <int N> constexpr grid4_array<N> make_grid4(const key_array<N>& k, const uint8_t (&values)[8]) {
    grid4_array<N> out{};
    for (int i = 0; i < N; ++i) {
        uint32_t e = 0;
        for (int j = 0; j < 4; ++j) e |= (uint32_t)values[(k.v[i] >> (3 * j)) & 7] << (8 * j);
        out.v[i] = e;
    }
    return out;
}

// Anchor keys: 2-bit family 0, 2, 5, 8 (first entries); 3-bit anchors per codebook.
constexpr int k2_last_iq2xxs = 0 | 1 << 2 | 0 << 4 | 0 << 6 | 1 << 8 | 2 << 10 | 2 << 12 | 2 << 14;
constexpr int k2_all_two = 43690;
constexpr int k3_last_iq3xxs = 0 | 3 << 3 | 6 << 6 | 7 << 9;
constexpr int k3_last_iq3s = 0 | 0 << 3 | 7 << 6 | 7 << 9;

constexpr key_array<256> k_iq2xxs_keys =
    take_keys<256>(make_grid_keys({256, 8, true, 0, {0, 2, 5, 8, k2_last_iq2xxs}}));
constexpr key_array<512> k_iq2xs_keys = take_keys<512>(make_grid_keys({512, 8, true, 0, {0, 2, 5, 8, k2_all_two}}));
constexpr key_array<1024> k_iq2s_keys =
    take_keys<1024>(make_grid_keys({1024, 8, true, 0, {0, 2, 5, 8, k2_all_two}}));
constexpr key_array<2048> k_iq1s_keys =
    take_keys<2048>(make_grid_keys({2048, 8, true, 1, {0, 2, 5, 8, k2_all_two}}));
constexpr key_array<256> k_iq3xxs_keys =
    take_keys<256>(make_grid_keys({256, 4, true, 0, {0, 2, 4, 9, k3_last_iq3xxs}}));
constexpr key_array<512> k_iq3s_keys = take_keys<512>(make_grid_keys({512, 4, false, 0, {0, 1, 2, 5, k3_last_iq3s}}));

constexpr int8_t k_iq2_values[3] = {8, 25, 43};
constexpr int8_t k_iq1_values[3] = {-1, 0, 1};
constexpr uint8_t k_iq3xxs_values[8] = {4, 12, 20, 28, 36, 44, 52, 62};
constexpr uint8_t k_iq3s_values[8] = {1, 3, 5, 7, 9, 11, 13, 15};

constexpr grid8_array<256> k_iq2xxs_grid = make_grid8(k_iq2xxs_keys, k_iq2_values);
constexpr grid8_array<512> k_iq2xs_grid = make_grid8(k_iq2xs_keys, k_iq2_values);
constexpr grid8_array<1024> k_iq2s_grid = make_grid8(k_iq2s_keys, k_iq2_values);
constexpr grid8_array<2048> k_iq1s_grid = make_grid8(k_iq1s_keys, k_iq1_values);
constexpr grid4_array<256> k_iq3xxs_grid = make_grid4(k_iq3xxs_keys, k_iq3xxs_values);
constexpr grid4_array<512> k_iq3s_grid = make_grid4(k_iq3s_keys, k_iq3s_values);

template <int N> constexpr bool strictly_ascending(const key_array<N>& k) {
    for (int i = 1; i < N; ++i)
        if (k.v[i] <= k.v[i - 1]) return false;
    return true;
}
static_assert(strictly_ascending(k_iq2xxs_keys) && strictly_ascending(k_iq2xs_keys) &&
                  strictly_ascending(k_iq2s_keys) && strictly_ascending(k_iq1s_keys) &&
                  strictly_ascending(k_iq3xxs_keys) && strictly_ascending(k_iq3s_keys),
              "codebook keys must be distinct and ascending");
static_assert(k_iq2xxs_keys.v[255] == k2_last_iq2xxs && k_iq2s_keys.v[1023] == k2_all_two &&
                  k_iq3xxs_keys.v[3] == 9 && k_iq3s_keys.v[511] == k3_last_iq3s,
              "codebook anchors");

} // namespace

const uint64_t (&iq2xxs_grid)[256] = k_iq2xxs_grid.v;
const uint64_t (&iq2xs_grid)[512] = k_iq2xs_grid.v;
const uint64_t (&iq2s_grid)[1024] = k_iq2s_grid.v;
const uint64_t (&iq1s_grid)[2048] = k_iq1s_grid.v;
const uint32_t (&iq3xxs_grid)[256] = k_iq3xxs_grid.v;
const uint32_t (&iq3s_grid)[512] = k_iq3s_grid.v;

const uint16_t (&iq2xxs_grid_keys)[256] = k_iq2xxs_keys.v;
const uint16_t (&iq2xs_grid_keys)[512] = k_iq2xs_keys.v;
const uint16_t (&iq2s_grid_keys)[1024] = k_iq2s_keys.v;
const uint16_t (&iq1s_grid_keys)[2048] = k_iq1s_keys.v;
const uint16_t (&iq3xxs_grid_keys)[256] = k_iq3xxs_keys.v;
const uint16_t (&iq3s_grid_keys)[512] = k_iq3s_keys.v;

// ---- grid tables ----

iq2_grid_state iq2_grid_tables[4] = {
    {nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr}};
iq3_grid_state iq3_grid_tables[2] = {{nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr}};

int iq2_grid_slot(enum ovra_type type) {
    OVRA_ASSERT(type == OVRA_TYPE_IQ2_XXS || type == OVRA_TYPE_IQ2_XS || type == OVRA_TYPE_IQ1_S || type == OVRA_TYPE_IQ1_M || type == OVRA_TYPE_IQ2_S);
    return type == OVRA_TYPE_IQ2_XXS ? 0
           : type == OVRA_TYPE_IQ2_XS ? 1
           : type == OVRA_TYPE_IQ1_S || type == OVRA_TYPE_IQ1_M ? 2
                                                                  : 3;
}

static int iq2_grid_size(enum ovra_type type) {
    OVRA_ASSERT(type == OVRA_TYPE_IQ2_XXS || type == OVRA_TYPE_IQ2_XS || type == OVRA_TYPE_IQ1_S || type == OVRA_TYPE_IQ1_M || type == OVRA_TYPE_IQ2_S);
    return type == OVRA_TYPE_IQ2_XXS ? 256
           : type == OVRA_TYPE_IQ2_XS ? 512
           : type == OVRA_TYPE_IQ1_S || type == OVRA_TYPE_IQ1_M ? 2048
                                                                  : 1024;
}

int grid_distance_compare(const void* a, const void* b) {
    const int32_t* l = static_cast<const int32_t*>(a);
    const int32_t* r = static_cast<const int32_t*>(b);
    return l[0] < r[0] ? -1 : l[0] > r[0] ? 1 : l[1] < r[1] ? -1 : l[1] > r[1] ? 1 : 0;
}

struct iq1_pair {
    float value;
    int index;
};

int iq1_pair_compare(const void* a, const void* b) {
    const iq1_pair* l = static_cast<const iq1_pair*>(a);
    const iq1_pair* r = static_cast<const iq1_pair*>(b);
    if (l->value < r->value) return -1;
    if (l->value > r->value) return 1;
    // Equal values leave the sort in index order, so the result is the same on every platform.
    return l->index < r->index ? -1 : l->index > r->index ? 1 : 0;
}

// Builds the map and neighbour lists of a codebook given as expanded points.
// dims elements per point, `bits` bits per level in a key, nkeys keys.
//
// A neighbour list holds every codebook point at one of the `depth` smallest
// distinct squared distances from the key's point, ordered by distance and
// then by index. The squared distance splits into the sums over the lower and
// the upper half of the elements; both are tabulated per half-key, so a key
// costs one vector addition per point, and the list is collected without a sort.
static void build_neighbour_tables(const uint8_t* expanded, int grid_size, int dims, int bits, int nkeys, int depth,
                                   int32_t* map, uint16_t** neighbours_out) {
    for (int k = 0; k < nkeys; ++k) map[k] = -1;
    for (int k = 0; k < grid_size; ++k) {
        int key = 0;
        for (int i = 0; i < dims; ++i) key |= ((expanded[dims * k + i] - 1) / 2) << (bits * i);
        map[key] = k;
    }
    // Grid sizes are multiples of 16 (the vector loops below take 16 points at a time).
    const int half = dims / 2;
    const int half_keys = 1 << (bits * half);
    const int mask = (1 << bits) - 1;
    // part[h][v][j]: squared distance over half h of the elements between half-key v and point j.
    std::vector<int16_t> part((size_t)2 * half_keys * grid_size);
    for (int h = 0; h < 2; ++h) {
        for (int v = 0; v < half_keys; ++v) {
            int16_t* row = part.data() + ((size_t)h * half_keys + v) * grid_size;
            for (int j = 0; j < grid_size; ++j) {
                int d = 0;
                for (int i = 0; i < half; ++i) {
                    const int q = 2 * ((v >> (bits * i)) & mask) + 1;
                    const int diff = expanded[dims * j + h * half + i] - q;
                    d += diff * diff;
                }
                row[j] = (int16_t)d;
            }
        }
    }

    int32_t* n_per_i = static_cast<int32_t*>(malloc(sizeof(int32_t) * (size_t)nkeys));
    OVRA_ASSERT(n_per_i);
    int32_t* dist2 = static_cast<int32_t*>(malloc(sizeof(int32_t) * 2 * (size_t)grid_size));
    OVRA_ASSERT(dist2);
    std::vector<int16_t> dist(grid_size);
    std::vector<uint16_t> members_storage((size_t)3 * grid_size);
    uint16_t* members[3] = {members_storage.data(), members_storage.data() + grid_size,
                            members_storage.data() + 2 * grid_size};
    std::vector<uint16_t> lists;
    int n_off = 0;
    int64_t total = 0;
    for (int key = 0; key < nkeys; ++key) {
        n_per_i[key] = 0;
        if (map[key] >= 0) continue;
        ++n_off;
        const int16_t* lo = part.data() + (size_t)(key & (half_keys - 1)) * grid_size;
        const int16_t* hi = part.data() + ((size_t)half_keys + (key >> (bits * half))) * grid_size;
        int16_t* dd = dist.data();
        for (int j = 0; j < grid_size; j += 16) {
            const __m256i v = _mm256_add_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo + j)),
                                               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi + j)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dd + j), v);
        }
        // The depth smallest distinct distances, one minimum pass each.
        int16_t chosen[3] = {-1, -1, -1};
        int nchosen = 0;
        int16_t floor_d = -1;
        for (int c = 0; c < depth; ++c) {
            const __m256i fl = _mm256_set1_epi16(floor_d);
            const __m256i big = _mm256_set1_epi16(INT16_MAX);
            __m256i m = big;
            for (int j = 0; j < grid_size; j += 16) {
                const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dd + j));
                m = _mm256_min_epi16(m, _mm256_blendv_epi8(big, v, _mm256_cmpgt_epi16(v, fl)));
            }
            alignas(32) int16_t lanes[16];
            _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), m);
            int16_t mm = INT16_MAX;
            for (int l = 0; l < 16; ++l) mm = std::min(mm, lanes[l]);
            if (mm == INT16_MAX) break;
            chosen[nchosen++] = mm;
            floor_d = mm;
        }
        // Members in index order, bucketed by distance.
        int nmember[3] = {0, 0, 0};
        const __m256i limit = _mm256_set1_epi16((int16_t)(floor_d + 1));
        for (int j = 0; j < grid_size; j += 16) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dd + j));
            uint32_t bitsm = (uint32_t)_mm256_movemask_epi8(_mm256_cmpgt_epi16(limit, v));
            while (bitsm) {
                const int l = __builtin_ctz(bitsm) / 2;
                bitsm &= ~(3u << (2 * l));
                const int16_t d = dd[j + l];
                const int c = d == chosen[0] ? 0 : d == chosen[1] ? 1 : 2;
                members[c][nmember[c]++] = (uint16_t)(j + l);
            }
        }
        const int count = nmember[0] + nmember[1] + nmember[2];
        for (int c = 0, o = 0; c < 3; ++c)
            for (int m = 0; m < nmember[c]; ++m, ++o) {
                dist2[2 * o] = chosen[c];
                dist2[2 * o + 1] = members[c][m];
            }
        n_per_i[key] = count;
        total += count;
        map[key] = -(int32_t)lists.size() - 1;
        lists.push_back((uint16_t)count);
        for (int c = 0; c < count; ++c) lists.push_back((uint16_t)dist2[2 * c + 1]);
    }
    OVRA_ASSERT((int64_t)lists.size() == n_off + total);
    uint16_t* neighbours = static_cast<uint16_t*>(malloc(sizeof(uint16_t) * lists.size()));
    OVRA_ASSERT(neighbours);
    memcpy(neighbours, lists.data(), sizeof(uint16_t) * lists.size());
    *neighbours_out = neighbours;
    free(dist2);
    free(n_per_i);
}

void iq2xs_init_impl(enum ovra_type type) {
    const int gindex = iq2_grid_slot(type);
    const int grid_size = iq2_grid_size(type);
    if (iq2_grid_tables[gindex].grid) return;
    const uint16_t* keys = grid_size == 256    ? iq2xxs_grid_keys
                           : grid_size == 512  ? iq2xs_grid_keys
                           : grid_size == 1024 ? iq2s_grid_keys
                                               : iq1s_grid_keys;
    const int depth = grid_size == 256 ? 2 : grid_size == 512 ? 2 : grid_size == 2048 ? 3 : 1;
    const int kmap_size = 43692;

    uint64_t* grid = static_cast<uint64_t*>(malloc(sizeof(uint64_t) * grid_size));
    OVRA_ASSERT(grid);
    for (int k = 0; k < grid_size; ++k) {
        uint8_t* pg = reinterpret_cast<uint8_t*>(&grid[k]);
        for (int i = 0; i < 8; ++i) pg[i] = (uint8_t)(2 * ((keys[k] >> (2 * i)) & 3) + 1);
    }
    int32_t* map = static_cast<int32_t*>(malloc(sizeof(int32_t) * kmap_size));
    OVRA_ASSERT(map);
    uint16_t* neighbours = nullptr;
    build_neighbour_tables(reinterpret_cast<const uint8_t*>(grid), grid_size, 8, 2, kmap_size, depth, map,
                           &neighbours);
    iq2_grid_tables[gindex].grid = grid;
    iq2_grid_tables[gindex].map = map;
    iq2_grid_tables[gindex].neighbours = neighbours;
}

void iq2xs_free_impl(enum ovra_type type) {
    const int gindex = iq2_grid_slot(type);
    iq2_grid_size(type);
    if (!iq2_grid_tables[gindex].grid) return;
    free(iq2_grid_tables[gindex].grid);
    free(iq2_grid_tables[gindex].map);
    free(iq2_grid_tables[gindex].neighbours);
    iq2_grid_tables[gindex] = {nullptr, nullptr, nullptr};
}

void iq3xs_init_impl(int grid_size) {
    OVRA_ASSERT(grid_size == 256 || grid_size == 512);
    const int gindex = grid_size == 256 ? 0 : 1;
    if (iq3_grid_tables[gindex].grid) return;
    const uint16_t* keys = grid_size == 256 ? iq3xxs_grid_keys : iq3s_grid_keys;
    const int depth = grid_size == 256 ? 2 : 3;
    const int kmap_size = 4096;

    uint32_t* grid = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * grid_size));
    OVRA_ASSERT(grid);
    for (int k = 0; k < grid_size; ++k) {
        uint8_t* pg = reinterpret_cast<uint8_t*>(&grid[k]);
        for (int i = 0; i < 4; ++i) pg[i] = (uint8_t)(2 * ((keys[k] >> (3 * i)) & 7) + 1);
    }
    int32_t* map = static_cast<int32_t*>(malloc(sizeof(int32_t) * kmap_size));
    OVRA_ASSERT(map);
    uint16_t* neighbours = nullptr;
    build_neighbour_tables(reinterpret_cast<const uint8_t*>(grid), grid_size, 4, 3, kmap_size, depth, map,
                           &neighbours);
    iq3_grid_tables[gindex].grid = grid;
    iq3_grid_tables[gindex].map = map;
    iq3_grid_tables[gindex].neighbours = neighbours;
}

void iq3xs_free_impl(int grid_size) {
    OVRA_ASSERT(grid_size == 256 || grid_size == 512);
    const int gindex = grid_size == 256 ? 0 : 1;
    if (!iq3_grid_tables[gindex].grid) return;
    free(iq3_grid_tables[gindex].grid);
    free(iq3_grid_tables[gindex].map);
    free(iq3_grid_tables[gindex].neighbours);
    iq3_grid_tables[gindex] = {nullptr, nullptr, nullptr};
}

// ---- neighbour searches ----

int iq2_best_neighbour(const uint16_t* neighbours, const uint64_t* grid, const float* xval, const float* weight,
                       float scale, int8_t* L) {
    const int num_neighbors = neighbours[0];
    OVRA_ASSERT(num_neighbors > 0);
    float best_d2 = FLT_MAX;
    int grid_index = -1;
    for (int j = 1; j <= num_neighbors; ++j) {
        const int8_t* pg = reinterpret_cast<const int8_t*>(grid + neighbours[j]);
        float d2 = 0;
        for (int i = 0; i < 8; ++i) {
            const float q = pg[i];
            const float diff = scale * q - xval[i];
            d2 += weight[i] * diff * diff;
        }
        if (d2 < best_d2) {
            best_d2 = d2;
            grid_index = neighbours[j];
        }
    }
    OVRA_ASSERT(grid_index >= 0);
    const int8_t* pg = reinterpret_cast<const int8_t*>(grid + grid_index);
    for (int i = 0; i < 8; ++i) L[i] = (int8_t)((pg[i] - 1) / 2);
    return grid_index;
}

int iq3_best_neighbour(const uint16_t* neighbours, const uint32_t* grid, const float* xval, const float* weight,
                       float scale, int8_t* L) {
    const int num_neighbors = neighbours[0];
    OVRA_ASSERT(num_neighbors > 0);
    float best_d2 = FLT_MAX;
    int grid_index = -1;
    for (int j = 1; j <= num_neighbors; ++j) {
        const int8_t* pg = reinterpret_cast<const int8_t*>(grid + neighbours[j]);
        float d2 = 0;
        for (int i = 0; i < 4; ++i) {
            const float q = pg[i];
            const float diff = scale * q - xval[i];
            d2 += weight[i] * diff * diff;
        }
        if (d2 < best_d2) {
            best_d2 = d2;
            grid_index = neighbours[j];
        }
    }
    OVRA_ASSERT(grid_index >= 0);
    const int8_t* pg = reinterpret_cast<const int8_t*>(grid + grid_index);
    for (int i = 0; i < 4; ++i) L[i] = (int8_t)((pg[i] - 1) / 2);
    return grid_index;
}

int iq1_best_neighbour(const uint16_t* neighbours, const uint64_t* grid, const float* xval, const float* weight,
                       float scale, const float* xg, int8_t* L, int ngrid) {
    const int num_neighbors = neighbours[0];
    OVRA_ASSERT(num_neighbors > 0);
    float best_score = FLT_MAX;
    int grid_index = -1;
    auto score_of = [&](int idx) {
        const int8_t* pg = reinterpret_cast<const int8_t*>(grid + idx);
        float d2 = 0;
        for (int i = 0; i < 8; ++i) {
            const float q = xg[(pg[i] - 1) / 2];
            const float diff = scale * q - xval[i];
            d2 += weight[i] * diff * diff;
        }
        return d2;
    };
    for (int j = 1; j <= num_neighbors; ++j) {
        const float d2 = score_of(neighbours[j]);
        if (d2 < best_score) {
            best_score = d2;
            grid_index = neighbours[j];
        }
    }
    if (grid_index < 0) {
        for (int i = 0; i < ngrid; ++i) {
            const float d2 = score_of(i);
            if (d2 < best_score) {
                best_score = d2;
                grid_index = i;
            }
        }
    }
    if (grid_index < 0) {
        printf("Oops, did not find grid point\n");
        printf("Have %d neighbours\n", num_neighbors);
        for (int j = 1; j <= num_neighbors; ++j) {
            const int8_t* pg = reinterpret_cast<const int8_t*>(grid + neighbours[j]);
            float sumqx = 0, sumq2 = 0;
            for (int i = 0; i < 8; ++i) {
                const float q = xg[(pg[i] - 1) / 2];
                const float w = weight[i];
                sumqx += w * q * xval[i];
                sumq2 += w * q * q;
            }
            printf("    neighbour %d: sumqx = %g sumq2 = %g\n", j, (double)sumqx, (double)sumq2);
        }
        fflush(stdout);
    }
    OVRA_ASSERT(grid_index >= 0);
    const int8_t* pg = reinterpret_cast<const int8_t*>(grid + grid_index);
    for (int i = 0; i < 8; ++i) L[i] = (int8_t)((pg[i] - 1) / 2);
    return grid_index;
}

void iq2_neighbour_cache_init(iq2_neighbour_cache* cache, const float* xval, const float* weight) {
    cache->key = -1;
    cache->hint = 0;
    cache->S_w = cache->S_wx = cache->S_wxx = 0;
    cache->T_w = cache->T_wx = cache->T_wxx = 0;
    for (int i = 0; i < 8; ++i) {
        const double x = xval[i], w = weight[i];
        const double aw = fabs(w), ax = fabs(x);
        cache->S_w += aw;
        cache->S_wx += aw * ax;
        cache->S_wxx += aw * x * x;
        cache->T_w += aw + 1;
        cache->T_wx += (aw + 1) * ax;
        cache->T_wxx += (aw + 1) * x * x;
        for (int v = 0; v < 8; ++v) {
            cache->A[i][v] = 2 * w * x * v;
            cache->B[i][v] = w * v * v;
        }
    }
}

int iq2_best_neighbour_cached(iq2_neighbour_cache* cache, int key, const uint16_t* neighbours, const uint64_t* grid,
                              const float* xval, const float* weight, float scale, int8_t* L) {
    const int n = neighbours[0];
    const double s = scale;
    const double two100 = ldexp(1.0, 100);
    if (!(n >= 1 && n <= 512 && s > 0)) return iq2_best_neighbour(neighbours, grid, xval, weight, scale, L);
    const double M = 7 * s;
    const double E = cache->S_wxx + 2 * M * cache->S_wx + M * M * cache->S_w;
    const double F = cache->T_wxx + 2 * (M + 1) * cache->T_wx + (M + 1) * (M + 1) * cache->T_w;
    if (!(E < two100 && F < two100)) return iq2_best_neighbour(neighbours, grid, xval, weight, scale, L);
    const double mu = (F * ldexp(1.0, -100) + E * ldexp(1.0, -18)) / s;
    if (!(mu > 0)) return iq2_best_neighbour(neighbours, grid, xval, weight, scale, L);

    if (key != cache->key) {
        for (int k = 0; k < n; ++k) {
            const uint8_t* pg = reinterpret_cast<const uint8_t*>(grid + neighbours[1 + k]);
            double sa = 0, sb = 0;
            for (int i = 0; i < 8; ++i) {
                sa += cache->A[i][pg[i]];
                sb += cache->B[i][pg[i]];
            }
            cache->SA[k] = sa;
            cache->SB[k] = sb;
        }
        cache->key = key;
        cache->hint = 0;
    }
    auto err = [&](int k) { return s * cache->SB[k] - cache->SA[k]; };
    auto count_within = [&](double lim) {
        int c = 0;
        for (int k = 0; k < n; ++k) c += err(k) <= lim;
        return c;
    };
    int answer = -1;
    if (count_within(err(cache->hint) + mu) == 1) {
        answer = cache->hint;
    } else {
        int best = cache->hint;
        for (int k = 0; k < n; ++k)
            if (err(best) > err(k)) best = k;
        if (count_within(err(best) + mu) != 1) return iq2_best_neighbour(neighbours, grid, xval, weight, scale, L);
        cache->hint = best;
        answer = best;
    }
    const int grid_index = neighbours[1 + answer];
    const uint8_t* pg = reinterpret_cast<const uint8_t*>(grid + grid_index);
    for (int i = 0; i < 8; ++i) L[i] = (int8_t)((pg[i] - 1) / 2);
    return grid_index;
}

// ---- shared pieces of the grid quantisers ----

static inline int grid_level(float v, float id, int top) { return clampv(nearest_int(0.5f * (id * v - 1)), 0, top); }

// Magnitudes and sign bits of a group of 8; with even parity an odd count of
// negatives is fixed by negating the magnitude of the least important element.
static uint8_t group_signs(const float* x, const float* weight, float* xval, bool even_parity) {
    int nflip = 0;
    uint8_t s = 0;
    for (int i = 0; i < 8; ++i) {
        if (x[i] >= 0) {
            xval[i] = x[i];
        } else {
            xval[i] = -x[i];
            ++nflip;
            s |= (uint8_t)(1 << i);
        }
    }
    if (even_parity && (nflip % 2)) {
        int imin = 0;
        float min = weight[0] * x[0] * x[0];
        for (int i = 1; i < 8; ++i) {
            const float ax = weight[i] * x[i] * x[i];
            if (ax < min) {
                min = ax;
                imin = i;
            }
        }
        xval[imin] = -xval[imin];
        s ^= (uint8_t)(1 << imin);
    }
    return even_parity ? (uint8_t)(s & 127) : s;
}

static inline int key_of(const int8_t* L, int n, int bits) {
    int u = 0;
    for (int i = 0; i < n; ++i) u |= L[i] << (bits * i);
    return u;
}

[[noreturn]] static void report_off_grid(int u, const int8_t* L, int n) {
    printf("Oops: found point %u not on grid:", (unsigned)u);
    for (int i = 0; i < n; ++i) printf(" %d", L[i]);
    printf("\n");
    OVRA_ABORT("fatal error");
}

// ---- IQ2_XXS ----

static void quantize_row_iq2_xxs_impl(const float* x, void* vy, int64_t n, const float* quant_weights) {
    const int gindex = iq2_grid_slot(OVRA_TYPE_IQ2_XXS);
    const uint64_t* kgrid_q2xs = iq2_grid_tables[gindex].grid;
    const int32_t* kmap_q2xs = iq2_grid_tables[gindex].map;
    const uint16_t* kneighbors_q2xs = iq2_grid_tables[gindex].neighbours;
    OVRA_ASSERT(quant_weights && "missing quantization weights");
    OVRA_ASSERT(kgrid_q2xs && "forgot to call ovra_quantize_init()?");
    OVRA_ASSERT(kmap_q2xs && "forgot to call ovra_quantize_init()?");
    OVRA_ASSERT(kneighbors_q2xs && "forgot to call ovra_quantize_init()?");
    OVRA_ASSERT(n%QK_K == 0);

    const int kMaxQ = 3;
    const int64_t nbl = n / QK_K;
    block_iq2_xxs* y = static_cast<block_iq2_xxs*>(vy);
    float scales[QK_K / 32], weight[32], xval[32], waux[32];
    int8_t L[32], Laux[32], Lprev[32];
    uint8_t block_signs[4];
    uint32_t q2[2 * (QK_K / 32)];
    iq2_neighbour_cache cache[4];

    for (int64_t ibl = 0; ibl < nbl; ++ibl) {
        y[ibl].d = f32_to_fp16(0.f);
        memset(q2, 0, sizeof(q2));
        float max_scale = 0;
        const float* xbl = x + QK_K * ibl;
        float sumx2 = 0;
        for (int i = 0; i < QK_K; ++i) sumx2 += xbl[i] * xbl[i];
        const float sigma2 = sumx2 * (1.f / QK_K);
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            const float* xb = xbl + 32 * ib;
            const float* qw = quant_weights + QK_K * ibl + 32 * ib;
            for (int i = 0; i < 32; ++i) {
                weight[i] = qw[i] * sqrtf(sigma2 + xb[i] * xb[i]);
                waux[i] = sqrtf(weight[i]);
            }
            for (int k = 0; k < 4; ++k) block_signs[k] = group_signs(xb + 8 * k, weight + 8 * k, xval + 8 * k, true);
            float max = xval[0];
            for (int i = 1; i < 32; ++i) max = std::max(max, xval[i]);
            if (max < 1e-15f) {
                scales[ib] = 0;
                memset(L, 0, 32);
                continue;
            }
            const float s0 = fit_positive_scale(32, kMaxQ + 1, xval, reinterpret_cast<uint8_t*>(L), weight);
            const float eff_max = s0 * kMaxQ;
            if (eff_max <= 0) {
                scales[ib] = 0;
                memset(L, 0, 32);
                continue;
            }
            for (int k = 0; k < 4; ++k) iq2_neighbour_cache_init(&cache[k], xval + 8 * k, waux + 8 * k);
            float best = 0;
            float scale = s0;
            for (int is = -6; is <= 6; ++is) {
                const float id = (2 * kMaxQ - 1 + is * 0.1f) / eff_max;
                const float this_scale = 1 / id;
                for (int k = 0; k < 4; ++k) {
                    for (int i = 0; i < 8; ++i) Laux[8 * k + i] = (int8_t)grid_level(xval[8 * k + i], id, kMaxQ - 1);
                    const int u = key_of(Laux + 8 * k, 8, 2);
                    if (kmap_q2xs[u] < 0) {
                        const uint16_t* neighbours = kneighbors_q2xs - kmap_q2xs[u] - 1;
                        iq2_best_neighbour_cached(&cache[k], u, neighbours, kgrid_q2xs, xval + 8 * k, waux + 8 * k,
                                                  this_scale, Laux + 8 * k);
                    }
                }
                if (is > -6 && memcmp(Laux, Lprev, 32) == 0) continue;
                memcpy(Lprev, Laux, 32);
                float sumqx = 0, sumq2 = 0;
                for (int i = 0; i < 32; ++i) {
                    const float w = weight[i];
                    const float q = 2 * Laux[i] + 1;
                    sumqx += w * xval[i] * q;
                    sumq2 += w * q * q;
                }
                if (sumq2 > 0 && sumqx * sumqx > best * sumq2) {
                    scale = sumqx / sumq2;
                    best = scale * sumqx;
                    memcpy(L, Laux, 32);
                }
            }
            if (scale > 0) {
                const float id = 1 / scale;
                for (int k = 0; k < 4; ++k) {
                    for (int i = 0; i < 8; ++i) L[8 * k + i] = (int8_t)grid_level(xval[8 * k + i], id, kMaxQ - 1);
                    const int u = key_of(L + 8 * k, 8, 2);
                    if (kmap_q2xs[u] < 0) {
                        const uint16_t* neighbours = kneighbors_q2xs - kmap_q2xs[u] - 1;
                        iq2_best_neighbour_cached(&cache[k], u, neighbours, kgrid_q2xs, xval + 8 * k, waux + 8 * k,
                                                  scale, L + 8 * k);
                    }
                }
                float sumqx = 0, sumq2 = 0;
                for (int i = 0; i < 32; ++i) {
                    const float w = weight[i];
                    const float q = 2 * L[i] + 1;
                    sumqx += w * xval[i] * q;
                    sumq2 += w * q * q;
                }
                if (sumq2 > 0) scale = sumqx / sumq2;
            }
            if (scale < 0) {
                scale = -scale;
                for (int k = 0; k < 4; ++k) block_signs[k] = (uint8_t)((~block_signs[k]) & 127);
            }
            for (int k = 0; k < 4; ++k) {
                const int u = key_of(L + 8 * k, 8, 2);
                const int grid_index = kmap_q2xs[u];
                if (grid_index < 0) report_off_grid(u, L + 8 * k, 8);
                q2[2 * ib + 0] |= (uint32_t)grid_index << 8 * k;
                q2[2 * ib + 1] |= (uint32_t)block_signs[k] << 7 * k;
            }
            OVRA_ASSERT(scale >= 0);
            scales[ib] = scale;
            max_scale = std::max(max_scale, scale);
        }
        if (!max_scale) {
            memset(y[ibl].qs, 0, QK_K / 4);
            continue;
        }
        const float d = max_scale / 31;
        y[ibl].d = f32_to_fp16(d);
        const float id = 1 / d;
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            const int l = grid_level(scales[ib], id, 15);
            q2[2 * ib + 1] |= (uint32_t)l << 28;
        }
        memcpy(y[ibl].qs, q2, QK_K / 4);
    }
}

// ---- IQ2_XS and IQ2_S (scale groups of 16) ----

struct iq2_16_params {
    bool even_parity;      // 7 stored sign bits with even parity (IQ2_XS) or all 8 (IQ2_S)
    float empty_threshold; // largest magnitude below which the group is stored empty
};

// Quantises one scale group of 16 values; writes the two grid indices and signs
// and returns the group's scale.
static float iq2_16_group(const iq2_16_params& p, const float* xb, const float* qw, float sigma2,
                          const uint64_t* kgrid, const int32_t* kmap, const uint16_t* kneighbors, int* index,
                          uint8_t* signs) {
    const int kMaxQ = 3;
    float weight[16], waux[16], xval[16];
    int8_t L[16], Laux[16], Lprev[16];
    bool is_on_grid[2], is_on_grid_aux[2], prev_on_grid[2] = {true, true};
    iq2_neighbour_cache cache[2];
    for (int i = 0; i < 16; ++i) {
        weight[i] = qw ? qw[i] * sqrtf(sigma2 + xb[i] * xb[i]) : 0.25f * sigma2 + xb[i] * xb[i];
        waux[i] = sqrtf(weight[i]);
    }
    for (int k = 0; k < 2; ++k) signs[k] = group_signs(xb + 8 * k, weight + 8 * k, xval + 8 * k, p.even_parity);
    memset(L, 0, 16);
    index[0] = index[1] = 0;
    float max = xval[0];
    for (int i = 1; i < 16; ++i) max = std::max(max, xval[i]);
    if (max < p.empty_threshold) {
        signs[0] = signs[1] = 0;
        return 0.f;
    }
    for (int k = 0; k < 2; ++k) iq2_neighbour_cache_init(&cache[k], xval + 8 * k, waux + 8 * k);
    float best = 0;
    float scale = max / (2 * kMaxQ - 1);
    is_on_grid[0] = is_on_grid[1] = true;
    for (int is = -9; is <= 9; ++is) {
        const float id = (2 * kMaxQ - 1 + is * 0.1f) / max;
        const float this_scale = 1 / id;
        for (int k = 0; k < 2; ++k) {
            for (int i = 0; i < 8; ++i) Laux[8 * k + i] = (int8_t)grid_level(xval[8 * k + i], id, kMaxQ - 1);
            const int u = key_of(Laux + 8 * k, 8, 2);
            is_on_grid_aux[k] = true;
            if (kmap[u] < 0) {
                is_on_grid_aux[k] = false;
                const uint16_t* neighbours = kneighbors - kmap[u] - 1;
                iq2_best_neighbour_cached(&cache[k], u, neighbours, kgrid, xval + 8 * k, waux + 8 * k, this_scale,
                                          Laux + 8 * k);
            }
        }
        if (is > -9 && memcmp(Laux, Lprev, 16) == 0 && is_on_grid_aux[0] == prev_on_grid[0] &&
            is_on_grid_aux[1] == prev_on_grid[1])
            continue;
        memcpy(Lprev, Laux, 16);
        prev_on_grid[0] = is_on_grid_aux[0];
        prev_on_grid[1] = is_on_grid_aux[1];
        float sumqx = 0, sumq2 = 0;
        for (int i = 0; i < 16; ++i) {
            const float w = weight[i];
            const float q = 2 * Laux[i] + 1;
            sumqx += w * xval[i] * q;
            sumq2 += w * q * q;
        }
        if (sumq2 > 0 && sumqx * sumqx > best * sumq2) {
            scale = sumqx / sumq2;
            best = scale * sumqx;
            memcpy(L, Laux, 16);
            is_on_grid[0] = is_on_grid_aux[0];
            is_on_grid[1] = is_on_grid_aux[1];
        }
    }
    if ((!is_on_grid[0] || !is_on_grid[1]) && scale > 0) {
        const float id = 1 / scale;
        for (int k = 0; k < 2; ++k) {
            if (is_on_grid[k]) continue;
            for (int i = 0; i < 8; ++i) L[8 * k + i] = (int8_t)grid_level(xval[8 * k + i], id, kMaxQ - 1);
            const int u = key_of(L + 8 * k, 8, 2);
            if (kmap[u] < 0) {
                const uint16_t* neighbours = kneighbors - kmap[u] - 1;
                iq2_best_neighbour_cached(&cache[k], u, neighbours, kgrid, xval + 8 * k, waux + 8 * k, scale,
                                          L + 8 * k);
            }
        }
        float sumqx = 0, sumq2 = 0;
        for (int i = 0; i < 16; ++i) {
            const float w = weight[i];
            const float q = 2 * L[i] + 1;
            sumqx += w * xval[i] * q;
            sumq2 += w * q * q;
        }
        if (sumq2 > 0) scale = sumqx / sumq2;
    }
    if (scale < 0) {
        scale = -scale;
        for (int k = 0; k < 2; ++k) signs[k] = (uint8_t)(p.even_parity ? (~signs[k]) & 127 : (uint8_t)~signs[k]);
    }
    for (int k = 0; k < 2; ++k) {
        const int u = key_of(L + 8 * k, 8, 2);
        const int grid_index = kmap[u];
        if (grid_index < 0) report_off_grid(u, L + 8 * k, 8);
        index[k] = grid_index;
    }
    OVRA_ASSERT(scale >= 0);
    return scale;
}

static void quantize_row_iq2_xs_impl(const float* x, void* vy, int64_t n, const float* quant_weights) {
    const int gindex = iq2_grid_slot(OVRA_TYPE_IQ2_XS);
    const uint64_t* kgrid_q2xs = iq2_grid_tables[gindex].grid;
    const int32_t* kmap_q2xs = iq2_grid_tables[gindex].map;
    const uint16_t* kneighbors_q2xs = iq2_grid_tables[gindex].neighbours;
    OVRA_ASSERT(quant_weights && "missing quantization weights");
    OVRA_ASSERT(kmap_q2xs && "forgot to call ovra_quantize_init()?");
    OVRA_ASSERT(kgrid_q2xs && "forgot to call ovra_quantize_init()?");
    OVRA_ASSERT(kneighbors_q2xs && "forgot to call ovra_quantize_init()?");
    OVRA_ASSERT(n%QK_K == 0);

    const iq2_16_params p = {true, 1e-15f};
    const int64_t nbl = n / QK_K;
    block_iq2_xs* y = static_cast<block_iq2_xs*>(vy);
    for (int64_t ibl = 0; ibl < nbl; ++ibl) {
        y[ibl].d = f32_to_fp16(0.f);
        memset(y[ibl].qs, 0, sizeof(y[ibl].qs));
        memset(y[ibl].scales, 0, sizeof(y[ibl].scales));
        const float* xbl = x + QK_K * ibl;
        float sumx2 = 0;
        for (int i = 0; i < QK_K; ++i) sumx2 += xbl[i] * xbl[i];
        const float sigma2 = sumx2 / QK_K;
        float scales[QK_K / 16];
        float max_scale = 0;
        for (int ib = 0; ib < QK_K / 16; ++ib) {
            int index[2];
            uint8_t signs[2];
            scales[ib] = iq2_16_group(p, xbl + 16 * ib, quant_weights + QK_K * ibl + 16 * ib, sigma2, kgrid_q2xs,
                                      kmap_q2xs, kneighbors_q2xs, index, signs);
            for (int k = 0; k < 2; ++k) y[ibl].qs[2 * ib + k] = (uint16_t)(index[k] | (signs[k] << 9));
            max_scale = std::max(max_scale, scales[ib]);
        }
        if (!max_scale) {
            memset(y[ibl].qs, 0, sizeof(y[ibl].qs));
            continue;
        }
        const float d = max_scale / 31;
        y[ibl].d = f32_to_fp16(d);
        const float id = 1 / d;
        for (int ib = 0; ib < QK_K / 16; ++ib) {
            const int l = grid_level(scales[ib], id, 15);
            if (ib % 2 == 0) {
                y[ibl].scales[ib / 2] = (uint8_t)l;
            } else {
                y[ibl].scales[ib / 2] |= (uint8_t)(l << 4);
            }
        }
    }
}

static void quantize_row_iq2_s_impl(const float* x, void* vy, int64_t n, const float* quant_weights) {
    const int gindex = iq2_grid_slot(OVRA_TYPE_IQ2_S);
    const uint64_t* kgrid_q2xs = iq2_grid_tables[gindex].grid;
    const int32_t* kmap_q2xs = iq2_grid_tables[gindex].map;
    const uint16_t* kneighbors_q2xs = iq2_grid_tables[gindex].neighbours;
    OVRA_ASSERT(kmap_q2xs && "forgot to call ovra_quantize_init()?");
    OVRA_ASSERT(kgrid_q2xs && "forgot to call ovra_quantize_init()?");
    OVRA_ASSERT(kneighbors_q2xs && "forgot to call ovra_quantize_init()?");
    OVRA_ASSERT(n%QK_K == 0);

    const iq2_16_params p = {false, 1e-8f};
    const int64_t nbl = n / QK_K;
    block_iq2_s* y = static_cast<block_iq2_s*>(vy);
    for (int64_t ibl = 0; ibl < nbl; ++ibl) {
        memset(&y[ibl], 0, sizeof(block_iq2_s));
        const float* xbl = x + QK_K * ibl;
        float sumx2 = 0;
        for (int i = 0; i < QK_K; ++i) sumx2 += xbl[i] * xbl[i];
        const float sigma2 = 2 * sumx2 / QK_K;
        float scales[QK_K / 16];
        float max_scale = 0;
        for (int ib = 0; ib < QK_K / 16; ++ib) {
            int index[2];
            uint8_t signs[2];
            const float* qw = quant_weights ? quant_weights + QK_K * ibl + 16 * ib : nullptr;
            scales[ib] = iq2_16_group(p, xbl + 16 * ib, qw, sigma2, kgrid_q2xs, kmap_q2xs, kneighbors_q2xs, index,
                                      signs);
            for (int k = 0; k < 2; ++k) {
                const int i8 = 2 * ib + k;
                y[ibl].qs[i8] = (uint8_t)(index[k] & 255);
                y[ibl].qh[i8 / 4] |= (uint8_t)((index[k] >> 8) << 2 * (i8 % 4));
                y[ibl].qs[QK_K / 8 + i8] = signs[k];
            }
            max_scale = std::max(max_scale, scales[ib]);
        }
        if (!max_scale) continue;
        const float d = max_scale / 31;
        y[ibl].d = f32_to_fp16(d * 0.9875f);
        const float id = 1 / d;
        for (int ib = 0; ib < QK_K / 16; ++ib) {
            const int l = grid_level(scales[ib], id, 15);
            if (ib % 2 == 0) {
                y[ibl].scales[ib / 2] = (uint8_t)l;
            } else {
                y[ibl].scales[ib / 2] |= (uint8_t)(l << 4);
            }
        }
    }
}

// ---- IQ3_XXS and IQ3_S ----

// Quantises one sub-block of 32 into eight grid quarters; returns its scale.
static float iq3_sub_block(const float* xb, const float* qw, float sigma2, bool xxs, const uint32_t* kgrid,
                           const int32_t* kmap, const uint16_t* kneighbors, int* index, uint8_t* block_signs) {
    const int kMaxQ = 8;
    float weight[32], waux[32], xval[32];
    int8_t L[32], Laux[32];
    bool is_on_grid[8], is_on_grid_aux[8];
    for (int i = 0; i < 32; ++i) {
        weight[i] = qw ? qw[i] * sqrtf(sigma2 + xb[i] * xb[i]) : xb[i] * xb[i];
        waux[i] = sqrtf(weight[i]);
    }
    for (int k = 0; k < 4; ++k) block_signs[k] = group_signs(xb + 8 * k, weight + 8 * k, xval + 8 * k, xxs);
    for (int k = 0; k < 8; ++k) index[k] = 0;
    float max = xval[0];
    for (int i = 1; i < 32; ++i) max = std::max(max, xval[i]);
    if (xxs ? max < 1e-8f : max == 0) {
        for (int k = 0; k < 4; ++k) block_signs[k] = 0;
        return 0.f;
    }
    memset(L, 0, 32);
    float best = 0;
    float scale = max / (2 * kMaxQ - 1);
    for (int k = 0; k < 8; ++k) is_on_grid[k] = xxs;
    const int ntry = xxs ? 15 : 9;
    for (int is = -ntry; is <= ntry; ++is) {
        const float id = (2 * kMaxQ - 1 + is * 0.2f) / max;
        const float this_scale = 1 / id;
        for (int k = 0; k < 8; ++k) {
            for (int i = 0; i < 4; ++i) Laux[4 * k + i] = (int8_t)grid_level(xval[4 * k + i], id, kMaxQ - 1);
            const int u = key_of(Laux + 4 * k, 4, 3);
            is_on_grid_aux[k] = true;
            if (kmap[u] < 0) {
                is_on_grid_aux[k] = false;
                const uint16_t* neighbours = kneighbors - kmap[u] - 1;
                iq3_best_neighbour(neighbours, kgrid, xval + 4 * k, waux + 4 * k, this_scale, Laux + 4 * k);
            }
        }
        float sumqx = 0, sumq2 = 0;
        for (int i = 0; i < 32; ++i) {
            const float w = weight[i];
            const float q = 2 * Laux[i] + 1;
            sumqx += w * xval[i] * q;
            sumq2 += w * q * q;
        }
        if (sumq2 > 0 && sumqx * sumqx > best * sumq2) {
            scale = sumqx / sumq2;
            best = scale * sumqx;
            memcpy(L, Laux, 32);
            for (int k = 0; k < 8; ++k) is_on_grid[k] = is_on_grid_aux[k];
        }
    }
    int n_not_ongrid = 0;
    for (int k = 0; k < 8; ++k) n_not_ongrid += !is_on_grid[k];
    if (n_not_ongrid > 0 && scale > 0) {
        const float id = 1 / scale;
        for (int k = 0; k < 8; ++k) {
            if (xxs && is_on_grid[k]) continue;
            for (int i = 0; i < 4; ++i) L[4 * k + i] = (int8_t)grid_level(xval[4 * k + i], id, kMaxQ - 1);
            const int u = key_of(L + 4 * k, 4, 3);
            if (kmap[u] < 0) {
                const uint16_t* neighbours = kneighbors - kmap[u] - 1;
                iq3_best_neighbour(neighbours, kgrid, xval + 4 * k, waux + 4 * k, scale, L + 4 * k);
            }
        }
        float sumqx = 0, sumq2 = 0;
        for (int i = 0; i < 32; ++i) {
            const float w = weight[i];
            const float q = 2 * L[i] + 1;
            sumqx += w * xval[i] * q;
            sumq2 += w * q * q;
        }
        if (sumq2 > 0) scale = sumqx / sumq2;
    }
    if (scale < 0) {
        scale = -scale;
        for (int k = 0; k < 4; ++k) block_signs[k] = (uint8_t)(xxs ? (~block_signs[k]) & 127 : (uint8_t)~block_signs[k]);
    }
    for (int k = 0; k < 8; ++k) {
        const int u = key_of(L + 4 * k, 4, 3);
        const int grid_index = kmap[u];
        if (grid_index < 0) report_off_grid(u, L + 4 * k, 4);
        index[k] = grid_index;
    }
    OVRA_ASSERT(scale >= 0);
    return scale;
}

static void quantize_row_iq3_xxs_impl(const float* x, void* vy, int64_t n, const float* quant_weights) {
    const int gindex = 0;
    const uint32_t* kgrid_q3xs = iq3_grid_tables[gindex].grid;
    const int32_t* kmap_q3xs = iq3_grid_tables[gindex].map;
    const uint16_t* kneighbors_q3xs = iq3_grid_tables[gindex].neighbours;
    OVRA_ASSERT(kgrid_q3xs && "forgot to call ovra_quantize_init()?");
    OVRA_ASSERT(kmap_q3xs && "forgot to call ovra_quantize_init()?");
    OVRA_ASSERT(kneighbors_q3xs && "forgot to call ovra_quantize_init()?");
    OVRA_ASSERT(n%QK_K == 0);

    const int64_t nbl = n / QK_K;
    block_iq3_xxs* y = static_cast<block_iq3_xxs*>(vy);
    for (int64_t ibl = 0; ibl < nbl; ++ibl) {
        uint8_t q3[3 * (QK_K / 8)];
        uint32_t scales_and_signs[QK_K / 32];
        memset(q3, 0, sizeof(q3));
        y[ibl].d = f32_to_fp16(0.f);
        const float* xbl = x + QK_K * ibl;
        float sumx2 = 0;
        for (int i = 0; i < QK_K; ++i) sumx2 += xbl[i] * xbl[i];
        const float sigma2 = 2 * sumx2 / QK_K;
        float scales[QK_K / 32];
        float max_scale = 0;
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            int index[8];
            uint8_t signs[4];
            const float* qw = quant_weights ? quant_weights + QK_K * ibl + 32 * ib : nullptr;
            scales[ib] =
                iq3_sub_block(xbl + 32 * ib, qw, sigma2, true, kgrid_q3xs, kmap_q3xs, kneighbors_q3xs, index, signs);
            for (int k = 0; k < 8; ++k) q3[8 * ib + k] = (uint8_t)index[k];
            scales_and_signs[ib] = signs[0] | (uint32_t)signs[1] << 7 | (uint32_t)signs[2] << 14 |
                                   (uint32_t)signs[3] << 21;
            max_scale = std::max(max_scale, scales[ib]);
        }
        if (!max_scale) {
            memset(y[ibl].qs, 0, sizeof(y[ibl].qs));
            continue;
        }
        const float d = max_scale / 31;
        y[ibl].d = f32_to_fp16(d * 1.0125f);
        const float id = 1 / d;
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            const int l = grid_level(scales[ib], id, 15);
            scales_and_signs[ib] |= (uint32_t)l << 28;
        }
        memcpy(y[ibl].qs, q3, QK_K / 4);
        memcpy(y[ibl].qs + QK_K / 4, scales_and_signs, sizeof(scales_and_signs));
    }
}

static void quantize_row_iq3_s_impl(int block_size, const float* x, void* vy, int64_t n,
                                    const float* quant_weights) {
    OVRA_ASSERT(block_size == 32);
    const int gindex = 1;
    const uint32_t* kgrid_q3xs = iq3_grid_tables[gindex].grid;
    const int32_t* kmap_q3xs = iq3_grid_tables[gindex].map;
    const uint16_t* kneighbors_q3xs = iq3_grid_tables[gindex].neighbours;
    OVRA_ASSERT(kgrid_q3xs && "forgot to call ovra_quantize_init()?");
    OVRA_ASSERT(kmap_q3xs && "forgot to call ovra_quantize_init()?");
    OVRA_ASSERT(kneighbors_q3xs && "forgot to call ovra_quantize_init()?");
    OVRA_ASSERT(n%QK_K == 0);

    const int64_t nbl = n / QK_K;
    block_iq3_s* y = static_cast<block_iq3_s*>(vy);
    for (int64_t ibl = 0; ibl < nbl; ++ibl) {
        memset(&y[ibl], 0, sizeof(block_iq3_s));
        const float* xbl = x + QK_K * ibl;
        float sumx2 = 0;
        for (int i = 0; i < QK_K; ++i) sumx2 += xbl[i] * xbl[i];
        const float sigma2 = 2 * sumx2 / QK_K;
        float scales[QK_K / 32];
        float max_scale = 0;
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            int index[8];
            uint8_t signs[4];
            const float* qw = quant_weights ? quant_weights + QK_K * ibl + 32 * ib : nullptr;
            scales[ib] =
                iq3_sub_block(xbl + 32 * ib, qw, sigma2, false, kgrid_q3xs, kmap_q3xs, kneighbors_q3xs, index, signs);
            for (int k = 0; k < 8; ++k) {
                y[ibl].qs[8 * ib + k] = (uint8_t)(index[k] & 255);
                y[ibl].qh[ib] |= (uint8_t)((index[k] >> 8) << k);
            }
            for (int k = 0; k < 4; ++k) y[ibl].signs[4 * ib + k] = signs[k];
            max_scale = std::max(max_scale, scales[ib]);
        }
        if (!max_scale) continue;
        const float d = max_scale / 31;
        y[ibl].d = f32_to_fp16(d * 1.033f);
        const float id = 1 / d;
        for (int ib = 0; ib < QK_K / 32; ib += 2) {
            const int l1 = grid_level(scales[ib], id, 15);
            const int l2 = grid_level(scales[ib + 1], id, 15);
            y[ibl].scales[ib / 2] = (uint8_t)(l1 | (l2 << 4));
        }
    }
}

// ---- IQ1_S and IQ1_M ----

static const float k_x_p[3] = {-1 + IQ1S_DELTA, IQ1S_DELTA, 1 + IQ1S_DELTA};
static const float k_x_m[3] = {-1 - IQ1S_DELTA, -IQ1S_DELTA, 1 - IQ1S_DELTA};

static void quantize_row_iq1_s_impl(const float* x, void* vy, int64_t n, const float* quant_weights) {
    const int gindex = iq2_grid_slot(OVRA_TYPE_IQ1_S);
    const uint64_t* kgrid_q2xs = iq2_grid_tables[gindex].grid;
    const int32_t* kmap_q2xs = iq2_grid_tables[gindex].map;
    const uint16_t* kneighbors_q2xs = iq2_grid_tables[gindex].neighbours;
    OVRA_ASSERT(quant_weights && "missing quantization weights");
    OVRA_ASSERT(kgrid_q2xs && "forgot to call ovra_quantize_init()?");
    OVRA_ASSERT(kmap_q2xs && "forgot to call ovra_quantize_init()?");
    OVRA_ASSERT(kneighbors_q2xs && "forgot to call ovra_quantize_init()?");
    OVRA_ASSERT(n%QK_K == 0);

    const int64_t nbl = n / QK_K;
    block_iq1_s* y = static_cast<block_iq1_s*>(vy);
    float scales[QK_K / 32], weight[32], sumx[33], sumw[33];
    int8_t L[32];
    int8_t shifts[QK_K / 32];
    iq1_pair pairs[32];
    for (int64_t ibl = 0; ibl < nbl; ++ibl) {
        y[ibl].d = f32_to_fp16(0.f);
        memset(y[ibl].qs, 0, sizeof(y[ibl].qs));
        memset(y[ibl].qh, 0, sizeof(y[ibl].qh));
        float max_scale = 0;
        const float* xbl = x + QK_K * ibl;
        float sumx2 = 0;
        for (int i = 0; i < QK_K; ++i) sumx2 += xbl[i] * xbl[i];
        const float sigma2 = 2 * sumx2 / QK_K;
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            const float* xb = xbl + 32 * ib;
            const float* qw = quant_weights + QK_K * ibl + 32 * ib;
            for (int i = 0; i < 32; ++i) weight[i] = qw[i] * sqrtf(sigma2 + xb[i] * xb[i]);
            float max = fabsf(xb[0]);
            for (int i = 1; i < 32; ++i) max = std::max(max, fabsf(xb[i]));
            if (max < 1e-12f) {
                scales[ib] = 0;
                shifts[ib] = 1;
                memset(L, 1, 32);
                continue;
            }
            for (int j = 0; j < 32; ++j) pairs[j] = {xb[j], j};
            qsort(pairs, 32, sizeof(iq1_pair), iq1_pair_compare);
            sumx[0] = sumw[0] = 0;
            for (int j = 0; j < 32; ++j) {
                const int i = pairs[j].index;
                sumx[j + 1] = sumx[j] + weight[i] * xb[i];
                sumw[j + 1] = sumw[j] + weight[i];
            }
            float best_score = -FLT_MAX, scale = max;
            int besti1 = -1, besti2 = -1, best_shift = 0;
            for (int i1 = 0; i1 <= 32; ++i1) {
                for (int i2 = i1; i2 <= 32; ++i2) {
                    for (int sh = 0; sh < 2; ++sh) {
                        const float* v = sh == 0 ? k_x_p : k_x_m;
                        const float sumqx = (sumx[i1] - sumx[0]) * v[0] + (sumx[i2] - sumx[i1]) * v[1] +
                                            (sumx[32] - sumx[i2]) * v[2];
                        const float sumq2 = (sumw[i1] - sumw[0]) * v[0] * v[0] +
                                            (sumw[i2] - sumw[i1]) * v[1] * v[1] +
                                            (sumw[32] - sumw[i2]) * v[2] * v[2];
                        if (sumq2 > 0 && sumqx * sumqx > best_score * sumq2) {
                            scale = sumqx / sumq2;
                            best_score = scale * sumqx;
                            besti1 = i1;
                            besti2 = i2;
                            best_shift = sh == 0 ? 1 : -1;
                        }
                    }
                }
            }
            if (besti1 < 0 || besti2 < 0 || best_shift == 0) {
                scales[ib] = 0;
                shifts[ib] = 1;
                memset(L, 1, 32);
                continue;
            }
            for (int j = 0; j < besti1; ++j) L[pairs[j].index] = 0;
            for (int j = besti1; j < besti2; ++j) L[pairs[j].index] = 1;
            for (int j = besti2; j < 32; ++j) L[pairs[j].index] = 2;
            if (scale < 0) {
                for (int j = 0; j < 32; ++j) L[j] = (int8_t)(2 - L[j]);
                scale = -scale;
                best_shift = -best_shift;
            }
            bool all_on_grid = true;
            const float* xx = best_shift == 1 ? k_x_p : k_x_m;
            uint16_t index[4];
            for (int k = 0; k < 4; ++k) {
                const int u = key_of(L + 8 * k, 8, 2);
                int grid_index = kmap_q2xs[u];
                if (grid_index < 0) {
                    all_on_grid = false;
                    const uint16_t* neighbours = kneighbors_q2xs - kmap_q2xs[u] - 1;
                    grid_index = iq1_best_neighbour(neighbours, kgrid_q2xs, xb + 8 * k, weight + 8 * k, scale, xx,
                                                    L + 8 * k, 2048);
                    OVRA_ASSERT(grid_index >= 0);
                }
                index[k] = (uint16_t)grid_index;
            }
            if (!all_on_grid) {
                float sumqx = 0, sumq2 = 0;
                for (int k = 0; k < 4; ++k) {
                    const int8_t* pg = reinterpret_cast<const int8_t*>(kgrid_q2xs + index[k]);
                    for (int j = 0; j < 8; ++j) {
                        const float w = weight[8 * k + j];
                        const float q = xx[(pg[j] - 1) / 2];
                        sumqx += w * q * xb[8 * k + j];
                        sumq2 += w * q * q;
                    }
                }
                if (sumqx > 0 && sumq2 > 0) scale = sumqx / sumq2;
            }
            uint16_t h = 0;
            for (int k = 0; k < 4; ++k) {
                y[ibl].qs[4 * ib + k] = (uint8_t)(index[k] & 255);
                h |= (uint16_t)((index[k] >> 8) << 3 * k);
            }
            y[ibl].qh[ib] = h;
            OVRA_ASSERT(scale >= 0);
            scales[ib] = scale;
            shifts[ib] = (int8_t)best_shift;
            max_scale = std::max(max_scale, scale);
        }
        if (!max_scale) continue;
        const float d = max_scale / 15;
        y[ibl].d = f32_to_fp16(d * 1.125f);
        const float id = 1 / d;
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            int l = grid_level(scales[ib], id, 7);
            if (shifts[ib] == -1) l |= 8;
            y[ibl].qh[ib] |= (uint16_t)(l << 12);
        }
    }
}

static void quantize_row_iq1_m_impl(const float* x, void* vy, int64_t n, const float* quant_weights) {
    const int gindex = iq2_grid_slot(OVRA_TYPE_IQ1_M);
    const uint64_t* kgrid_q2xs = iq2_grid_tables[gindex].grid;
    const int32_t* kmap_q2xs = iq2_grid_tables[gindex].map;
    const uint16_t* kneighbors_q2xs = iq2_grid_tables[gindex].neighbours;
    OVRA_ASSERT(kgrid_q2xs && "forgot to call ovra_quantize_init()?");
    OVRA_ASSERT(kmap_q2xs && "forgot to call ovra_quantize_init()?");
    OVRA_ASSERT(kneighbors_q2xs && "forgot to call ovra_quantize_init()?");
    OVRA_ASSERT(n%QK_K == 0);

    const int64_t nbl = n / QK_K;
    block_iq1_m* y = static_cast<block_iq1_m*>(vy);
    const int block_size = 16;
    float scales[QK_K / 16], weight[16], sumx1[17], sumw1[17], sumx2[17], sumw2[17];
    int8_t L[16];
    int8_t shifts[QK_K / 16];
    iq1_pair pairs[16];
    static const uint8_t k_masks[4] = {0x00, 0x80, 0x08, 0x88};
    auto weights_of = [&](const float* xb, const float* qw, float sigma2) {
        for (int i = 0; i < block_size; ++i) weight[i] = qw ? qw[i] * sqrtf(sigma2 + xb[i] * xb[i]) : xb[i] * xb[i];
    };
    for (int64_t ibl = 0; ibl < nbl; ++ibl) {
        memset(y[ibl].qs, 0, sizeof(y[ibl].qs));
        memset(y[ibl].qh, 0, sizeof(y[ibl].qh));
        memset(y[ibl].scales, 0, sizeof(y[ibl].scales));
        float max_scale = 0;
        const float* xbl = x + QK_K * ibl;
        float sumxx = 0;
        for (int i = 0; i < QK_K; ++i) sumxx += xbl[i] * xbl[i];
        const float sigma2 = 2 * sumxx / QK_K;
        for (int ib = 0; ib < QK_K / block_size; ++ib) {
            const float* xb = xbl + block_size * ib;
            const float* qw = quant_weights ? quant_weights + QK_K * ibl + block_size * ib : nullptr;
            weights_of(xb, qw, sigma2);
            float max = fabsf(xb[0]);
            for (int i = 1; i < block_size; ++i) max = std::max(max, fabsf(xb[i]));
            if (max < 1e-7f) {
                scales[ib] = 0;
                shifts[ib] = 0;
                memset(L, 1, block_size);
                continue;
            }
            for (int j = 0; j < block_size; ++j) pairs[j] = {xb[j], j};
            qsort(pairs, block_size, sizeof(iq1_pair), iq1_pair_compare);
            sumx1[0] = sumw1[0] = sumx2[0] = sumw2[0] = 0;
            for (int j = 0; j < block_size; ++j) {
                const int i = pairs[j].index;
                if (i < block_size / 2) {
                    sumx1[j + 1] = sumx1[j] + weight[i] * xb[i];
                    sumw1[j + 1] = sumw1[j] + weight[i];
                    sumx2[j + 1] = sumx2[j];
                    sumw2[j + 1] = sumw2[j];
                } else {
                    sumx2[j + 1] = sumx2[j] + weight[i] * xb[i];
                    sumw2[j + 1] = sumw2[j] + weight[i];
                    sumx1[j + 1] = sumx1[j];
                    sumw1[j + 1] = sumw1[j];
                }
            }
            float best_score = -FLT_MAX, scale = max;
            int besti1 = -1, besti2 = -1, best_k = -1;
            auto group_sums = [&](const float* v, const float* X, const float* W, int i1, int i2, float* sq2,
                                  float* sqx) {
                *sq2 = W[i2] * (v[1] * v[1] - v[2] * v[2]) + (W[i1] * (v[0] * v[0] - v[1] * v[1]) + W[16] * v[2] * v[2]);
                *sqx = v[2] * X[16] - (X[i1] + X[i2]);
            };
            for (int i1 = 0; i1 <= block_size; ++i1) {
                for (int i2 = i1; i2 <= block_size; ++i2) {
                    for (int k = 0; k < 4; ++k) {
                        const float* v1 = k >= 2 ? k_x_m : k_x_p;
                        const float* v2 = k & 1 ? k_x_m : k_x_p;
                        float q2a, qxa, q2b, qxb;
                        group_sums(v1, sumx1, sumw1, i1, i2, &q2a, &qxa);
                        group_sums(v2, sumx2, sumw2, i1, i2, &q2b, &qxb);
                        const float sumq2 = q2b + q2a;
                        const float sumqx = qxb + qxa;
                        if (sumq2 > 0 && sumqx * sumqx > sumq2 * best_score) {
                            scale = sumqx / sumq2;
                            best_score = scale * sumqx;
                            besti1 = i1;
                            besti2 = i2;
                            best_k = k;
                        }
                    }
                }
            }
            if (besti1 < 0 || besti2 < 0 || best_k < 0) {
                scales[ib] = 0;
                shifts[ib] = 0;
                memset(L, 1, block_size);
                continue;
            }
            for (int j = 0; j < besti1; ++j) L[pairs[j].index] = 0;
            for (int j = besti1; j < besti2; ++j) L[pairs[j].index] = 1;
            for (int j = besti2; j < block_size; ++j) L[pairs[j].index] = 2;
            if (scale < 0) {
                for (int j = 0; j < block_size; ++j) L[j] = (int8_t)(2 - L[j]);
                scale = -scale;
                best_k = 3 - best_k;
            }
            const float* xx[2] = {best_k >= 2 ? k_x_m : k_x_p, best_k & 1 ? k_x_m : k_x_p};
            bool all_on_grid = true;
            uint16_t index[2];
            for (int k = 0; k < 2; ++k) {
                const int u = key_of(L + 8 * k, 8, 2);
                int grid_index = kmap_q2xs[u];
                if (grid_index < 0) {
                    all_on_grid = false;
                    const uint16_t* neighbours = kneighbors_q2xs - kmap_q2xs[u] - 1;
                    grid_index = iq1_best_neighbour(neighbours, kgrid_q2xs, xb + 8 * k, weight + 8 * k, scale, xx[k],
                                                    L + 8 * k, 2048);
                    OVRA_ASSERT(grid_index >= 0);
                }
                index[k] = (uint16_t)grid_index;
            }
            if (!all_on_grid) {
                float sumqx = 0, sumq2 = 0;
                for (int k = 0; k < 2; ++k) {
                    const int8_t* pg = reinterpret_cast<const int8_t*>(kgrid_q2xs + index[k]);
                    for (int j = 0; j < 8; ++j) {
                        const float w = weight[8 * k + j];
                        const float q = xx[k][(pg[j] - 1) / 2];
                        sumqx += w * q * xb[8 * k + j];
                        sumq2 += w * q * q;
                    }
                }
                if (sumqx > 0 && sumq2 > 0) scale = sumqx / sumq2;
            }
            y[ibl].qs[2 * ib + 0] = (uint8_t)(index[0] & 255);
            y[ibl].qs[2 * ib + 1] = (uint8_t)(index[1] & 255);
            y[ibl].qh[ib] = (uint8_t)((index[0] >> 8) | ((index[1] >> 8) << 4));
            OVRA_ASSERT(scale >= 0);
            scales[ib] = scale;
            shifts[ib] = (int8_t)best_k;
            max_scale = std::max(max_scale, scale);
        }
        if (!max_scale) continue;

        uint16_t sc[4] = {0, 0, 0, 0};
        float d = max_scale / 15;
        const float id = 1 / d;
        float sumqx_f = 0, sumq2_f = 0;
        for (int ib = 0; ib < QK_K / block_size; ++ib) {
            const int l = grid_level(scales[ib], id, 7);
            sc[ib / 4] |= (uint16_t)(l << 3 * (ib % 4));
            y[ibl].qh[ib] |= k_masks[shifts[ib]];
            const float* xb = xbl + block_size * ib;
            const float* qw = quant_weights ? quant_weights + QK_K * ibl + block_size * ib : nullptr;
            weights_of(xb, qw, sigma2);
            const int idx1 = y[ibl].qs[2 * ib + 0] | ((y[ibl].qh[ib] & 0x07) << 8);
            const int idx2 = y[ibl].qs[2 * ib + 1] | ((y[ibl].qh[ib] & 0x70) << 4);
            const int8_t* pg1 = reinterpret_cast<const int8_t*>(kgrid_q2xs + idx1);
            const int8_t* pg2 = reinterpret_cast<const int8_t*>(kgrid_q2xs + idx2);
            const float* xx1 = y[ibl].qh[ib] & 0x08 ? k_x_m : k_x_p;
            const float* xx2 = y[ibl].qh[ib] & 0x80 ? k_x_m : k_x_p;
            for (int j = 0; j < 8; ++j) {
                const float w1 = weight[j];
                const float q1 = xx1[(pg1[j] - 1) / 2] * (2 * l + 1);
                sumqx_f += w1 * q1 * xb[j];
                sumq2_f += w1 * q1 * q1;
                const float w2 = weight[8 + j];
                const float q2 = xx2[(pg2[j] - 1) / 2] * (2 * l + 1);
                sumqx_f += w2 * q2 * xb[8 + j];
                sumq2_f += w2 * q2 * q2;
            }
        }
        if (sumq2_f > 0) d = sumqx_f / sumq2_f;
        const ovra_fp16_t h = f32_to_fp16(d * 1.1125f);
        sc[0] |= (uint16_t)((h & 0x000f) << 12);
        sc[1] |= (uint16_t)((h & 0x00f0) << 8);
        sc[2] |= (uint16_t)((h & 0x0f00) << 4);
        sc[3] |= (uint16_t)(h & 0xf000);
        for (int i = 0; i < 4; ++i) {
            y[ibl].scales[2 * i] = (uint8_t)(sc[i] & 0xFF);
            y[ibl].scales[2 * i + 1] = (uint8_t)(sc[i] >> 8);
        }
    }
}

// ---- row wrappers ----

template <size_t BLOCK_BYTES>
static size_t quantize_grid_rows(void (*impl)(const float*, void*, int64_t, const float*), const float* src,
                                 void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix) {
    OVRA_ASSERT(n_per_row%QK_K == 0);
    const int64_t nblock = n_per_row / QK_K;
    char* qrow = static_cast<char*>(dst);
    for (int64_t row = 0; row < nrows; ++row) {
        impl(src, qrow, n_per_row, imatrix);
        src += n_per_row;
        qrow += nblock * BLOCK_BYTES;
    }
    return (size_t)(nrows * nblock * (int64_t)BLOCK_BYTES);
}

static void iq3_s_impl32(const float* x, void* vy, int64_t n, const float* qw) { quantize_row_iq3_s_impl(32, x, vy, n, qw); }

size_t quantize_iq2_xxs(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix) {
    return quantize_grid_rows<sizeof(block_iq2_xxs)>(quantize_row_iq2_xxs_impl, src, dst, nrows, n_per_row, imatrix);
}
size_t quantize_iq2_xs(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix) {
    return quantize_grid_rows<sizeof(block_iq2_xs)>(quantize_row_iq2_xs_impl, src, dst, nrows, n_per_row, imatrix);
}
size_t quantize_iq2_s(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix) {
    return quantize_grid_rows<sizeof(block_iq2_s)>(quantize_row_iq2_s_impl, src, dst, nrows, n_per_row, imatrix);
}
size_t quantize_iq3_xxs(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix) {
    return quantize_grid_rows<sizeof(block_iq3_xxs)>(quantize_row_iq3_xxs_impl, src, dst, nrows, n_per_row, imatrix);
}
size_t quantize_iq3_s(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix) {
    return quantize_grid_rows<sizeof(block_iq3_s)>(iq3_s_impl32, src, dst, nrows, n_per_row, imatrix);
}
size_t quantize_iq1_s(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix) {
    return quantize_grid_rows<sizeof(block_iq1_s)>(quantize_row_iq1_s_impl, src, dst, nrows, n_per_row, imatrix);
}
size_t quantize_iq1_m(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix) {
    return quantize_grid_rows<sizeof(block_iq1_m)>(quantize_row_iq1_m_impl, src, dst, nrows, n_per_row, imatrix);
}

void quantize_row_iq3_xxs_ref(const float* x, block_iq3_xxs* y, int64_t k) {
    quantize_row_iq3_xxs_impl(x, y, k, nullptr);
}

void quantize_row_iq3_s_ref(const float* x, block_iq3_s* y, int64_t k) {
    const int64_t n_per_row = k;
    OVRA_ASSERT(n_per_row%QK_K == 0);
    quantize_row_iq3_s_impl(32, x, y, k, nullptr);
}

void quantize_row_iq2_s_ref(const float* x, block_iq2_s* y, int64_t k) {
    const int64_t n_per_row = k;
    OVRA_ASSERT(n_per_row%QK_K == 0);
    quantize_row_iq2_s_impl(x, y, k, nullptr);
}
