// Load steps and checks the architectures from A to G share.
#include "archs-ag.h"

using namespace murel_mq;

namespace murel_ag {

bool positions_fit(const murel_ubatch& ubatch, int64_t n_rows, std::string& why) {
    for (uint32_t i = 0; i < ubatch.n_tokens; i++) {
        const murel_pos p = ubatch.pos[i];
        if (p < 0 || p >= n_rows) {
            why = murel_format("position %d has no row in the learned position table of %lld rows", int(p),
                               (long long)n_rows);
            return false;
        }
    }
    return true;
}

}  // namespace murel_ag
