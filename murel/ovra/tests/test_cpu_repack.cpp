// The repack buffer type: layout choice, converters, 4-row activations, the
// kernels of every layout against a double-precision reference, and repacked
// graph products against the plain products of the same weights.
#include "cpu_test_util.h"
#include "log-capture.h"
#include "ovra-alloc.h"
#include "repack/repack.h"

#include <functional>
#include <limits>
#include <memory>
#include <string>

using namespace cpu_test;

namespace {

// Checks repacked weights from the bytes of a record up to whole graph runs. Plain rows are
// quantised from seeded random values, rearranged by a converter or by an upload into the repack
// buffer, and multiplied. The results are held against a double-precision sum, another kernel, or
// the same product on plain weights. The helpers below keep the plain bytes and their dequantised
// values beside the repacked copy, because a repacked tensor cannot be read back.
class CpuRepack : public ::testing::Test {
protected:
    void SetUp() override { ovra_cpu_init(); }
    log_capture quiet_;  // the repack step's debug lines
};

ovra_backend_buffer_type_t repack_buft() { return ovra_backend_cpu_repack_buffer_type(); }

// The generator is passed by reference, so successive calls go on drawing from it. With the fixed
// seeds in the tests, a change in the order of calls changes the data of everything drawn later.
std::vector<float> random_floats(size_t n, std::mt19937& rng, float lo = -1.0f, float hi = 1.0f) {
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

// Rows of `type` quantised from random values: n_rows rows of n values.
std::vector<uint8_t> quantised_rows(ovra_type type, int64_t n, int64_t n_rows, std::mt19937& rng) {
    const std::vector<float> src = random_floats((size_t)(n * n_rows), rng);
    std::vector<uint8_t> out(ovra_row_size(type, n) * (size_t)n_rows);
    ovra_quantize_chunk(type, src.data(), out.data(), 0, n_rows, n, nullptr);
    return out;
}

// Value k of row j ends up at j * n + k. The reference sums below index the weights that way.
std::vector<float> dequantised(ovra_type type, const std::vector<uint8_t>& q, int64_t n_elems) {
    std::vector<float> out((size_t)n_elems);
    ovra_get_type_traits(type)->to_float(q.data(), out.data(), n_elems);
    return out;
}

// A weight tensor of `type` in a buffer of the repack type, holding `plain` (uploaded whole).
struct repacked_weight {
    // Owns the context and the buffer. The constructor allocates without filling, and the bytes
    // arrive through a later ovra_backend_tensor_set.
    ovra_context* ctx = nullptr;
    ovra_backend_buffer_t buf = nullptr;
    ovra_tensor* t = nullptr;
    repacked_weight(ovra_type type, std::vector<int64_t> ne, const char* name = "w") {
        // The context holds tensor headers and no data, as the data must come from the repack
        // buffer type.
        ovra_init_params p = {ovra_tensor_overhead() * 4, nullptr, true};
        ctx = ovra_init(p);
        while (ne.size() < 4) ne.push_back(1);
        t = ovra_new_tensor(ctx, type, 4, ne.data());
        ovra_set_name(t, name);
        // The layout is chosen during this allocation: t->extra is already set, or null for a
        // weight without a layout, before any byte is uploaded.
        buf = ovra_backend_alloc_ctx_tensors_from_buft(ctx, repack_buft());
    }
    // Both handles are freed here, which is why copying is deleted: a copy would free them a
    // second time.
    ~repacked_weight() {
        ovra_backend_buffer_free(buf);
        ovra_free(ctx);
    }
    repacked_weight(const repacked_weight&) = delete;
    repacked_weight& operator=(const repacked_weight&) = delete;
};

// ---- buffer type and layout choice ----

TEST_F(CpuRepack, BufferTypeIsNamedAlignedAndAcceptedByTheCpuDevice) {
    ovra_backend_buffer_type_t buft = repack_buft();
    ASSERT_NE(buft, nullptr);
    // Repeated calls have to return the same pointer, because buffer types are compared by
    // address.
    EXPECT_EQ(buft, ovra_backend_cpu_repack_buffer_type());
    EXPECT_STREQ(ovra_backend_buft_name(buft), "CPU_REPACK");
    EXPECT_EQ(ovra_backend_buft_get_alignment(buft), 32u);
    // Not being a host buffer tells other code not to read the tensor bytes as plain rows, which
    // they no longer are.
    EXPECT_FALSE(ovra_backend_buft_is_host(buft));
    ovra_backend_dev_t dev = ovra_backend_reg_dev_get(ovra_backend_cpu_reg(), 0);
    EXPECT_EQ(buft->device, dev);
    EXPECT_TRUE(dev->iface.supports_buft(dev, buft));

    repacked_weight w(OVRA_TYPE_Q4_0, {64, 8});
    ASSERT_NE(w.buf, nullptr);
    EXPECT_EQ(ovra_backend_buffer_get_type(w.buf), buft);
    // With no read and no copy callback, the rearranged bytes have no way out through the buffer
    // interface.
    EXPECT_EQ(w.buf->iface.get_tensor, nullptr);
    EXPECT_EQ(w.buf->iface.cpy_tensor, nullptr);
    EXPECT_NE(w.t->extra, nullptr);

    // An empty buffer of the type carries the type too.
    ovra_backend_buffer_t empty = ovra_backend_buft_alloc_buffer(buft, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(ovra_backend_buffer_get_type(empty), buft);
    ovra_backend_buffer_free(empty);
}

// The label that the layout's repack step logs.
std::string layout_label(ovra::cpu::repack::tensor_traits_base* layout, ovra_type type, int64_t ne0, int64_t ne1) {
    arena a(1 << 20);
    ovra_tensor* t = a.tensor(type, {ne0, ne1});
    ovra_set_name(t, "blk.0.ffn_up.weight");
    std::vector<uint8_t> plain(ovra_nbytes(t));
    // The capture starts just before the repack, at debug level, so the last line it holds is the
    // one that repack wrote.
    log_capture logs(OVRA_LOG_LEVEL_DEBUG);
    EXPECT_EQ(layout->repack(t, plain.data(), plain.size()), 0);
    return logs.lines.empty() ? std::string() : logs.lines.back();
}

TEST_F(CpuRepack, LayoutChoiceFollowsTypeAndRowCount) {
    arena a;
    // Returns the layout object for a bare shape. Results are compared as pointers, so equal
    // pointers mean that one object serves all the shapes of a type.
    auto chosen = [&](ovra_type type, std::vector<int64_t> ne) {
        return ovra_repack_get_optimal_repack_type(a.tensor(type, ne));
    };
    struct chosen_case {
        ovra_type type;
        int64_t ne0;
        const char* label;
    };
    const chosen_case cases[] = {{OVRA_TYPE_Q4_0, 64, "q4_0_8x8"},
                                 {OVRA_TYPE_Q4_K, 256, "q4_K_8x8"},
                                 {OVRA_TYPE_IQ4_NL, 64, "iq4_nl_8x8"},
                                 {OVRA_TYPE_MXFP4, 64, "mxfp4_8x8"}};
    for (const chosen_case& c : cases) {
        SCOPED_TRACE(ovra_type_name(c.type));
        auto* layout = chosen(c.type, {c.ne0, 4096});
        // ASSERT rather than EXPECT, because layout_label dereferences the pointer further down.
        ASSERT_NE(layout, nullptr);
        EXPECT_EQ(chosen(c.type, {c.ne0, 8}), layout);
        EXPECT_EQ(chosen(c.type, {c.ne0, 0}), layout);  // 0 is a multiple of 8
        EXPECT_EQ(chosen(c.type, {c.ne0, 1536, 8}), layout);  // experts: the row count of one expert decides
        // 4100 = 512 * 8 + 4 and 12 = 8 + 4 both divide by 4 but not by 8. A weight with leftover
        // rows gets no layout at all, rather than one for its whole groups.
        EXPECT_EQ(chosen(c.type, {c.ne0, 4100}), nullptr);
        EXPECT_EQ(chosen(c.type, {c.ne0, 12}), nullptr);
        EXPECT_EQ(layout_label(layout, c.type, c.ne0, 8),
                  std::string("repack: repack tensor blk.0.ffn_up.weight with ") + c.label + "\n");
    }
    // Several of these types have converters and kernels that are tested further down. The
    // automatic choice still returns null for them, even with 4096 rows.
    for (ovra_type type : {OVRA_TYPE_Q2_K, OVRA_TYPE_Q5_K, OVRA_TYPE_Q6_K, OVRA_TYPE_Q8_0, OVRA_TYPE_Q1_0,
                           OVRA_TYPE_F16, OVRA_TYPE_F32}) {
        EXPECT_EQ(chosen(type, {256, 4096}), nullptr) << ovra_type_name(type);
        EXPECT_EQ(chosen(type, {256, 8}), nullptr) << ovra_type_name(type);
    }
}

TEST_F(CpuRepack, WorkSizeOfPlainAndExpertProducts) {
    arena a;
    auto* q8_0 = ovra_repack_get_optimal_repack_type(a.tensor(OVRA_TYPE_Q4_0, {4096, 8}));
    auto* q8_k = ovra_repack_get_optimal_repack_type(a.tensor(OVRA_TYPE_Q4_K, {4096, 8}));
    ovra_tensor* w = a.tensor(OVRA_TYPE_Q4_0, {4096, 8});
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {4096, 7});
    // One node is put to both layouts. Its weight is Q4_0 in both calls, so the different sizes
    // show that the layout's activation type decides, not the weight's type.
    ovra_tensor* mm = a.node(OVRA_OP_MUL_MAT, OVRA_TYPE_F32, {8, 7}, {w, x});
    size_t size = 0;
    ASSERT_TRUE(q8_0->work_size(4, mm, size));
    // A row of 4096 values is 128 Q8_0 blocks of 34 bytes, 4352 bytes, and seven rows make 30,464.
    // The 4 tasks share this copy.
    EXPECT_EQ(size, 30464u);
    ASSERT_TRUE(q8_k->work_size(4, mm, size));
    // The same row is 16 Q8_K blocks of 292 bytes, 4672 bytes, and seven of them make 32,704.
    EXPECT_EQ(size, 32704u);

    // Experts: activations padded to 8 bytes, one count per expert and a row list per expert
    // with room for every (slot, token) pair.
    ovra_tensor* we = a.tensor(OVRA_TYPE_Q4_0, {96, 8, 4});
    ovra_tensor* xe = a.tensor(OVRA_TYPE_F32, {96, 1, 3});
    // A row of 96 values takes 3 * 34 = 102 bytes, three rows 306, padded to 312. Adding 32 for
    // the counts and 96 or 192 for the lists gives 440 bytes with one id per token and 536 with
    // two. The activation part does not grow with the ids.
    for (int64_t n_ids : {1, 2}) {
        ovra_tensor* ids = a.tensor(OVRA_TYPE_I32, {n_ids, 3});
        ovra_tensor* id = a.node(OVRA_OP_MUL_MAT_ID, OVRA_TYPE_F32, {8, n_ids, 3}, {we, xe, ids});
        ASSERT_TRUE(q8_0->work_size(4, id, size));
        EXPECT_EQ(size, 312u + 4 * 8 + 4 * 3 * (size_t)n_ids * 8);
    }
    // 7 is a marker: a refused operator must leave the caller's size as it was.
    size = 7;
    ovra_tensor* other = a.node(OVRA_OP_GET_ROWS, OVRA_TYPE_F32, {4096, 1}, {w, x});
    EXPECT_FALSE(q8_0->work_size(4, other, size));
    // Null params are fine here, since the layout has to decline the operator before it uses them.
    EXPECT_FALSE(q8_0->compute_forward(nullptr, other));
    EXPECT_EQ(size, 7u);
}

TEST_F(CpuRepack, DeviceSupportsOnlyProductsOfRepackedWeightsWithHostFloatActivations) {
    ovra_backend_dev_t dev = ovra_backend_reg_dev_get(ovra_backend_cpu_reg(), 0);
    arena a;
    repacked_weight w(OVRA_TYPE_Q4_0, {64, 4096});
    repacked_weight odd(OVRA_TYPE_Q4_0, {64, 12});
    repacked_weight q8(OVRA_TYPE_Q8_0, {64, 4096});
    repacked_weight experts(OVRA_TYPE_Q4_0, {64, 16, 4});
    repacked_weight one_expert(OVRA_TYPE_Q4_0, {64, 16});
    repacked_weight device_x(OVRA_TYPE_F32, {64, 2});  // activations in a non-host buffer
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {64, 2});
    ovra_tensor* x16 = a.tensor(OVRA_TYPE_F16, {64, 2});
    // The result shape follows from the two operands, so each check below differs from the first
    // in just one operand.
    auto mm = [&](ovra_tensor* wt, ovra_tensor* xt) {
        return a.node(OVRA_OP_MUL_MAT, OVRA_TYPE_F32, {wt->ne[1], xt->ne[1]}, {wt, xt});
    };
    // The buffer type's context is the object that maps a node to its layout; the device's answers
    // are compared with its own.
    auto* ext = static_cast<ovra::cpu::extra_buffer_type*>(repack_buft()->context);
    ASSERT_NE(ext, nullptr);

    EXPECT_TRUE(ovra_backend_dev_supports_op(dev, mm(w.t, x)));
    // The traits for the node are the very pointer that the allocation stored in the weight's
    // extra field.
    EXPECT_EQ(ext->get_tensor_traits(mm(w.t, x)), w.t->extra);
    EXPECT_FALSE(ovra_backend_dev_supports_op(dev, mm(w.t, x16)));
    EXPECT_FALSE(ovra_backend_dev_supports_op(dev, mm(w.t, device_x.t)));
    // 12 rows have no layout, so the weight sits in the repack buffer with a null extra and the
    // product is declined.
    EXPECT_FALSE(ovra_backend_dev_supports_op(dev, mm(odd.t, x)));
    EXPECT_EQ(odd.t->extra, nullptr);
    EXPECT_FALSE(ovra_backend_dev_supports_op(dev, mm(q8.t, x)));

    ovra_tensor* ids = a.tensor(OVRA_TYPE_I32, {2, 2});
    ovra_tensor* xe = a.tensor(OVRA_TYPE_F32, {64, 2, 2});
    EXPECT_TRUE(ovra_backend_dev_supports_op(
        dev, a.node(OVRA_OP_MUL_MAT_ID, OVRA_TYPE_F32, {16, 2, 2}, {experts.t, xe, ids})));
    // The same node with a two-dimensional weight is refused: an expert product needs the third
    // dimension, which counts the experts.
    EXPECT_FALSE(ovra_backend_dev_supports_op(
        dev, a.node(OVRA_OP_MUL_MAT_ID, OVRA_TYPE_F32, {16, 2, 2}, {one_expert.t, xe, ids})));

    ovra_tensor* rows = a.tensor(OVRA_TYPE_I32, {2});
    // Gathering rows would need them in plain order, so a repacked weight supports products and
    // not this.
    ovra_tensor* get_rows = a.node(OVRA_OP_GET_ROWS, OVRA_TYPE_F32, {64, 2}, {w.t, rows});
    EXPECT_FALSE(ovra_backend_dev_supports_op(dev, get_rows));
    EXPECT_EQ(ext->get_tensor_traits(get_rows), nullptr);
}

// ---- converters ----

TEST_F(CpuRepack, ConvertersPlaceBytesAsTheLayoutsSay) {
    arena a(1 << 22);
    {
        // Q4_0 nibbles turn into two's complement form.
        ovra_tensor* t = a.tensor(OVRA_TYPE_Q4_0, {32, 8});
        // At 32 values per row each of the eight rows is a single block, so src[r] is row r.
        std::vector<block_q4_0> src(8);
        for (block_q4_0& b : src) memset(&b, 0, sizeof(b));
        src[0].qs[0] = 0x80;
        src[0].qs[1] = 0x88;
        src[0].qs[2] = 0xF7;
        src[3].d = 0x3C00;
        ASSERT_EQ(repack_q4_0_to_q4_0_8_bl(t, 8, src.data(), src.size() * sizeof(block_q4_0)), 0);
        const block_q4_0x8* r = static_cast<const block_q4_0x8*>(t->data);
        // Each byte is XORed with 0x88, which flips the top bit of both nibbles: 0x80 gives 0x08,
        // 0x88 gives 0x00 and 0xF7 gives 0x7F. A stored nibble 0 stands for -8 and becomes 8,
        // which is -8 in four-bit two's complement.
        EXPECT_EQ(r->qs[0], 0x08);
        EXPECT_EQ(r->qs[1], 0x00);
        EXPECT_EQ(r->qs[2], 0x7F);
        EXPECT_EQ(r->qs[8], 0x88);  // row 1, byte 0: 0x00 flipped
        EXPECT_EQ(r->d[3], 0x3C00);
    }
    {
        // x4 records alternate 4-byte runs of the four rows.
        ovra_tensor* t = a.tensor(OVRA_TYPE_IQ4_NL, {32, 4});
        std::vector<block_iq4_nl> src(4);
        // Each source byte encodes where it came from, as 16 * row + position, so an output byte
        // names its origin.
        for (int r = 0; r < 4; ++r) {
            src[(size_t)r].d = (uint16_t)r;
            for (int b = 0; b < 16; ++b) src[(size_t)r].qs[b] = (uint8_t)(16 * r + b);
        }
        ASSERT_EQ(repack_iq4_nl_to_iq4_nl_4_bl(t, 4, src.data(), src.size() * sizeof(block_iq4_nl)), 0);
        const block_iq4_nlx4* rec = static_cast<const block_iq4_nlx4*>(t->data);
        for (int p = 0; p < 64; ++p) {
            // c counts the 4-byte runs. For p = 6, c is 1: row 1, its first run, offset 2, so the
            // byte must be 16 + 0 + 2 = 18.
            const int c = p / 4;
            EXPECT_EQ(rec->qs[p], 16 * (c % 4) + 4 * (c / 4) + p % 4) << p;
        }
    }
    {
        // Q1_0: nibbles of a source byte fall into consecutive groups (4x4) or stay whole (4x8).
        ovra_tensor* t = a.tensor(OVRA_TYPE_Q1_0, {128, 4});
        std::vector<block_q1_0> src(4);
        for (block_q1_0& b : src) memset(&b, 0, sizeof(b));
        src[0].qs[0] = 0xA5;
        ASSERT_EQ(repack_q1_0_to_q1_0_4_bl(t, 4, src.data(), 4 * sizeof(block_q1_0)), 0);
        const block_q1_0x4* r = static_cast<const block_q1_0x4*>(t->data);
        // With groups of four, 0xA5 is split: the low nibble 5 goes to byte 0 and the high nibble
        // A to byte 2.
        EXPECT_EQ(r->qs[0], 0x05);
        EXPECT_EQ(r->qs[2], 0x0A);
        // The second conversion overwrites the same tensor, so r still points at the record being
        // checked.
        ASSERT_EQ(repack_q1_0_to_q1_0_4_bl(t, 8, src.data(), 4 * sizeof(block_q1_0)), 0);
        EXPECT_EQ(r->qs[0], 0xA5);
    }
    std::mt19937 rng(5);
    {
        ovra_tensor* t = a.tensor(OVRA_TYPE_Q4_K, {256, 8});
        std::vector<uint8_t> src = quantised_rows(OVRA_TYPE_Q4_K, 256, 8, rng);
        // Row 3, sub-block 6: scale 45, minimum 7 (source bytes 2, 6 and 10).
        block_q4_K* row3 = reinterpret_cast<block_q4_K*>(src.data()) + 3;
        // A six-bit scale of sub-blocks 4 to 7 is split over two bytes. 45 is 2 * 16 + 13: the 2
        // goes into the top bits of byte 2 and the 13 into the low nibble of byte 10. The minimum
        // 7 puts 0 into byte 6 and 7 into the high nibble of byte 10, which becomes 0x7D. The
        // masks keep the values of sub-block 2 that share bytes 2 and 6.
        row3->scales[2] = (uint8_t)((row3->scales[2] & 63) | ((45 >> 4) << 6));
        row3->scales[6] = (uint8_t)((row3->scales[6] & 63) | ((7 >> 4) << 6));
        row3->scales[10] = (uint8_t)((45 & 15) | ((7 & 15) << 4));
        // The interleave moves the quants alone; the scale bytes are expected at the same offsets
        // for both values.
        for (int il : {4, 8}) {
            ASSERT_EQ(repack_q4_K_to_q4_K_8_bl(t, il, src.data(), src.size()), 0);
            const uint8_t* rec = static_cast<const uint8_t*>(t->data);
            const block_q4_K* rows = reinterpret_cast<const block_q4_K*>(src.data());
            EXPECT_EQ(memcmp(rec + 2 * 1, &rows[1].dm[0], 2), 0);
            EXPECT_EQ(memcmp(rec + 128, rows[0].qs, (size_t)il), 0);
            EXPECT_EQ(memcmp(rec + 128 + il, rows[1].qs, (size_t)il), 0);
            // The record starts with 32 bytes of d and dmin for eight rows, followed by 12 bytes
            // per sub-block. Sub-block 6 therefore begins at 32 + 6 * 12 = 104. Row 3 has its
            // scale in the low six bits of byte 3 there, and its minimum in byte 7.
            EXPECT_EQ(rec[104 + 3] & 63, 45);
            EXPECT_EQ(rec[104 + 7] & 63, 7);
        }
    }
    {
        ovra_tensor* t = a.tensor(OVRA_TYPE_Q5_K, {256, 8});
        std::vector<uint8_t> src = quantised_rows(OVRA_TYPE_Q5_K, 256, 8, rng);
        ASSERT_EQ(repack_q5_K_to_q5_K_8_bl(t, 4, src.data(), src.size()), 0);
        const uint8_t* rec = static_cast<const uint8_t*>(t->data);
        const block_q5_K* row0 = reinterpret_cast<const block_q5_K*>(src.data());
        // The high bits are interleaved by 4 as well: eight rows of 4 bytes fill 32, so row 0's
        // next run, qh[4], lands at 128 + 32 = 160.
        EXPECT_EQ(rec[128], row0->qh[0]);
        EXPECT_EQ(rec[160], row0->qh[4]);
    }
    {
        ovra_tensor* t = a.tensor(OVRA_TYPE_Q6_K, {256, 8});
        std::vector<uint8_t> src = quantised_rows(OVRA_TYPE_Q6_K, 256, 8, rng);
        ASSERT_EQ(repack_q6_K_to_q6_K_8_bl(t, 8, src.data(), src.size()), 0);
        const uint8_t* rec = static_cast<const uint8_t*>(t->data);
        // 16 bytes of d and 8 * 16 scales end at byte 143, which is thus the last scale of the
        // last row.
        EXPECT_EQ((int8_t)rec[143], reinterpret_cast<const block_q6_K*>(src.data())[7].scales[15]);
    }
    {
        // q2_K: 16 rows of two super-blocks give four records, row group by row group.
        ovra_tensor* t = a.tensor(OVRA_TYPE_Q2_K, {512, 16});
        std::vector<uint8_t> src = quantised_rows(OVRA_TYPE_Q2_K, 512, 16, rng);
        ASSERT_EQ(repack_q2_K_to_q2_K_8_bl(t, 8, src.data(), src.size()), 0);
        const block_q2_Kx8* rec = static_cast<const block_q2_Kx8*>(t->data);
        const block_q2_K* rows = reinterpret_cast<const block_q2_K*>(src.data());
        // G is the group of eight rows, x the super-block along the row and c the row within the
        // group. For G = 1, x = 1, c = 2 the source is row 10, block 21, and the record is number
        // 3.
        for (int G = 0; G < 2; ++G) {
            for (int x = 0; x < 2; ++x) {
                const block_q2_Kx8& r = rec[2 * G + x];
                for (int c = 0; c < 8; ++c) {
                    const block_q2_K& s = rows[(8 * G + c) * 2 + x];
                    // The 64 quant bytes of a block go out in eight steps of 8 bytes, each step
                    // holding all eight rows in turn.
                    for (int st = 0; st < 8; ++st) EXPECT_EQ(memcmp(r.qs + 64 * st + 8 * c, s.qs + 8 * st, 8), 0);
                    // The 16 scale bytes of a block stay in pairs: pair g of row c goes to 16 * g
                    // + 2 * c, so one run of 16 bytes serves the same pair of all eight rows.
                    for (int g = 0; g < 8; ++g) {
                        EXPECT_EQ(r.scales[16 * g + 2 * c], s.scales[2 * g]);
                        EXPECT_EQ(r.scales[16 * g + 2 * c + 1], s.scales[2 * g + 1]);
                    }
                    EXPECT_EQ(r.d[c], s.dm[0]);
                    EXPECT_EQ(r.dmin[c], s.dm[1]);
                }
            }
        }
    }
}

TEST_F(CpuRepack, EightRowConvertersRefuseTwelveRowsWithoutWriting) {
    arena a(1 << 22);
    std::mt19937 rng(9);
    // The converters share one signature, so a table can drive them. Each is called with an
    // interleave it accepts, leaving the row count as the reason for the refusal.
    struct refuse_case {
        ovra_type type;
        int64_t ne0;
        int (*convert)(ovra_tensor*, int, const void*, size_t);
        int interleave;
    };
    const refuse_case cases[] = {
        {OVRA_TYPE_Q4_0, 64, repack_q4_0_to_q4_0_8_bl, 8},     {OVRA_TYPE_IQ4_NL, 64, repack_iq4_nl_to_iq4_nl_8_bl, 8},
        {OVRA_TYPE_MXFP4, 64, repack_mxfp4_to_mxfp4_8_bl, 8},  {OVRA_TYPE_Q2_K, 256, repack_q2_K_to_q2_K_8_bl, 8},
        {OVRA_TYPE_Q4_K, 256, repack_q4_K_to_q4_K_8_bl, 8},    {OVRA_TYPE_Q5_K, 256, repack_q5_K_to_q5_K_8_bl, 4},
        {OVRA_TYPE_Q6_K, 256, repack_q6_K_to_q6_K_8_bl, 8},
    };
    for (const refuse_case& c : cases) {
        ovra_tensor* t = a.tensor(c.type, {c.ne0, 12});
        // The fill pattern makes any write visible. A converter that handled the first eight rows
        // before giving up would leave a half-changed tensor, and the check below would catch it.
        memset(t->data, 0x5A, ovra_nbytes(t));
        const std::vector<uint8_t> src = quantised_rows(c.type, c.ne0, 12, rng);
        // The refusal is a return value of -1, not an abort, unlike the broken calls in the next
        // test.
        EXPECT_EQ(c.convert(t, c.interleave, src.data(), src.size()), -1) << ovra_type_name(c.type);
        const uint8_t* d = static_cast<const uint8_t*>(t->data);
        EXPECT_TRUE(std::all_of(d, d + ovra_nbytes(t), [](uint8_t v) { return v == 0x5A; }));
    }
    // The 4-row converters take 12 rows.
    ovra_tensor* t = a.tensor(OVRA_TYPE_Q4_0, {64, 12});
    // 12 rows are three groups of four.
    const std::vector<uint8_t> src = quantised_rows(OVRA_TYPE_Q4_0, 64, 12, rng);
    EXPECT_EQ(repack_q4_0_to_q4_0_4_bl(t, 4, src.data(), src.size()), 0);
}

TEST_F(CpuRepack, ConvertersStopOnABrokenCall) {
    arena a(1 << 20);
    ovra_tensor* t = a.tensor(OVRA_TYPE_Q4_0, {64, 8});
    std::vector<uint8_t> src(ovra_nbytes(t));
    // One byte short is enough to stop the process: the size has to match rows * blocks * block
    // size exactly, or the converter would read past the source.
    EXPECT_DEATH(repack_q4_0_to_q4_0_8_bl(t, 8, src.data(), src.size() - 1),
                 "OVRA_ASSERT\\(data_size == nrow \\* nblocks \\* sizeof\\(block_q4_0\\)\\) failed");
    EXPECT_DEATH(repack_q4_0_to_q4_0_8_bl(t, 4, src.data(), src.size()), "OVRA_ASSERT\\(interleave_block == 8\\)");
    // The tensor is Q4_0, so the converter for another type must stop on the type before it reads
    // blocks of the wrong size.
    EXPECT_DEATH(repack_q4_K_to_q4_K_8_bl(t, 8, src.data(), src.size()), "OVRA_ASSERT\\(t->type == OVRA_TYPE_Q4_K\\)");
}

// ---- 4-row activations ----

TEST_F(CpuRepack, FourRowQ8_0ActivationsRoundAsTheirFormsSay) {
    // Row 0: one value at 127 * 2.5 / 127 ... scaled so that value * id is 2.5 or -2.5.
    std::vector<float> x(4 * 32, 0.0f);
    // The largest magnitude of the row fixes its scale at 1, so the other values reach the
    // rounding step unchanged.
    x[0] = 127.0f;  // amax of row 0: id = 1 (4x8) and 1 / (127 / 127) = 1 (4x4)
    x[1] = 2.5f;
    x[2] = -2.5f;
    x[3] = -0.5f;
    x[32 + 5] = -3.0f;  // row 1: largest magnitude negative
    block_q8_0x4 r4, r8;
    ovra_quantize_mat_q8_0_4x4(x.data(), &r4, 32);
    ovra_quantize_mat_q8_0_4x8(x.data(), &r8, 32);
    // The two forms differ on ties: 4x4 rounds halves away from zero, so 2.5 gives 3, while 4x8
    // rounds them to even and gives 2. The same rule sends -0.5 to -1 in one form and to 0 in the
    // other.
    EXPECT_EQ(r4.qs[1], 3);
    EXPECT_EQ(r8.qs[1], 2);
    EXPECT_EQ(r4.qs[2], -3);
    EXPECT_EQ(r8.qs[2], -2);
    EXPECT_EQ(r4.qs[3], -1);  // roundf(-0.5) = -1
    EXPECT_EQ(r8.qs[3], 0);
    // Row 1, element 5: 4x4 at stripe 1 (elements 4-7), 4x8 at stripe 0 after row 0's eight.
    EXPECT_EQ(r4.qs[16 + 4 + 1], -127);
    EXPECT_EQ(r8.qs[8 + 5], -127);
    // The scale is the largest magnitude over 127, stored in half precision. It stays positive
    // although the value that sets it is negative.
    EXPECT_EQ(r4.d[1], ovra_fp32_to_fp16(3.0f / 127.0f));
    EXPECT_EQ(r8.d[1], r4.d[1]);
    // Rows 2 and 3 are zero: d 0 and quants 0.
    EXPECT_EQ(r4.d[2], 0);
    EXPECT_EQ(r8.d[3], 0);
    // Position 16 is the first element of row 2 in the 4x8 form. A zero row must not divide by its
    // zero maximum.
    EXPECT_EQ(r8.qs[16], 0);
}

TEST_F(CpuRepack, FourRowQ8_KActivationsMatchTheSingleRowQuantiser) {
    std::mt19937 rng(2);
    std::vector<float> x = random_floats(4 * 512, rng, -3.0f, 3.0f);
    // A constant negative row pins down the sign rule: the scale stays positive and every quant is
    // -127.
    for (int e = 0; e < 256; ++e) x[(size_t)(2 * 512 + e)] = -3.0f;  // row 2, super-block 0: all -3
    for (int e = 0; e < 512; ++e) x[(size_t)(3 * 512 + e)] = 0.0f;   // row 3: all zero
    // Elements 3 and 10 share the largest magnitude with opposite signs, the case in which the two
    // 4-row forms part.
    x[10] = 4.0f;  // row 0: +4 after -4 at element 3
    x[3] = -4.0f;
    std::vector<block_q8_Kx4> r4(2), r8(2);
    ovra_quantize_mat_q8_K_4x4(x.data(), r4.data(), 512);
    ovra_quantize_mat_q8_K_4x8(x.data(), r8.data(), 512);
    for (int r = 0; r < 4; ++r) {
        // The vector starts out zeroed, which matters for row 3: the reference quantiser does not
        // write the sums of an all-zero block.
        std::vector<block_q8_K> single(2);
        quantize_row_q8_K_ref(x.data() + 512 * r, single.data(), 512);
        for (int i = 0; i < 2; ++i) {
            // The 4x8 form negates a super-block whose +amax follows an earlier -amax.
            const float sign = (r == 0 && i == 0) ? -1.0f : 1.0f;
            EXPECT_EQ(r4[(size_t)i].d[r], single[(size_t)i].d);
            // Scale and quants change sign together, so the values they stand for are the same.
            EXPECT_EQ(r8[(size_t)i].d[r], sign * single[(size_t)i].d);
            for (int e = 0; e < 256; ++e) {
                // For element 9 of row 2 the 4x4 form gives 2 * 16 + 8 + 1 = 41 and the 4x8 form,
                // on the next line, 1 * 32 + 16 + 1 = 49.
                EXPECT_EQ(r4[(size_t)i].qs[(e / 4) * 16 + r * 4 + e % 4], single[(size_t)i].qs[e]);
                EXPECT_EQ(r8[(size_t)i].qs[(e / 8) * 32 + r * 8 + e % 8], (int)sign * single[(size_t)i].qs[e]);
            }
            for (int g = 0; g < 16; ++g) {
                // The sums of 16 elements use one order in both forms, four groups per row at a
                // time: group 5 of row 1 is at 16 + 4 + 1 = 21.
                EXPECT_EQ(r4[(size_t)i].bsums[(g / 4) * 16 + r * 4 + g % 4], single[(size_t)i].qsums[g]);
                EXPECT_EQ(r8[(size_t)i].bsums[(g / 4) * 16 + r * 4 + g % 4], (int)sign * single[(size_t)i].qsums[g]);
            }
        }
    }
    EXPECT_EQ(r4[0].d[3], 0.0f);
    EXPECT_GT(r4[0].d[2], 0.0f);
    EXPECT_EQ(r4[0].qs[2 * 4], -127);
    // 16 quants of -127 add up to -2032, here for the first group of row 2.
    EXPECT_EQ(r4[0].bsums[2 * 4], -2032);
}

// The vector 4x8 form against the single-row reference quantiser, row by row,
// over a table of super-blocks: extreme magnitudes, ties, the largest
// magnitude in every lane and step, both signs of it in either order. Each
// row of a record is the case's values rotated, so that the largest value
// falls in another lane and step in every row. A row whose first value of
// largest magnitude is negative while its positive also occurs is the
// reference's negation.
TEST_F(CpuRepack, FourRowQ8_KVectorFormEqualsTheReferenceQuantiser) {
    const float big = std::numeric_limits<float>::max();
    std::mt19937 rng(5);
    // value is called once per element in rising order and always receives a fresh draw, even if
    // the case ignores it. The generator therefore advances by the same number of draws in each
    // case.
    struct row_case {
        const char* what;
        std::function<float(int, float)> value;  // of element e, given a uniform draw in [-1, 1]
    };
    const row_case cases[] = {
        {"uniform", [](int, float u) { return 3.0f * u; }},
        {"largest floats, both signs", [=](int e, float u) { return e == 17 ? big : e == 200 ? -big : u; }},
        {"largest negative float only", [=](int e, float u) { return e == 99 ? -big : u * 1e30f; }},
        {"tiny values", [](int, float u) { return u * 1e-30f; }},
        {"subnormals beside one", [](int e, float u) { return e == 5 ? 1.0f : u * 1e-40f; }},
        {"ties to even", [](int e, float) { return e == 0 ? -127.0f : 0.5f * (float)(e % 200) - 50.0f; }},
        {"-amax then +amax", [](int e, float u) { return e == 3 ? -2.0f : e == 10 ? 2.0f : u; }},
        {"+amax then -amax", [](int e, float u) { return e == 3 ? 2.0f : e == 10 ? -2.0f : u; }},
        {"-amax in every lane, +amax late in one of them",
         [](int e, float u) { return e == 249 ? 5.0f : e % 8 == 1 ? -5.0f : e == 255 ? -5.0f : u; }},
        {"+amax early in a lane, -amax after it", [](int e, float u) { return e == 2 ? 5.0f : e % 8 == 2 ? -5.0f : u; }},
        {"all -3", [](int, float) { return -3.0f; }},
        {"one value at the end", [](int e, float) { return e == 255 ? 0.25f : 0.0f; }},
        {"zeros of both signs", [](int e, float) { return e % 2 ? -0.0f : 0.0f; }},
    };
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    for (const row_case& c : cases) {
        std::vector<float> base(256), x(4 * 256);
        for (int e = 0; e < 256; ++e) base[(size_t)e] = c.value(e, uni(rng));
        // Row r is the base shifted by 37 * r. Base element 3 appears in row 1 at position 222, so
        // it moves from lane 3 to lane 6 of its group of eight.
        for (int r = 0; r < 4; ++r)
            for (int e = 0; e < 256; ++e) x[(size_t)(r * 256 + e)] = base[(size_t)((e + 37 * r) % 256)];
        block_q8_Kx4 got;
        // A pattern instead of zeros, so that a scale, quant or sum that the vector form leaves
        // unwritten fails the comparison, also in the all-zero case.
        memset(&got, 0x5A, sizeof(got));
        ovra_quantize_mat_q8_K_4x8(x.data(), &got, 256);
        for (int r = 0; r < 4; ++r) {
            const float* row = x.data() + 256 * r;
            block_q8_K ref;
            memset(&ref, 0, sizeof(ref));  // the reference leaves the sums of an all-zero block alone
            quantize_row_q8_K_ref(row, &ref, 256);
            // The sign is worked out from the row, not from the case, since the rotation can swap
            // the order. In the first largest-floats case +max is at 17 and -max at 200 in row 0,
            // but row 1 has them at 236 and 163, so there the negative one comes first.
            float amax = 0.0f, first = 0.0f;
            bool has_pos = false;
            for (int e = 0; e < 256; ++e) {
                // The strict comparison keeps the first element of the largest magnitude, which is
                // the one whose sign counts.
                if (std::fabs(row[e]) > amax) amax = std::fabs(row[e]), first = row[e];
            }
            for (int e = 0; e < 256; ++e) has_pos = has_pos || (amax > 0.0f && row[e] == amax);
            // Negated if the first peak is negative and its positive also occurs. A row of -3
            // throughout has no positive peak and keeps the reference's sign.
            const int sign = first < 0.0f && has_pos ? -1 : 1;
            SCOPED_TRACE(std::string(c.what) + ", row " + std::to_string(r));
            EXPECT_EQ(got.d[r], (float)sign * ref.d);
            for (int e = 0; e < 256; ++e) {
                // ASSERT ends the test at the first wrong element instead of reporting up to 256
                // of them per row.
                ASSERT_EQ(got.qs[(e / 8) * 32 + r * 8 + e % 8], sign * ref.qs[e]) << "element " << e;
            }
            for (int g = 0; g < 16; ++g) {
                ASSERT_EQ(got.bsums[(g / 4) * 16 + r * 4 + g % 4], sign * ref.qsums[g]) << "group " << g;
            }
        }
    }
}

// ---- kernels of every layout ----

typedef void (*kernel_fn)(int, float*, size_t, const void*, const void*, int, int);
// Returns 0 on success and -1 when the row count does not fit the layout.
typedef int (*convert_fn)(ovra_tensor*, int, const void*, size_t);
typedef void (*quant4_fn)(const float*, void*, int64_t);

// Ties together the functions that have to agree on one byte order. The converter, the 4-row
// quantiser and both kernels of an entry must share the interleave, and the converter and kernels
// the row count, since nothing in the records says how they were laid out.
struct layout_case {
    const char* label;
    ovra_type type;
    int rows;        // weight rows side by side
    int interleave;  // of the weights and of the 4-row activations
    ovra_type act;
    convert_fn convert;
    quant4_fn quant4;
    kernel_fn gemm, gemv;
    bool gemm_is_gemv;  // the gemm row equals the gemv result bit for bit for the same activations
};

// Covers more layouts than the automatic choice returns, so the 4-row forms and the remaining K
// types are tested here as well. A new layout needs one more entry to go through the same checks.
const layout_case k_layouts[] = {
    {"q4_0_8x8", OVRA_TYPE_Q4_0, 8, 8, OVRA_TYPE_Q8_0, repack_q4_0_to_q4_0_8_bl, ovra_quantize_mat_q8_0_4x8,
     ovra_gemm_q4_0_8x8_q8_0, ovra_gemv_q4_0_8x8_q8_0, true},
    {"q4_0_4x8", OVRA_TYPE_Q4_0, 4, 8, OVRA_TYPE_Q8_0, repack_q4_0_to_q4_0_4_bl, ovra_quantize_mat_q8_0_4x8,
     ovra_gemm_q4_0_4x8_q8_0, ovra_gemv_q4_0_4x8_q8_0, true},
    {"q4_0_4x4", OVRA_TYPE_Q4_0, 4, 4, OVRA_TYPE_Q8_0, repack_q4_0_to_q4_0_4_bl, ovra_quantize_mat_q8_0_4x4,
     ovra_gemm_q4_0_4x4_q8_0, ovra_gemv_q4_0_4x4_q8_0, true},
    {"q4_K_8x8", OVRA_TYPE_Q4_K, 8, 8, OVRA_TYPE_Q8_K, repack_q4_K_to_q4_K_8_bl, ovra_quantize_mat_q8_K_4x8,
     ovra_gemm_q4_K_8x8_q8_K, ovra_gemv_q4_K_8x8_q8_K, false},
    {"q4_K_8x4", OVRA_TYPE_Q4_K, 8, 4, OVRA_TYPE_Q8_K, repack_q4_K_to_q4_K_8_bl, ovra_quantize_mat_q8_K_4x4,
     ovra_gemm_q4_K_8x4_q8_K, ovra_gemv_q4_K_8x4_q8_K, true},
    {"q5_K_8x8", OVRA_TYPE_Q5_K, 8, 8, OVRA_TYPE_Q8_K, repack_q5_K_to_q5_K_8_bl, ovra_quantize_mat_q8_K_4x8,
     ovra_gemm_q5_K_8x8_q8_K, ovra_gemv_q5_K_8x8_q8_K, true},
    {"q5_K_8x4", OVRA_TYPE_Q5_K, 8, 4, OVRA_TYPE_Q8_K, repack_q5_K_to_q5_K_8_bl, ovra_quantize_mat_q8_K_4x4,
     ovra_gemm_q5_K_8x4_q8_K, ovra_gemv_q5_K_8x4_q8_K, true},
    {"q6_K_8x8", OVRA_TYPE_Q6_K, 8, 8, OVRA_TYPE_Q8_K, repack_q6_K_to_q6_K_8_bl, ovra_quantize_mat_q8_K_4x8,
     ovra_gemm_q6_K_8x8_q8_K, ovra_gemv_q6_K_8x8_q8_K, true},
    {"q6_K_8x4", OVRA_TYPE_Q6_K, 8, 4, OVRA_TYPE_Q8_K, repack_q6_K_to_q6_K_8_bl, ovra_quantize_mat_q8_K_4x4,
     ovra_gemm_q6_K_8x4_q8_K, ovra_gemv_q6_K_8x4_q8_K, true},
    {"q2_K_8x8", OVRA_TYPE_Q2_K, 8, 8, OVRA_TYPE_Q8_K, repack_q2_K_to_q2_K_8_bl, ovra_quantize_mat_q8_K_4x8,
     ovra_gemm_q2_K_8x8_q8_K, ovra_gemv_q2_K_8x8_q8_K, false},
    {"iq4_nl_8x8", OVRA_TYPE_IQ4_NL, 8, 8, OVRA_TYPE_Q8_0, repack_iq4_nl_to_iq4_nl_8_bl, ovra_quantize_mat_q8_0_4x8,
     ovra_gemm_iq4_nl_8x8_q8_0, ovra_gemv_iq4_nl_8x8_q8_0, true},
    {"iq4_nl_4x4", OVRA_TYPE_IQ4_NL, 4, 4, OVRA_TYPE_Q8_0, repack_iq4_nl_to_iq4_nl_4_bl, ovra_quantize_mat_q8_0_4x4,
     ovra_gemm_iq4_nl_4x4_q8_0, ovra_gemv_iq4_nl_4x4_q8_0, true},
    {"mxfp4_8x8", OVRA_TYPE_MXFP4, 8, 8, OVRA_TYPE_Q8_0, repack_mxfp4_to_mxfp4_8_bl, ovra_quantize_mat_q8_0_4x8,
     ovra_gemm_mxfp4_8x8_q8_0, ovra_gemv_mxfp4_8x8_q8_0, true},
    {"mxfp4_4x4", OVRA_TYPE_MXFP4, 4, 4, OVRA_TYPE_Q8_0, repack_mxfp4_to_mxfp4_4_bl, ovra_quantize_mat_q8_0_4x4,
     ovra_gemm_mxfp4_4x4_q8_0, ovra_gemv_mxfp4_4x4_q8_0, true},
    {"q8_0_4x8", OVRA_TYPE_Q8_0, 4, 8, OVRA_TYPE_Q8_0, repack_q8_0_to_q8_0_4_bl, ovra_quantize_mat_q8_0_4x8,
     ovra_gemm_q8_0_4x8_q8_0, ovra_gemv_q8_0_4x8_q8_0, true},
    {"q8_0_4x4", OVRA_TYPE_Q8_0, 4, 4, OVRA_TYPE_Q8_0, repack_q8_0_to_q8_0_4_bl, ovra_quantize_mat_q8_0_4x4,
     ovra_gemm_q8_0_4x4_q8_0, ovra_gemv_q8_0_4x4_q8_0, true},
    {"q1_0_4x8", OVRA_TYPE_Q1_0, 4, 8, OVRA_TYPE_Q8_0, repack_q1_0_to_q1_0_4_bl, ovra_quantize_mat_q8_0_4x8,
     ovra_gemm_q1_0_4x8_q8_0, ovra_gemv_q1_0_4x8_q8_0, false},
    {"q1_0_4x4", OVRA_TYPE_Q1_0, 4, 4, OVRA_TYPE_Q8_0, repack_q1_0_to_q1_0_4_bl, ovra_quantize_mat_q8_0_4x4,
     ovra_gemm_q1_0_4x4_q8_0, ovra_gemv_q1_0_4x4_q8_0, false},
};

// Values of four activation rows held in 4-row records (interleave il), row m.
std::vector<float> act_values_x4(ovra_type act, const uint8_t* rec, int il, int m, int n) {
    // Undoes the interleave. With il = 8 and row m = 1, element 41 is in block 1 at offset 9: 1 *
    // 32 + 8 + 1 = 41 is its position in that record's quants.
    std::vector<float> v((size_t)n);
    if (act == OVRA_TYPE_Q8_0) {
        const block_q8_0x4* b = reinterpret_cast<const block_q8_0x4*>(rec);
        for (int e = 0; e < n; ++e) {
            const block_q8_0x4& r = b[e / 32];
            v[(size_t)e] = ovra_fp16_to_fp32(r.d[m]) * r.qs[((e % 32) / il) * 4 * il + m * il + (e % il)];
        }
    } else {
        const block_q8_Kx4* b = reinterpret_cast<const block_q8_Kx4*>(rec);
        for (int e = 0; e < n; ++e) {
            const block_q8_Kx4& r = b[e / 256];
            // Q8_K keeps d as a float, so no half-precision conversion is needed here, and its
            // blocks hold 256 values instead of 32.
            v[(size_t)e] = r.d[m] * r.qs[((e % 256) / il) * 4 * il + m * il + (e % il)];
        }
    }
    return v;
}

// The single-row counterpart of act_values_x4. Both return plain floats, so the two quantisations
// of one row can be compared directly.
std::vector<float> act_values_row(ovra_type act, const uint8_t* row, int n) {
    std::vector<float> v((size_t)n);
    if (act == OVRA_TYPE_Q8_0) {
        dequantize_row_q8_0(reinterpret_cast<const block_q8_0*>(row), v.data(), n);
    } else {
        const block_q8_K* b = reinterpret_cast<const block_q8_K*>(row);
        for (int e = 0; e < n; ++e) v[(size_t)e] = b[e / 256].d * b[e / 256].qs[e % 256];
    }
    return v;
}

// |got - sum w*a| within the float rounding of the kernel's accumulation.
void expect_dot(float got, const float* w, const std::vector<float>& a, int n, const std::string& what) {
    // mag adds up the absolute products, so the tolerance follows the size of the terms and not
    // that of the result. Terms of +1 and -1 sum to 0 but leave mag = 2, which allows an error of
    // about 2e-5. The 1e-7 covers a sum whose terms are all zero.
    double ref = 0, mag = 0;
    for (int k = 0; k < n; ++k) {
        ref += (double)w[k] * a[(size_t)k];
        mag += std::fabs((double)w[k] * a[(size_t)k]);
    }
    EXPECT_NEAR(got, ref, mag * 1e-5 + 1e-7) << what;
}

TEST_F(CpuRepack, EveryLayoutMultipliesAsThePlainRows) {
    arena a(1 << 24);
    std::mt19937 rng(77);
    for (const layout_case& c : k_layouts) {
        SCOPED_TRACE(c.label);
        const int blk = (int)ovra_blck_size(c.act);
        // This gives 128 values for Q8_0 activations, four blocks of 32, and 512 for Q8_K, two
        // blocks of 256. Q1_0 gets 256 values of its own.
        const int n = c.type == OVRA_TYPE_Q1_0 ? 256 : 2 * blk * (c.act == OVRA_TYPE_Q8_0 ? 2 : 1);
        // 16 columns are two groups of eight or four groups of four, and 20 rows are five
        // activation groups. The output stride of 19 leaves three cells per row that no kernel may
        // touch.
        const int nc = 16, nr = 20, bs = nc + 3;
        ovra_tensor* t = a.tensor(c.type, {n, nc});
        const std::vector<uint8_t> plain = quantised_rows(c.type, n, nc, rng);
        // The reference weights come from the plain bytes, before conversion, so a misplaced byte
        // in the converter shows up as a wrong product.
        const std::vector<float> w = dequantised(c.type, plain, (int64_t)n * nc);
        ASSERT_EQ(c.convert(t, c.interleave, plain.data(), plain.size()), 0);

        const std::vector<float> x = random_floats((size_t)(nr * n), rng);
        const size_t row_bytes = ovra_row_size(c.act, n);
        std::vector<uint8_t> grouped(row_bytes * nr), single(row_bytes * nr);
        // Four rows in one record take as many bytes as four single rows, so group g starts at 4 *
        // g * row_bytes in either buffer.
        for (int g = 0; g < nr / 4; ++g) c.quant4(x.data() + (size_t)(4 * g * n), grouped.data() + 4 * g * row_bytes, n);
        for (int r = 0; r < nr; ++r) {
            ovra_get_type_traits_cpu(c.act)->from_float(x.data() + (size_t)(r * n), single.data() + r * row_bytes, n);
        }

        std::vector<float> out_mm((size_t)(nr * bs), -7.0f), out_mv((size_t)(nr * nc), -7.0f);
        c.gemm(n, out_mm.data(), (size_t)bs, t->data, grouped.data(), nr, nc);
        for (int r = 0; r < nr; ++r) c.gemv(n, out_mv.data() + r * nc, (size_t)nc, t->data, single.data() + r * row_bytes, 1, nc);

        for (int r = 0; r < nr; ++r) {
            // The sum is taken over the activations as quantised, not over x, so their rounding is
            // no part of the error and the tolerance can stay tight. Row 6 is row 2 of the record
            // group that starts at row 4.
            const std::vector<float> a4 = act_values_x4(c.act, grouped.data() + (r / 4) * 4 * row_bytes, c.interleave, r % 4, n);
            const std::vector<float> a1 = act_values_row(c.act, single.data() + r * row_bytes, n);
            for (int j = 0; j < nc; ++j) {
                const std::string at = "row " + std::to_string(r) + " col " + std::to_string(j);
                expect_dot(out_mm[(size_t)(r * bs + j)], w.data() + (size_t)j * n, a4, n, "gemm " + at);
                expect_dot(out_mv[(size_t)(r * nc + j)], w.data() + (size_t)j * n, a1, n, "gemv " + at);
                // Bit equality is asked for only if both quantisers produced the same values. They
                // can differ, for instance in how the 4x4 form rounds ties.
                if (c.gemm_is_gemv && a4 == a1) {
                    EXPECT_EQ(out_mm[(size_t)(r * bs + j)], out_mv[(size_t)(r * nc + j)]) << at;
                }
            }
            for (int j = nc; j < bs; ++j) EXPECT_EQ(out_mm[(size_t)(r * bs + j)], -7.0f);  // beyond nc: untouched
        }

        // nr = 6 computes rows 0 to 3 only; n below one super-block (K types) writes zeros.
        std::vector<float> part((size_t)(6 * nc), -7.0f);
        c.gemm(n, part.data(), (size_t)nc, t->data, grouped.data(), 6, nc);
        // Row 3 matches the full run although the strides differ, 16 here and 19 there. Row 4
        // keeps the marker, so two leftover rows are skipped and not computed from half a group.
        EXPECT_EQ(part[(size_t)(3 * nc)], out_mm[(size_t)(3 * bs)]);
        EXPECT_EQ(part[(size_t)(4 * nc)], -7.0f);
        if (c.act == OVRA_TYPE_Q8_K) {
            std::vector<float> z((size_t)nc, -7.0f);
            // 128 values hold no complete block of 256, so the sum is empty, yet the output still
            // has to be written.
            c.gemv(128, z.data(), (size_t)nc, t->data, single.data(), 1, nc);
            for (float v : z) EXPECT_EQ(v, 0.0f);
        }
    }
}

TEST_F(CpuRepack, Q4_KGemmAndGemvAgreeExactlyWithUnitScales) {
    // One super-block with every d, dmin and activation scale 1: all float steps exact.
    arena a(1 << 20);
    std::mt19937 rng(4);
    std::vector<uint8_t> plain = quantised_rows(OVRA_TYPE_Q4_K, 256, 8, rng);
    for (int r = 0; r < 8; ++r) {
        block_q4_K* b = reinterpret_cast<block_q4_K*>(plain.data()) + r;
        // 0x3C00 is 1.0 in half precision. The layout table asks q4_K_8x8 for closeness alone;
        // with unit scales the two kernels have to agree to the bit.
        b->dm[0] = b->dm[1] = 0x3C00;
    }
    ovra_tensor* t = a.tensor(OVRA_TYPE_Q4_K, {256, 8});
    ASSERT_EQ(repack_q4_K_to_q4_K_8_bl(t, 8, plain.data(), plain.size()), 0);
    block_q8_Kx4 rec;
    std::vector<block_q8_K> rows(4);
    memset(&rec, 0, sizeof(rec));
    for (int m = 0; m < 4; ++m) {
        rows[(size_t)m].d = rec.d[m] = 1.0f;
        // The draw gives -127 to 127, never -128. One value is stored twice, in the single row and
        // at its 4x8 position, so both kernels see identical activations.
        for (int e = 0; e < 256; ++e) rows[(size_t)m].qs[e] = rec.qs[(e / 8) * 32 + m * 8 + e % 8] = (int8_t)(rng() % 255 - 127);
        for (int g = 0; g < 16; ++g) {
            int s = 0;
            for (int e = 16 * g; e < 16 * g + 16; ++e) s += rows[(size_t)m].qs[e];
            // The activations skip the quantiser, so their sums over 16 elements have to be filled
            // in by hand, consistent with the quants. The largest possible magnitude, 16 * 127 =
            // 2032, fits 16 bits.
            rows[(size_t)m].qsums[g] = rec.bsums[(g / 4) * 16 + m * 4 + g % 4] = (int16_t)s;
        }
    }
    float mm[32], mv[8];
    ovra_gemm_q4_K_8x8_q8_K(256, mm, 8, t->data, &rec, 4, 8);
    for (int m = 0; m < 4; ++m) {
        ovra_gemv_q4_K_8x8_q8_K(256, mv, 8, t->data, &rows[(size_t)m], 1, 8);
        for (int j = 0; j < 8; ++j) EXPECT_EQ(mm[m * 8 + j], mv[j]) << m << "," << j;
    }
}

// Q4_0's kernels take unsigned nibbles less an offset where the shared 8-row
// kernels look the signed values up in a table: the integer sums, and so the
// bytes, are the table kernels' (block counts odd, even and the largest the
// offset sums keep on the stack), with the AVX2 inner loops and the VNNI
// ones alike. The tail's group rows are the 4-row product's and its single
// rows the one-row product's.
TEST_F(CpuRepack, Q4_0KernelsGiveTheTableKernelsBytes) {
    arena a(1 << 24);
    std::mt19937 rng(31);
    alignas(32) int8_t table[32];
    // The signed value of each four-bit code: 0 to 7 stay, and 8 to 15 become -8 to -1, so code 13
    // gives -3. The 16 entries are written twice because an AVX2 byte shuffle looks up each
    // 16-byte half separately.
    for (int i = 0; i < 32; ++i) table[i] = (int8_t)((i % 16) < 8 ? i % 16 : i % 16 - 16);
    const int nc = 16, nr = 20;
    // Compares the Q4_0 kernels with the table kernels on one set of weights and activations. want
    // holds the rows computed in groups of four and one_want those computed singly; the mixed
    // forms below must match one or the other, row by row.
    auto check = [&](int n, const std::vector<uint8_t>& plain, const std::vector<float>& x) {
        ovra_tensor* t = a.tensor(OVRA_TYPE_Q4_0, {n, nc});
        ASSERT_EQ(repack_q4_0_to_q4_0_8_bl(t, 8, plain.data(), plain.size()), 0);
        const size_t row_bytes = ovra_row_size(OVRA_TYPE_Q8_0, n);
        std::vector<uint8_t> grouped(row_bytes * nr), single(row_bytes * nr);
        for (int g = 0; g < nr / 4; ++g) ovra_quantize_mat_q8_0_4x8(x.data() + (size_t)4 * g * n, grouped.data() + 4 * g * row_bytes, n);
        for (int r = 0; r < nr; ++r) {
            ovra_get_type_traits_cpu(OVRA_TYPE_Q8_0)->from_float(x.data() + (size_t)r * n, single.data() + r * row_bytes, n);
        }

        std::vector<float> want((size_t)nr * nc), one_want((size_t)nr * nc);
        ovra_gemm_lut4_8x8_q8_0(n, want.data(), nc, t->data, grouped.data(), nr, nc, table);
        ovra_gemv_lut4_8x8_q8_0(n, one_want.data(), nc, t->data, single.data(), nr, nc, table);
        // The AVX2 inner loops, and the VNNI ones where this CPU has them.
        std::vector<bool> forms = {false};
        if (ovra_cpu_has_vnni()) forms.push_back(true);
        for (const bool vnni : forms) {
            SCOPED_TRACE(vnni ? "vnni" : "avx2");
            std::vector<float> got((size_t)nr * nc), one_got((size_t)nr * nc);
            ovra_gemm_q4_0_8x8_q8_0_isa(vnni, n, got.data(), nc, t->data, grouped.data(), nr, nc);
            EXPECT_EQ(got, want) << "gemm";
            ovra_gemv_q4_0_8x8_q8_0_isa(vnni, n, one_got.data(), nc, t->data, single.data(), nr, nc);
            EXPECT_EQ(one_got, one_want) << "gemv";

            // 2 to 8 columns in one pass, laid out as the product's quantiser writes them: whole
            // groups of four in 4-row records, the rest single rows. Each column gets its group's
            // or its own row's bytes; the AVX2 form and rows past the stack's offset sums refuse.
            for (int ncols = 2; ncols <= 8; ++ncols) {
                // 3 columns give 0 whole-group columns, 6 give 4 and 8 give 8.
                const int n4 = ncols - ncols % 4;
                // Starts as single rows, then the first n4 are overwritten with their grouped
                // form. This fits because both forms use row_bytes per row.
                std::vector<uint8_t> mixed(single.begin(), single.begin() + ncols * row_bytes);
                memcpy(mixed.data(), grouped.data(), n4 * row_bytes);
                // One column more than asked for, filled with a marker, shows a write past the
                // end.
                std::vector<float> cols((size_t)(ncols + 1) * nc, -7.0f);
                const bool taken = ovra_gemm_cols_q4_0_8x8_q8_0_isa(vnni, n, cols.data(), nc, t->data, mixed.data(),
                                                                    row_bytes, ncols, nc);
                // The return value says whether the kernel did the work. The longest input it
                // accepts is 512 blocks of 32 values, so the 513-block run must be refused even
                // with VNNI.
                EXPECT_EQ(taken, vnni && n / 32 <= 512) << ncols << " columns";
                for (int m = 0; m <= ncols; ++m) {
                    for (int j = 0; j < nc; ++j) {
                        // After a refusal every cell must still hold the marker, so that the
                        // caller can compute the product another way without leftovers.
                        const float expect = !taken || m == ncols ? -7.0f
                                             : m < n4         ? want[(size_t)m * nc + j]
                                                              : one_want[(size_t)m * nc + j];
                        ASSERT_EQ(cols[(size_t)m * nc + j], expect) << ncols << " columns, column " << m << " row " << j;
                    }
                }
            }

            for (int nt = 1; nt <= 3; ++nt) {
                std::vector<float> tail((size_t)(4 + nt) * nc, -7.0f);
                // The single rows start at row 4, straight after the four in the grouped record,
                // so the output rows 0 to 3 + nt follow the order of the activations.
                ovra_gemm_tail_q4_0_8x8_q8_0_isa(vnni, n, tail.data(), nc, t->data, grouped.data(),
                                                 single.data() + 4 * row_bytes, row_bytes, nt, nc);
                for (int m = 0; m < 4 + nt; ++m) {
                    for (int j = 0; j < nc; ++j) {
                        const float expect = m < 4 ? want[(size_t)m * nc + j] : one_want[(size_t)m * nc + j];
                        EXPECT_EQ(tail[(size_t)m * nc + j], expect) << nt << " single rows, row " << m << " col " << j;
                    }
                }
            }
        }
        // The plain names take one of them.
        std::vector<float> got((size_t)nr * nc);
        ovra_gemm_q4_0_8x8_q8_0(n, got.data(), nc, t->data, grouped.data(), nr, nc);
        EXPECT_EQ(got, want) << "gemm, this CPU's form";
        ovra_gemv_q4_0_8x8_q8_0(n, got.data(), nc, t->data, single.data(), nr, nc);
        EXPECT_EQ(got, one_want) << "gemv, this CPU's form";
    };
    // 2, 41, 512 and 513 blocks: even, odd, the last length within the limit and the first beyond
    // it.
    for (int n : {64, 32 * 41, 32 * 512, 32 * 513}) {
        SCOPED_TRACE(n);
        const std::vector<uint8_t> plain = quantised_rows(OVRA_TYPE_Q4_0, n, nc, rng);
        check(n, plain, random_floats((size_t)nr * n, rng));
    }
    // The largest sums the 16-bit steps hold: every code 15 (weight 7) against activations that quantise to
    // +-127, the signs alike along each row, so that no partial sum cancels.
    SCOPED_TRACE("extreme codes");
    // Three blocks are enough, as the danger lies in the size of each product: 7 * 127 = 889 with
    // the same sign all along a row.
    const int n = 32 * 3;
    std::vector<uint8_t> plain((size_t)nc * (n / 32) * sizeof(block_q4_0));
    for (size_t b = 0; b < plain.size() / sizeof(block_q4_0); ++b) {
        block_q4_0 blk;
        blk.d = ovra_fp32_to_fp16(0.5f);
        // Both nibbles are 15, which is 7 after the offset of 8.
        memset(blk.qs, 0xFF, sizeof(blk.qs));
        memcpy(plain.data() + b * sizeof(block_q4_0), &blk, sizeof(blk));
    }
    std::vector<float> x((size_t)nr * n);
    for (int r = 0; r < nr; ++r) {
        // Even rows are all 1 and odd rows all -1, so each group of four holds both signs while no
        // row mixes them.
        for (int i = 0; i < n; ++i) x[(size_t)r * n + i] = r % 2 == 0 ? 1.0f : -1.0f;
    }
    check(n, plain, x);
}

// ---- graph products ----

// The same product with the weights in the repack buffer and in plain memory.
struct product_pair {
    // The arena holds the plain weights, the activations, the ids, the results and the graphs; the
    // repacked weight has a context and buffer of its own. w_values keeps the dequantised weights
    // for the double-precision reference.
    arena a{64u << 20};
    // A pointer, because the weight can be neither copied nor built before setup_weights knows its
    // type and shape.
    std::unique_ptr<repacked_weight> rw;
    ovra_tensor* plain_w = nullptr;
    ovra_tensor* x = nullptr;
    ovra_tensor* ids = nullptr;
    ovra_tensor* out_repacked = nullptr;
    ovra_tensor* out_plain = nullptr;
    std::vector<float> w_values;
};

// Gives both weights the same quantised bytes, so a later difference between the products comes
// from the computation and not from the data.
void setup_weights(product_pair& p, ovra_type type, std::vector<int64_t> ne, std::mt19937& rng) {
    while (ne.size() < 4) ne.push_back(1);
    p.rw.reset(new repacked_weight(type, ne));
    p.plain_w = p.a.tensor(type, ne);
    // The rows of all experts are quantised as one run, so row r of expert e is row e * ne[1] + r
    // in w_values.
    const int64_t rows = ne[1] * ne[2];
    const std::vector<uint8_t> plain = quantised_rows(type, ne[0], rows, rng);
    ASSERT_EQ(plain.size(), ovra_nbytes(p.plain_w));
    memcpy(p.plain_w->data, plain.data(), plain.size());
    // The upload covers the whole tensor from offset 0, which the repack buffer insists on; the
    // bytes are rearranged during this call.
    ovra_backend_tensor_set(p.rw->t, plain.data(), 0, plain.size());
    p.w_values = dequantised(type, plain, ne[0] * rows);
}

// Plain and repacked results agree within float rounding of sums of the same integer totals.
void expect_products_agree(const ovra_tensor* got, const ovra_tensor* want, const std::string& what) {
    for_each_index(want, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        const float g = get_f32(got, i0, i1, i2, i3), w = get_f32(want, i0, i1, i2, i3);
        ASSERT_NEAR(g, w, 1e-4 * (1.0 + std::fabs(w))) << what << " at " << i0 << "," << i1 << "," << i2;
    });
}

TEST_F(CpuRepack, RepackedProductsMatchThePlainProductForAnyThreadCount) {
    std::mt19937 rng(123);
    for (ovra_type type : {OVRA_TYPE_Q4_0, OVRA_TYPE_Q4_K, OVRA_TYPE_IQ4_NL, OVRA_TYPE_MXFP4}) {
        // One row, one group of four plus three, and five whole groups, so both the single-row and
        // the grouped paths are used.
        for (int64_t ne11 : {1, 7, 20}) {
            const std::string what = std::string(ovra_type_name(type)) + " ne11=" + std::to_string(ne11);
            SCOPED_TRACE(what);
            product_pair p;
            // 72 rows are nine groups of eight, a number that 8 threads cannot share evenly, and
            // 512 values are two K super-blocks.
            setup_weights(p, type, {512, 72}, rng);
            p.x = p.a.tensor(OVRA_TYPE_F32, {512, ne11});
            fill_uniform(p.x, rng);
            p.out_repacked = p.a.node(OVRA_OP_MUL_MAT, OVRA_TYPE_F32, {72, ne11}, {p.rw->t, p.x});
            p.out_plain = p.a.node(OVRA_OP_MUL_MAT, OVRA_TYPE_F32, {72, ne11}, {p.plain_w, p.x});
            ASSERT_EQ(run_graph_threads(p.a.graph(p.out_plain), 4), OVRA_EXIT_SUCCESS);

            // Plain Q4_0 rows of a prompt product run on the float tiles with unquantised activations:
            // the two differ there by the activation rounding, bounded below against the double product.
            const bool same_totals = !(type == OVRA_TYPE_Q4_0 && ne11 > 8);
            std::vector<uint8_t> first;
            for (int n_threads : {1, 3, 8}) {
                ASSERT_EQ(run_graph_threads(p.a.graph(p.out_repacked), n_threads), OVRA_EXIT_SUCCESS);
                if (same_totals) expect_products_agree(p.out_repacked, p.out_plain, what);
                // The run on one thread sets the reference bytes. The later runs have to repeat
                // them exactly, so how the rows are shared out must not change any rounding.
                if (first.empty()) {
                    first = bytes_of(p.out_repacked);
                } else {
                    EXPECT_EQ(bytes_of(p.out_repacked), first) << n_threads << " threads";
                }
            }
            // Against the dequantised weights and the float activations: within the activation rounding.
            for_each_index(p.out_repacked, [&](int64_t i0, int64_t i1, int64_t, int64_t) {
                double ref = 0, mag = 0;
                for (int64_t k = 0; k < 512; ++k) {
                    // Weight row i0 starts at i0 * 512, and i1 picks the activation row.
                    const double v = (double)p.w_values[(size_t)(i0 * 512 + k)] * get_f32(p.x, k, i1);
                    ref += v;
                    mag += std::fabs(v);
                }
                // 2% of the summed magnitudes leaves room for the 8-bit activation rounding, far
                // more than expect_dot allows, where that rounding is already part of the
                // reference.
                ASSERT_NEAR(get_f32(p.out_repacked, i0, i1), ref, mag * 0.02 + 1e-4);
            });
        }
    }
}

// A product of 2 to 8 columns (a verifying batch) reads the weights once for
// all of them, and every column keeps the bytes it has in a four-column product
// (whole groups of four) or a one-column product (the rest), at any thread count.
TEST_F(CpuRepack, FewColumnProductsGiveEachColumnItsGroupOrOwnBytes) {
    std::mt19937 rng(77);
    for (int64_t ne11 = 2; ne11 <= 8; ++ne11) {
        SCOPED_TRACE("ne11=" + std::to_string(ne11));
        product_pair p;
        setup_weights(p, OVRA_TYPE_Q4_0, {512, 72}, rng);
        p.x = p.a.tensor(OVRA_TYPE_F32, {512, ne11});
        fill_uniform(p.x, rng);
        p.out_repacked = p.a.node(OVRA_OP_MUL_MAT, OVRA_TYPE_F32, {72, ne11}, {p.rw->t, p.x});
        // Six columns give n4 = 4: one product of four and two of a single column provide the
        // expected bytes.
        const int64_t n4 = ne11 - ne11 % 4;
        std::vector<std::vector<uint8_t>> want;
        for (int64_t g = 0; g < n4; g += 4) {
            // The view shares the data of p.x and starts g rows in, so the reference products read
            // exactly the activations of the combined one.
            ovra_tensor* x4 = ovra_view_2d(p.a.ctx, p.x, 512, 4, p.x->nb[1], g * p.x->nb[1]);
            ovra_tensor* out4 = p.a.node(OVRA_OP_MUL_MAT, OVRA_TYPE_F32, {72, 4}, {p.rw->t, x4});
            ASSERT_EQ(run_graph_threads(p.a.graph(out4), 2), OVRA_EXIT_SUCCESS);
            for (int64_t j = 0; j < 4; ++j) {
                const uint8_t* col = static_cast<const uint8_t*>(out4->data) + j * out4->nb[1];
                // The bytes are copied in column order, groups first and single columns after, so
                // want[j] belongs to column j.
                want.emplace_back(col, col + 72 * sizeof(float));
            }
        }
        for (int64_t j = n4; j < ne11; ++j) {
            ovra_tensor* xj = ovra_view_2d(p.a.ctx, p.x, 512, 1, p.x->nb[1], j * p.x->nb[1]);
            ovra_tensor* outj = p.a.node(OVRA_OP_MUL_MAT, OVRA_TYPE_F32, {72, 1}, {p.rw->t, xj});
            ASSERT_EQ(run_graph_threads(p.a.graph(outj), 1), OVRA_EXIT_SUCCESS);
            const uint8_t* col = static_cast<const uint8_t*>(outj->data);
            want.emplace_back(col, col + 72 * sizeof(float));
        }
        // The reference products ran on two threads or one; the combined product has to match them
        // at each of these counts.
        for (int n_threads : {1, 3, 8}) {
            ASSERT_EQ(run_graph_threads(p.a.graph(p.out_repacked), n_threads), OVRA_EXIT_SUCCESS);
            for (int64_t j = 0; j < ne11; ++j) {
                const uint8_t* col = static_cast<const uint8_t*>(p.out_repacked->data) + j * p.out_repacked->nb[1];
                EXPECT_EQ(std::vector<uint8_t>(col, col + 72 * sizeof(float)), want[(size_t)j])
                    << "column " << j << ", " << n_threads << " threads";
            }
        }
    }
}

TEST_F(CpuRepack, ActivationRowsAtAWiderStride) {
    // src1 a view of every other row: the four rows of a group are not consecutive.
    std::mt19937 rng(55);
    for (ovra_type type : {OVRA_TYPE_Q4_0, OVRA_TYPE_Q4_K}) {
        product_pair p;
        setup_weights(p, type, {512, 16}, rng);
        ovra_tensor* wide = p.a.tensor(OVRA_TYPE_F32, {1024, 8});
        fill_uniform(wide, rng);
        // Rows of 512 floats, 2048 bytes, lie 4096 bytes apart. A quantiser that took four rows as
        // one block would read the unused half of row 0 as row 1.
        p.x = ovra_view_2d(p.a.ctx, wide, 512, 8, wide->nb[1], 0);
        ovra_tensor* packed = p.a.tensor(OVRA_TYPE_F32, {512, 8});
        for (int64_t r = 0; r < 8; ++r) memcpy(elem_ptr(packed, 0, r), elem_ptr(wide, 0, r), 512 * sizeof(float));
        p.out_repacked = p.a.node(OVRA_OP_MUL_MAT, OVRA_TYPE_F32, {16, 8}, {p.rw->t, p.x});
        // Despite its name this result also uses the repacked weight; it differs from the other in
        // taking the packed copy of the activations. With equal values and one code path, the
        // bytes can be compared exactly.
        p.out_plain = p.a.node(OVRA_OP_MUL_MAT, OVRA_TYPE_F32, {16, 8}, {p.rw->t, packed});
        ASSERT_EQ(run_graph_threads(p.a.graph(p.out_plain), 2), OVRA_EXIT_SUCCESS);
        ASSERT_EQ(run_graph_threads(p.a.graph(p.out_repacked), 2), OVRA_EXIT_SUCCESS);
        EXPECT_EQ(bytes_of(p.out_repacked), bytes_of(p.out_plain)) << ovra_type_name(type);
    }
}

TEST_F(CpuRepack, ExpertProductsMapTokensSlotsAndRepeatedExperts) {
    std::mt19937 rng(321);
    const int n_as = 4, n_ids = 4, n_tokens = 3;
    // Token 0 names expert 0 three times, token 2 names expert 2 twice; -1 leaves a zero row.
    const int32_t ids_v[n_tokens][n_ids] = {{0, 0, 0, 1}, {1, -1, 3, 0}, {2, 2, -1, 1}};
    // With ne11 = 1 the slots of a token share one activation row, and with ne11 = 4 each slot has
    // its own. A product that ignored the difference would pick the wrong row in one of the runs.
    for (int64_t ne11 : {(int64_t)1, (int64_t)n_ids}) {
        for (int n_threads : {1, 3}) {
            SCOPED_TRACE("ne11=" + std::to_string(ne11) + " threads=" + std::to_string(n_threads));
            product_pair p;
            setup_weights(p, OVRA_TYPE_Q4_0, {256, 64, n_as}, rng);
            p.x = p.a.tensor(OVRA_TYPE_F32, {256, ne11, n_tokens});
            fill_uniform(p.x, rng);
            p.ids = p.a.tensor(OVRA_TYPE_I32, {n_ids, n_tokens});
            memcpy(p.ids->data, ids_v, sizeof(ids_v));
            p.out_repacked = p.a.node(OVRA_OP_MUL_MAT_ID, OVRA_TYPE_F32, {64, n_ids, n_tokens}, {p.rw->t, p.x, p.ids});
            p.out_plain = p.a.node(OVRA_OP_MUL_MAT_ID, OVRA_TYPE_F32, {64, n_ids, n_tokens}, {p.plain_w, p.x, p.ids});
            // NaN in advance, because a slot with id -1 must be written with zeros and not merely
            // skipped.
            fill_value(p.out_repacked, NAN);
            ASSERT_EQ(run_graph_threads(p.a.graph(p.out_plain), n_threads), OVRA_EXIT_SUCCESS);
            ASSERT_EQ(run_graph_threads(p.a.graph(p.out_repacked), n_threads), OVRA_EXIT_SUCCESS);
            expect_products_agree(p.out_repacked, p.out_plain, "experts");
            for (int64_t i0 = 0; i0 < 64; ++i0) {
                // Slot 1 of token 1 and slot 2 of token 2 are the two ids of -1 in the table
                // above.
                EXPECT_EQ(get_f32(p.out_repacked, i0, 1, 1), 0.0f);
                EXPECT_EQ(get_f32(p.out_repacked, i0, 2, 2), 0.0f);
            }
        }
    }
}

TEST_F(CpuRepack, ExpertIdOutOfRangeStopsTheProcess) {
    std::mt19937 rng(1);
    product_pair p;
    setup_weights(p, OVRA_TYPE_Q4_0, {64, 8, 2}, rng);
    p.x = p.a.tensor(OVRA_TYPE_F32, {64, 1, 1});
    fill_uniform(p.x, rng);
    p.ids = p.a.tensor(OVRA_TYPE_I32, {1, 1});
    *static_cast<int32_t*>(p.ids->data) = 2;
    p.out_repacked = p.a.node(OVRA_OP_MUL_MAT_ID, OVRA_TYPE_F32, {8, 1, 1}, {p.rw->t, p.x, p.ids});
    // The graph is built beforehand, so that the child process of the death check does nothing but
    // the run.
    ovra_cgraph* g = p.a.graph(p.out_repacked);
    EXPECT_DEATH(run_graph_threads(g, 1), "OVRA_ASSERT\\(i02 == -1 \\|\\| \\(i02 >= 0 && i02 < n_as\\)\\) failed");
}

// ---- uploads and read-back ----

TEST_F(CpuRepack, OnlyWholeUploadsAreAccepted) {
    std::mt19937 rng(8);
    repacked_weight w(OVRA_TYPE_Q4_0, {64, 8});
    const std::vector<uint8_t> plain = quantised_rows(OVRA_TYPE_Q4_0, 64, 8, rng);
    // A record mixes the bytes of eight rows, so part of a tensor cannot be rearranged by itself;
    // the upload must be complete or stop.
    EXPECT_DEATH(ovra_backend_tensor_set(w.t, plain.data(), 0, plain.size() / 2),
                 "OVRA_ASSERT\\(size == ovra_nbytes\\(tensor\\)\\) failed");
    // One Q4_0 block is 18 bytes and the weight 288, so 270 remain. The size is wrong here too,
    // but the message names the offset, which is therefore checked first.
    EXPECT_DEATH(ovra_backend_tensor_set(w.t, plain.data(), 18, plain.size() - 18), "OVRA_ASSERT\\(offset == 0\\) failed");
    // A whole upload repacks; a second one repacks again from the new bytes.
    ovra_backend_tensor_set(w.t, plain.data(), 0, plain.size());
    // Taken directly from the tensor's memory, which the process can address, because the buffer
    // interface has no way to read it.
    std::vector<uint8_t> first(static_cast<const uint8_t*>(w.t->data), static_cast<const uint8_t*>(w.t->data) + plain.size());
    EXPECT_NE(first, plain);
    const std::vector<uint8_t> other = quantised_rows(OVRA_TYPE_Q4_0, 64, 8, rng);
    // The second upload goes through the same conversion, so its source must be plain rows again,
    // never the repacked bytes.
    ovra_backend_tensor_set(w.t, other.data(), 0, other.size());
    EXPECT_NE(memcmp(w.t->data, first.data(), first.size()), 0);
}

TEST_F(CpuRepack, AWeightWithoutALayoutKeepsItsPlainBytes) {
    // 12 rows take no 8-row layout: the upload stores the rows as they are, and the
    // CPU device leaves the product to the plain path.
    std::mt19937 rng(6);
    repacked_weight w(OVRA_TYPE_Q4_0, {64, 12});
    // The null extra, set during allocation, is what the upload and the device go by for this
    // weight.
    EXPECT_EQ(w.t->extra, nullptr);
    const std::vector<uint8_t> plain = quantised_rows(OVRA_TYPE_Q4_0, 64, 12, rng);
    ovra_backend_tensor_set(w.t, plain.data(), 0, plain.size());
    EXPECT_EQ(memcmp(w.t->data, plain.data(), plain.size()), 0);
}

TEST_F(CpuRepack, RepackedDataIsNotReadBack) {
    std::mt19937 rng(3);
    repacked_weight w(OVRA_TYPE_Q4_0, {64, 8});
    const std::vector<uint8_t> plain = quantised_rows(OVRA_TYPE_Q4_0, 64, 8, rng);
    ovra_backend_tensor_set(w.t, plain.data(), 0, plain.size());
    std::vector<uint8_t> back(plain.size());
    // The plain rows no longer exist after the upload, so the request ends the process instead of
    // returning rearranged bytes that a caller would take for rows.
    EXPECT_DEATH(ovra_backend_tensor_get(w.t, back.data(), 0, back.size()), "cannot be read back");
}

}  // namespace
