// Loaded at run time, so each thread gets its slot in a block of its own,
// allocated from the heap on the thread's first access.
extern "C" {
__thread void* leak_check_tls_slot;
__attribute__((visibility("default"))) void** leak_check_tls_slot_address() { return &leak_check_tls_slot; }
}
