// The chunk schedule of the audio decoder: which frames each chunk decodes and
// which samples of it are kept.
#include <gtest/gtest.h>

#include <vector>

#include "decoder.h"

namespace {

// T, cf and ov count frames while start counts samples, so with S = 10 a start of 500 means frame
// 50.
struct Case {
    const char* what;
    int32_t T, cf, ov;
    int64_t start;
    bool first_only;
    std::vector<DecodeChunk> want;  // with S = 10
};

}  // namespace

TEST(DecodeChunks, Schedule) {
    const int32_t S = 10;
    // For T 100, cf 40 and ov 8 chunks advance by 32 frames, and a chunk hands over to the next 8
    // / 2 = 4 frames before its end: 36 * 10 = 360, then 68 * 10 = 680. A third chunk at 64 would
    // run past 100, so it starts at 60. Odd overlaps round down: 7 / 2 = 3 gives 37 * 10 = 370.
    const std::vector<Case> cases = {
        {"short input: one chunk of T frames", 25, 40, 8, 0, false, {{0, 25, 0, 250}}},
        {"exactly one chunk", 40, 40, 8, 0, false, {{0, 40, 0, 400}}},
        {"three chunks, the last aligned to the end",
         100, 40, 8, 0, false,
         {{0, 40, 0, 360}, {32, 72, 360, 680}, {60, 100, 680, 1000}}},
        {"first chunk only", 100, 40, 8, 0, true, {{0, 40, 0, 360}}},
        {"resuming at 50 frames skips the first chunk",
         100, 40, 8, 500, false,
         {{32, 72, 500, 680}, {60, 100, 680, 1000}}},
        {"resuming with first chunk only", 100, 40, 8, 500, true, {{32, 72, 500, 680}}},
        {"resuming inside a sample of the last chunk", 100, 40, 8, 999, false, {{60, 100, 999, 1000}}},
        {"odd overlap cuts 3 frames before the end",
         100, 40, 7, 0, false,
         {{0, 40, 0, 370}, {33, 73, 370, 700}, {60, 100, 700, 1000}}},
        {"start at the end: nothing", 100, 40, 8, 1000, false, {}},
        {"start past the end: nothing", 100, 40, 8, 1500, false, {}},
        {"no overlap", 9, 3, 0, 0, false, {{0, 3, 0, 30}, {3, 6, 30, 60}, {6, 9, 60, 90}}},
        {"no frames", 0, 40, 8, 0, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<DecodeChunk> got = plan_decode_chunks(c.T, c.cf, c.ov, S, c.start, c.first_only);
        // The sizes must agree before the loop indexes both lists with i.
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].frame_begin, c.want[i].frame_begin);
            EXPECT_EQ(got[i].frame_end, c.want[i].frame_end);
            EXPECT_EQ(got[i].sample_begin, c.want[i].sample_begin);
            EXPECT_EQ(got[i].sample_end, c.want[i].sample_end);
        }
    }
}

// The kept parts join without gaps or repeats and cover start .. T*S.
TEST(DecodeChunks, KeptPartsTileTheOutput) {
    const int32_t S = 3;
    for (int32_t T : {1, 7, 8, 9, 31, 64, 65}) {
        for (int32_t cf : {1, 4, 8}) {
            // The overlap stays below cf, the same condition the decoder demands of a model at
            // load.
            for (int32_t ov = 0; ov < cf; ++ov) {
                // For T = 1 there are just 3 samples, so a start of 5 lies past the end and must
                // give no chunks.
                for (int64_t start : {int64_t(0), int64_t(5), int64_t(T) * S - 1}) {
                    if (start < 0) continue;
                    SCOPED_TRACE(testing::Message() << "T " << T << " cf " << cf << " ov " << ov << " start " << start);
                    const auto chunks = plan_decode_chunks(T, cf, ov, S, start, false);
                    // The sample up to which the output is covered so far; a gap or a repeat shows
                    // as a chunk that does not begin here.
                    int64_t pos = start;
                    for (const DecodeChunk& c : chunks) {
                        EXPECT_EQ(c.sample_begin, pos);
                        EXPECT_GT(c.sample_end, c.sample_begin);
                        // The last chunk is moved back, not shortened, so one graph size serves a
                        // whole decode. With T 9, cf 8 and ov 0 the chunks are 0..8 and 1..9,
                        // keeping samples 0..24 and 24..27.
                        EXPECT_EQ(c.frame_end - c.frame_begin, std::min(cf, T));
                        // The kept samples must come from frames this chunk decoded.
                        EXPECT_GE(c.sample_begin, int64_t(c.frame_begin) * S);
                        EXPECT_LE(c.sample_end, int64_t(c.frame_end) * S);
                        pos = c.sample_end;
                    }
                    // Without chunks pos has not moved, so a start past the end is expected back
                    // unchanged.
                    EXPECT_EQ(pos, start < int64_t(T) * S ? int64_t(T) * S : start);
                }
            }
        }
    }
}
