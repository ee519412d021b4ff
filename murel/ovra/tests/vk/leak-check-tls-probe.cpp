// A process like a Vulkan test's at its exit: a thread still running whose
// thread-local block of a module loaded at run time (lavapipe's compiler)
// starts 16 bytes into a page. There the leak checker takes the heap's own
// header before the block for a C library header of the block's place and
// size, and its tracer faults on the range it reads from it. The thread keeps
// a heap block in its slot only, which the check must find; with --leak a
// thread that has ended also drops a block, which it must report.
//   leak-check-tls-probe MODULE [--leak]
#include <dlfcn.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// What the latest thread came to: 0 still steering, 1 placed, 2 not placed.
// Static: the waiting thread outlives main's locals.
std::mutex outcome_mutex;
std::condition_variable outcome_cv;
int outcome = 0;

void tell(int what) {
    {
        std::lock_guard<std::mutex> lock(outcome_mutex);
        outcome = what;
    }
    outcome_cv.notify_all();
}

// Steers the heap so that the thread's first access to the slot allocates its
// block at 16 bytes into a page, and stays running with a heap block held in
// the slot alone; returns (with the thread ended) where that did not come out.
void place(void** (*slot_address)()) {
    // Reserved first: growing the list would take blocks of the same size.
    std::vector<void*> probes;
    probes.reserve(4098);
    probes.push_back(malloc(8));
    probes.push_back(malloc(8));
    const intptr_t stride = (intptr_t)probes[1] - (intptr_t)probes[0];
    for (int i = 0; i < 4096 && (((uintptr_t)probes.back() + stride) & 0xfff) != 16; ++i) probes.push_back(malloc(8));
    void** slot = slot_address();
    for (void* p : probes) free(p);
    if (((uintptr_t)slot & 0xfff) != 16) {
        tell(2);
        return;
    }
    *slot = malloc(64);
    tell(1);
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || (argc == 3 && strcmp(argv[2], "--leak") != 0) || argc > 3) {
        printf("usage: leak-check-tls-probe MODULE [--leak]\n");
        return 2;
    }
    void* module = dlopen(argv[1], RTLD_NOW);
    if (module == nullptr) {
        printf("leak-check-tls-probe: %s\n", dlerror());
        return 2;
    }
    auto slot_address = (void** (*)())dlsym(module, "leak_check_tls_slot_address");
    if (slot_address == nullptr) {
        printf("leak-check-tls-probe: %s has no leak_check_tls_slot_address\n", argv[1]);
        return 2;
    }
    bool placed = false;
    for (int attempt = 0; attempt < 100 && !placed; ++attempt) {
        outcome = 0;
        std::thread t(place, slot_address);
        std::unique_lock<std::mutex> lock(outcome_mutex);
        outcome_cv.wait(lock, [] { return outcome != 0; });
        placed = outcome == 1;
        lock.unlock();
        if (placed) {
            t.detach();
        } else {
            t.join();
        }
    }
    if (!placed) {
        printf("leak-check-tls-probe: no thread's block came 16 bytes into a page in 100 threads\n");
        return 3;
    }
    if (argc == 3) {
        std::thread([] {
            volatile char* lost = (volatile char*)malloc(48);
            lost[0] = 1;
        }).join();
    }
    printf("leak-check-tls-probe: a running thread's block starts 16 bytes into a page\n");
    // Before the check at the exit, which ends the process itself when it fails.
    fflush(stdout);
    return 0;
}
