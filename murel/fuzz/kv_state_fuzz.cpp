// Fuzz target: arbitrary bytes as a saved KV cache state, restored whole or
// as one sequence into caches of three layouts that already hold sequences.
// A refusal must be an exception; afterwards the cell bookkeeping must be
// consistent. Anything else (a crash, a sanitizer report) is a finding.
#include "kv_state_fuzz_common.h"

#include <cstdlib>

namespace {

void log_nothing(ovra_log_level, const char*, void*) {}

void fill(murel_kv_cache& kv, murel_seq_id q, murel_pos p0, uint32_t n) {
    murel_batch_allocr balloc(1, false);
    murel_ubatch ub = balloc.ubatch_reserve(n, 1);
    ub.token = nullptr;
    ub.data->seq_id_data.assign(n, q);
    for (uint32_t i = 0; i < n; i++) {
        ub.pos[i] = p0 + murel_pos(i);
        ub.n_seq_id[i] = 1;
        ub.seq_id[i] = &ub.data->seq_id_data[i];
    }
    ub.seq_id_unq[0] = q;
    slot_info si = kv.find_slot(ub, false);
    if (!si.empty()) kv.apply_ubatch(si, ub);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        murel_log_set(log_nothing, nullptr);
        ovra_log_set(log_nothing, nullptr);
        return true;
    }();
    (void)quiet;
    if (size < 1) return 0;
    static kvfuzz::stand_in model;
    const int variant = data[0] % 3;
    const murel_seq_id seq = murel_seq_id(data[0] / 3 % 3) - 1;
    auto kv = kvfuzz::make_cache(model, variant);
    fill(*kv, 1, 0, 3);
    kvfuzz::reader r(data + 1, size - 1);
    try {
        kv->state_read(r, seq);
    } catch (const std::exception&) {
    }
    for (uint32_t s = 0; s < kv->get_n_stream(); s++) {
        const murel_kv_cells& c = kv->get_stream_cells(s);
        uint32_t used = 0;
        for (uint32_t i = 0; i < c.size(); i++) {
            if (c.is_empty(i)) {
                if (c.seq_count(i) != 0) std::abort();
            } else {
                used++;
            }
        }
        if (used != c.get_used()) std::abort();
    }
    return 0;
}
