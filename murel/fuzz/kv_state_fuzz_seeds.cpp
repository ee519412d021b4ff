// Writes valid saved states of kv_state_fuzz's caches (whole and per
// sequence, each layout) as its seed corpus.
#include "kv_state_fuzz_common.h"
#include "ovra-platform.h"

#include <stdio.h>

#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        ovra_plat_log_printf("usage: %s <seed folder>\n", argv[0]);
        return 1;
    }
    // A word such as "--help" is an option the tool lacks, not the folder to write into.
    if (argv[1][0] == '-') {
        ovra_plat_log_printf("%s: refusing to write into %s: an output name may not begin with '-'\n", argv[0], argv[1]);
        return 1;
    }
    kvfuzz::stand_in model;
    int n = 0;
    for (int variant = 0; variant < 3; variant++) {
        auto kv = kvfuzz::make_cache(model, variant);
        for (murel_seq_id q : {0, 1}) {
            murel_batch_allocr balloc(1, false);
            murel_ubatch ub = balloc.ubatch_reserve(4, 1);
            ub.token = nullptr;
            ub.data->seq_id_data.assign(4, q);
            for (uint32_t i = 0; i < 4; i++) {
                ub.pos[i] = murel_pos(i + 2 * uint32_t(q));
                ub.n_seq_id[i] = 1;
                ub.seq_id[i] = &ub.data->seq_id_data[i];
            }
            ub.seq_id_unq[0] = q;
            kv->apply_ubatch(kv->find_slot(ub, false), ub);
        }
        for (murel_seq_id seq : {-1, 0, 1}) {
            kvfuzz::writer w;
            kv->state_write(w, seq);
            w.bytes.insert(w.bytes.begin(), uint8_t(variant + 3 * (seq + 1)));
            const std::string path = std::string(argv[1]) + "/seed" + std::to_string(n++);
            FILE* f = fopen(path.c_str(), "wb");
            if (!f) return 1;
            fwrite(w.bytes.data(), 1, w.bytes.size(), f);
            fclose(f);
        }
    }
    return 0;
}
