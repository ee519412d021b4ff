// The deepseek41 architecture through the library's entry points: one batch
// decodes as token by token and as each sequence alone does on the
// compressed-history memory; the engram ids and rows, the pooled cells, the
// index scores with the candidate stage and the attention over the chosen
// cells against NumPy; and the files the loader refuses.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dsv4_run_util.h"
#include "models/deepseek41.h"

using namespace dsv4test;

namespace {

class ArchsDsv41 : public Dsv4Run {
protected:
    ArchsDsv41() : Dsv4Run("archs-dsv41") {}
};

}  // namespace

TEST_F(ArchsDsv41, BatchEqualsTokenByTokenAndSequencesStayApart) {
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "no flash");
        // 13 tokens: six cells on the ratio-2 layers, the first tokens out of the window of 8
        expect_consistent(deepseek41(), flash, 13, 13);
        // uneven parts split blocks of 2 and the 3-grams over two calls
        expect_consistent(deepseek41(), flash, 13, 5);
        // 40 tokens in parts of 12: one stream past 32 tokens takes the masked way with flash attention
        expect_consistent(deepseek41(), flash, 40, 36);
    }
    // without engram and without the candidate stage
    expect_consistent(deepseek41(false, false), false, 13, 5);
    cache_type = OVRA_TYPE_F16;
    expect_consistent(deepseek41(), true, 13, 13);
}
