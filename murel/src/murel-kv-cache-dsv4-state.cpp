// State records of the compressed-history memory: the raw pair's record,
// the compressed K rows (full saves only) and the compressor states. Every
// count and size read back is checked against the memory before use.
#include "murel-kv-cache-dsv4.h"

#include "murel-impl.h"

#include <stdexcept>

namespace {

// The value is written as raw host bytes, so the four characters appear in this order where the
// low byte comes first.
constexpr uint32_t state_magic = 0x34565344;  // "DSV4"

// Writes the object's bytes unconverted, so the reader must call get with the same T at the same
// place; call sites spell T out to pin the field width.
template <typename T>
void put(murel_state_writer& io, T v) {
    io.write(&v, sizeof(v));
}

template <typename T>
T get(murel_state_reader& io) {
    T v;
    io.read_to(&v, sizeof(v));
    return v;
}

[[noreturn]] void fail(const char* what) { throw std::runtime_error(what); }

// The streams a part with n streams saves for seq_id.
std::vector<uint32_t> select_streams(murel_seq_id seq_id, uint32_t n) {
    std::vector<uint32_t> res;
    // A negative id stands for the whole memory and selects every stream in ascending order, the
    // order in which check_streams and the readers put them back.
    if (seq_id < 0) {
        for (uint32_t s = 0; s < n; s++) res.push_back(s);
    } else if (n > 1) {
        // With several streams the sequence id doubles as the stream index, hence this bound.
        if (uint32_t(seq_id) >= n) fail("DSV4 state sequence id out of stream range");
        res.push_back(uint32_t(seq_id));
    } else {
        // A single stream serves all sequences, so the id selects nothing and needs no range
        // check.
        res.push_back(0);
    }
    return res;
}

// First stream that a saved record of c streams goes to.
uint32_t check_streams(uint32_t c, murel_seq_id seq_id, uint32_t n) {
    if (seq_id < 0) {
        if (c != n) fail("DSV4 full state stream count mismatch");
        return 0;
    }
    // The record stores a stream count but not the source stream, so rows saved from stream 3 can
    // be loaded into stream 1.
    if (c != 1) fail("DSV4 sequence state stream count mismatch");
    if (n > 1) {
        if (uint32_t(seq_id) >= n) fail("DSV4 state sequence id out of stream range");
        return uint32_t(seq_id);
    }
    return 0;
}

// The first `rows` rows of the listed slices of a 3-D tensor.
void write_tensor_record(murel_state_writer& io, const ovra_tensor* t, uint64_t rows,
                         const std::vector<uint32_t>& slices, size_t n_expected) {
    // n_expected is the stream count the caller has put in its header; the reader relies on it to
    // know how many slices follow, so the two must agree.
    if (slices.size() != n_expected) fail("DSV4 state tensor stream map size mismatch");
    const uint64_t row = ovra_row_size(t->type, t->ne[0]);
    put<int32_t>(io, int32_t(t->type));
    put<uint64_t>(io, uint64_t(t->ne[0]));
    put<uint64_t>(io, rows);
    put<uint64_t>(io, row);
    for (uint32_t s : slices) {
        if (int64_t(s) >= t->ne[2]) fail("DSV4 state tensor stream out of range");
        // nb[2] is the byte stride between slices, so the copy starts at row 0 of slice s. With
        // zero rows the record is just its four header fields.
        if (rows * row > 0) io.write_tensor(t, size_t(s) * t->nb[2], size_t(rows * row));
    }
}

// Compares the whole header with the live tensor before any data is copied, then fills c
// consecutive slices starting at `first`.
void read_tensor_record(murel_state_reader& io, ovra_tensor* t, uint64_t rows_expected, uint32_t first, uint32_t c) {
    const int32_t type = get<int32_t>(io);
    const uint64_t ne0 = get<uint64_t>(io);
    const uint64_t rows = get<uint64_t>(io);
    const uint64_t row = get<uint64_t>(io);
    if (type != int32_t(t->type) || ne0 != uint64_t(t->ne[0]) || rows != rows_expected ||
        row != ovra_row_size(t->type, t->ne[0])) {
        fail("DSV4 state tensor metadata mismatch");
    }
    // Keeps the copy inside one slice; more rows than ne[1] would run on into the next stream's
    // data.
    if (rows > uint64_t(t->ne[1])) fail("DSV4 state tensor row count exceeds storage");
    // The sum is taken in 64 bits so that a large c cannot wrap around and pass.
    if (int64_t(first) + int64_t(c) > t->ne[2]) fail("DSV4 state tensor stream out of range");
    if (rows * row == 0) return;
    for (uint32_t s = first; s < first + c; s++) io.read_to_tensor(t, size_t(s) * t->nb[2], size_t(rows * row));
}

// Layers of a compressed cache whose rows are their own (not copies of a source layer).
std::vector<const murel_kv_cache_layer*> own_layers(const murel_kv_cache& kv, const std::vector<int32_t>& layer_src) {
    std::vector<const murel_kv_cache_layer*> res;
    for (const murel_kv_cache_layer& l : kv.get_layers()) {
        // Layers that take their rows from another layer are left out of the record; after a load
        // they are filled again through sync_shared_layers.
        if (l.il < layer_src.size() && layer_src[l.il] == int32_t(l.il)) res.push_back(&l);
    }
    return res;
}

void write_k_record(murel_state_writer& io, const murel_kv_cache& kv, const std::vector<int32_t>& layer_src,
                    murel_seq_id seq_id, uint32_t rows) {
    const std::vector<uint32_t> streams = select_streams(seq_id, kv.get_n_stream());
    if (rows > kv.get_size()) fail("DSV4 K-cache state row count exceeds cache size");
    const auto layers = own_layers(kv, layer_src);
    // Version 2 allows fewer rows than the cache has cells, which is why the row count follows it.
    put<uint32_t>(io, 2);
    put<uint32_t>(io, rows);
    put<uint32_t>(io, uint32_t(streams.size()));
    put<uint32_t>(io, uint32_t(layers.size()));
    // Writer and reader both walk own_layers in the same order, and the id in front of each tensor
    // lets the reader notice a different layer set.
    for (const murel_kv_cache_layer* l : layers) {
        put<uint32_t>(io, l->il);
        write_tensor_record(io, l->k, rows, streams, streams.size());
    }
}

void read_k_record(murel_state_reader& io, const murel_kv_cache& kv, const std::vector<int32_t>& layer_src,
                   murel_seq_id seq_id) {
    const uint32_t cells = kv.get_size();
    const uint32_t version = get<uint32_t>(io);
    const uint32_t ref = get<uint32_t>(io);
    const uint32_t c = get<uint32_t>(io);
    const uint32_t n_layer = get<uint32_t>(io);
    if (version != 1 && version != 2) fail("DSV4 K-cache state version mismatch");
    // Version 1 records hold every cell, so the count must match exactly, while version 2 may hold
    // a leading part. With 256 cells and ref = 40, version 2 is accepted and version 1 is refused.
    if (version == 1 && ref != cells) {
        MUREL_LOG_INFO("kv size ref %d kv %d\n", int(ref), int(cells));
        fail("DSV4 K-cache state size mismatch");
    }
    if (version == 2 && ref > cells) {
        MUREL_LOG_INFO("kv rows ref %d kv %d\n", int(ref), int(cells));
        fail("DSV4 K-cache state size mismatch");
    }
    const uint32_t first = check_streams(c, seq_id, kv.get_n_stream());
    const auto layers = own_layers(kv, layer_src);
    if (n_layer != layers.size()) fail("DSV4 K-cache layer count mismatch");
    for (const murel_kv_cache_layer* l : layers) {
        if (get<uint32_t>(io) != l->il) fail("DSV4 K-cache layer id mismatch");
        // Passing ref as the expected row count makes each tensor header agree with the record
        // header.
        read_tensor_record(io, l->k, ref, first, c);
    }
}

}  // namespace

// Saves one generation per stream: the live one, or the snapshot a pending rollback points to. The
// record thus holds the state as it is after the rollback, and the reader needs no rollback depth.
void murel_dsv4_comp_state::state_write(murel_state_writer& io, murel_seq_id seq_id,
                                        const std::vector<uint32_t>& rollback) const {
    const std::vector<uint32_t> streams = select_streams(seq_id, n_stream);
    std::vector<uint32_t> slices;
    for (uint32_t s : streams) {
        // In a full save the stream index is also taken as the sequence id for looking up the
        // rollback depth.
        const int64_t q = seq_id >= 0 ? seq_id : int64_t(s);
        if (q < 0 || size_t(q) >= rollback.size() || rollback[size_t(q)] > n_rs_seq) {
            fail("DSV4 recurrent state rollback index out of range");
        }
        // Slices are ordered by generation, then stream. With 4 streams, stream 1 and a rollback
        // of 2 give slice 1 + 2 * 4 = 9.
        slices.push_back(s + rollback[size_t(q)] * n_stream);
    }
    put<uint32_t>(io, 1);
    put<uint32_t>(io, ratio);
    put<uint32_t>(io, rows);
    put<uint32_t>(io, width);
    put<uint32_t>(io, uint32_t(streams.size()));
    put<uint32_t>(io, uint32_t(layers.size()));
    for (const layer& l : layers) {
        put<uint32_t>(io, uint32_t(l.il));
        write_tensor_record(io, l.kv, rows, slices, streams.size());
        write_tensor_record(io, l.score, rows, slices, streams.size());
    }
}

// Loads into the live generation only, since check_streams yields slices below n_stream; the
// snapshot generations keep their old content.
void murel_dsv4_comp_state::state_read(murel_state_reader& io, murel_seq_id seq_id) {
    const uint32_t version = get<uint32_t>(io);
    const uint32_t ratio_read = get<uint32_t>(io);
    const uint32_t rows_read = get<uint32_t>(io);
    const uint32_t width_read = get<uint32_t>(io);
    const uint32_t c = get<uint32_t>(io);
    const uint32_t n_layer = get<uint32_t>(io);
    if (version != 1) fail("DSV4 compressor state version mismatch");
    if (ratio_read != ratio || rows_read != rows || width_read != width) {
        fail("DSV4 compressor state metadata mismatch");
    }
    if (n_layer != layers.size()) fail("DSV4 compressor state layer count mismatch");
    const uint32_t first = check_streams(c, seq_id, n_stream);
    for (const layer& l : layers) {
        if (get<uint32_t>(io) != uint32_t(l.il)) fail("DSV4 compressor state layer id mismatch");
        read_tensor_record(io, l.kv, rows, first, c);
        read_tensor_record(io, l.score, rows, first, c);
    }
}

void murel_kv_cache_dsv4::state_write(murel_state_writer& io, murel_seq_id seq_id,
                                      murel_state_seq_flags flags) const {
    // The low flag bit leaves the compressed K rows out of the record. It is stored so that a load
    // with the other setting is refused instead of misreading the stream.
    const uint32_t mode = flags & 1u;
    put<uint32_t>(io, state_magic);
    put<uint32_t>(io, 1);
    put<uint32_t>(io, mode);
    kv_raw->state_write(io, seq_id, flags);
    if (mode == 0) {
        for (int w = 0; w < 3; w++) {
            const murel_kv_cache& kv = *comp_cache(w);
            uint32_t rows = kv.get_size();
            if (seq_id >= 0) {
                const murel_pos pmax = kv_raw->seq_pos_max(seq_id);
                const uint32_t ratio = comp_state(w)->get_ratio();
                // Counts the windows completed up to pmax, one row each: at ratio 4, pmax = 1023
                // gives 1024 / 4 = 256 rows and pmax = 1022 gives 255. An empty sequence gives 0,
                // and the cache size is the upper limit.
                rows = pmax < 0 ? 0 : std::min<uint32_t>(uint32_t(pmax + 1) / ratio, kv.get_size());
            }
            write_k_record(io, kv, layer_src, seq_id, rows);
        }
    }
    // Compressor states are written in both modes, because they hold the projections of windows
    // that are not complete yet.
    for (int w = 0; w < 3; w++) comp_state(w)->state_write(io, seq_id, rs_rollback);
}

void murel_kv_cache_dsv4::state_read(murel_state_reader& io, murel_seq_id seq_id, murel_state_seq_flags flags) {
    if (get<uint32_t>(io) != state_magic) fail("DSV4 state magic mismatch");
    if (get<uint32_t>(io) != 1) fail("DSV4 state version mismatch");
    const uint32_t mode = get<uint32_t>(io);
    if (mode != 0 && mode != 1) fail("DSV4 state mode mismatch");
    // The checks up to the try block throw before anything in the memory has changed.
    if ((mode == 1) != ((flags & 1u) != 0)) fail("DSV4 state flags mismatch");
    if (seq_id >= 0 && uint32_t(seq_id) >= n_seq_max) fail("DSV4 state sequence id out of stream range");

    // A record that fails part-way leaves the sequence (or the memory) empty
    // rather than holding raw positions without the compressed rows they need.
    try {
        kv_raw->state_read(io, seq_id, flags);
        if (mode == 0) {
            // Has to come before the K reads, which may fill just the first rows of each stream.
            clear_seqs(seq_id < 0 ? -1 : seq_id, true);
            for (int w = 0; w < 3; w++) read_k_record(io, *comp_cache(w), layer_src, seq_id);
            // Only layers that own their rows were read, so the shared ones are stale until
            // sync_shared_layers copies them.
            sync_pending = true;
        }
        for (int w = 0; w < 3; w++) comp_state(w)->state_read(io, seq_id);
    } catch (...) {
        kv_raw->seq_rm(seq_id < 0 ? -1 : seq_id, -1, -1);
        clear_seqs(seq_id < 0 ? -1 : seq_id, true);
        throw;
    }
    if (seq_id < 0) {
        // The loaded live generation already includes any rollback. A depth left standing here
        // would make the next plan restore an old snapshot over it, and the record brings no
        // snapshots that rs_avail could count.
        std::fill(rs_rollback.begin(), rs_rollback.end(), 0);
        std::fill(rs_avail.begin(), rs_avail.end(), 0);
    } else {
        rs_rollback[size_t(seq_id)] = 0;
        rs_avail[size_t(seq_id)] = 0;
    }
}
