// The part of the platform layer both halves share: what is built on the
// layer's own calls.
#include "ovra-platform.h"

#include <atomic>

void ovra_plat_run_once(ovra_plat_once* flag, void (*fn)(void)) {
    // 0 = not run, 1 = running, 2 = done; the losers sleep on the state.
    static_assert(sizeof(std::atomic<int32_t>) == sizeof(flag->state), "atomic int layout");
    volatile int32_t* word = reinterpret_cast<volatile int32_t*>(&flag->state);
    auto* state = reinterpret_cast<std::atomic<int32_t>*>(const_cast<int32_t*>(word));
    if (state->load(std::memory_order_acquire) == 2) return;
    int32_t expected = 0;
    if (state->compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        fn();
        state->store(2, std::memory_order_release);
        ovra_plat_wake_by_address_all(word);
        return;
    }
    int32_t seen;
    while ((seen = state->load(std::memory_order_acquire)) != 2) ovra_plat_wait_on_address(word, seen);
}
