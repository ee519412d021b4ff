// Batch validation and layout, micro-batch splitting, extended batches.
#include "murel-batch.h"

#include "murel-impl.h"
#include "murel-memory.h"
#include "murel-vocab.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Token text for the debug listing.
std::string murel_batch_token_text(const murel_vocab* vocab, murel_token id) {
    // A null vocabulary is allowed, and the listing then shows token ids with an empty text.
    if (vocab == nullptr) return "";
    char buf[64];
    const int32_t n = vocab->token_to_piece(id, buf, static_cast<int32_t>(sizeof(buf)), 0, true);
    // The string is built from the returned length, so buf needs no terminator. A result of zero
    // or less gives an empty text.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// ---- micro-batches ----

uint32_t murel_ubatch::n_seq_groups() const {
    // Returns how many groups of equal length, one sequence each, the tokens form when cut into
    // consecutive runs, or 1 when they don't divide that way. The cheap answers come first, and
    // the token scan runs only when the stored counts don't settle it.
    const uint32_t u = n_seqs_unq;
    if (u == 1) return 1;
    if (equal_seqs() && u == n_seqs) return n_seqs;
    // With no tokens there is nothing to scan, and this return also keeps the divisions below away
    // from an empty micro-batch.
    if (n_tokens == 0) return u;
    if (u == 0 || n_tokens % u != 0) return 1;
    // With 6 tokens and 2 distinct sequences g is 3, so tokens 0 to 2 must share one sequence and
    // tokens 3 to 5 another. With 5 tokens the line above has already answered 1.
    const uint32_t g = n_tokens / u;
    for (uint32_t i = 0; i < n_tokens; i++) {
        // Index of the first token in the run of i: for g = 3 and i = 5 it is 3. Since u counts
        // the distinct ids, u runs of one id each must all carry different ids, so comparing
        // within a run is enough.
        const uint32_t first = i - (i % g);
        if (n_seq_id[i] != 1 || seq_id[i][0] != seq_id[first][0]) return 1;
    }
    return u;
}

// ---- the allocator ----

murel_batch_allocr::murel_batch_allocr(uint32_t n_pos_per_embd, bool allow_mixed)
    : n_pos_per_embd(n_pos_per_embd), allow_mixed(allow_mixed) {
    // An unset variable or a text that atoi cannot read gives level 0, which keeps the listings
    // off.
    const char* env = getenv("MUREL_BATCH_DEBUG");
    debug = env ? atoi(env) : 0;
    // The tables indexed by sequence id get their full size here, and clear() empties their
    // contents without shrinking them. That is why the code can index them with any id below
    // MUREL_MAX_SEQ.
    seq_pos.resize(MUREL_MAX_SEQ);
    seq_cpl.assign(MUREL_MAX_SEQ, std::vector<bool>(MUREL_MAX_SEQ, false));
    seq_idx.assign(MUREL_MAX_SEQ, -1);
}

// Drops the loaded batch but keeps the settings from the constructor and the vocabulary pointer.
// The split state (used, n_used, out_ids) is not touched here; split_reset() handles that and has
// to follow once batch has its new token count.
void murel_batch_allocr::clear() {
    n_outputs = 0;
    batch = {};
    token.clear();
    embd.clear();
    type.clear();
    embd_state.clear();
    embd_row.clear();
    embd_state_row.clear();
    seq_id_data.clear();
    pos.clear();
    n_seq_id.clear();
    seq_id.clear();
    seq_id_unq.clear();
    output.clear();
    entry_type.clear();
    decision_group.clear();
    for (auto& s : seq_pos) s.clear();
    for (auto& row : seq_cpl) std::fill(row.begin(), row.end(), false);
    seq_set.clear();
    seq_set_map.clear();
    std::fill(seq_idx.begin(), seq_idx.end(), -1);
    has_cpl = false;
}

// Smallest position the sequence has in the loaded batch, read from the front of its ordered
// positions, or -1 when the batch has no token for it. The id is not checked, so it must be below
// MUREL_MAX_SEQ.
murel_pos murel_batch_allocr::seq_pos_min(murel_seq_id s) const {
    return seq_pos[s].empty() ? -1 : *seq_pos[s].begin();
}

// Counterpart of seq_pos_min, reading the last element of the same ordered positions.
murel_pos murel_batch_allocr::seq_pos_max(murel_seq_id s) const {
    return seq_pos[s].empty() ? -1 : *seq_pos[s].rbegin();
}

// Turns the entry list into flat arrays, one per attribute, then checks them against each other
// and against the memory. It returns true only after split_reset(), so the split methods may be
// used after a true result. On false the members are partly filled, and the next init starts again
// from clear(). The vocabulary is kept as a pointer and must outlive later listings.
bool murel_batch_allocr::init(const murel_batch_ext& b, const murel_vocab* vocab_in, bool output_all) {
    clear();
    vocab = vocab_in;
    const murel_batch_ext_header& h = b.header;
    // The width fixed by the first embedding added to the batch wins. The header's width serves
    // batches in which no embedding has been set.
    n_embd = static_cast<uint32_t>(b.n_embd != 0 ? b.n_embd : h.n_embd_inp);
    n_embd_state = static_cast<uint32_t>(h.n_embd_state);
    const murel_memory_i* memory = h.memory;
    const int32_t n_vocab = h.n_vocab;

    const int32_t n_tok = static_cast<int32_t>(b.entries.size());
    OVRA_ASSERT(n_tok > 0);
    // Checked before any id is used, because the per-sequence tables have exactly MUREL_MAX_SEQ
    // slots and a larger limit would let ids index past them.
    if (h.n_seq_max > MUREL_MAX_SEQ || h.n_seq_max < 1) {
        MUREL_LOG_ERROR("%s: n_seq_max = %d > %d\n", "init", h.n_seq_max, MUREL_MAX_SEQ);
        return false;
    }
    n_seq_max = static_cast<uint32_t>(h.n_seq_max);

    // The first entry decides whether the batch uses embedding rows, state embeddings or state
    // rows. The loop below holds every other entry to the same choice, so each optional array is
    // either filled for all tokens or left empty.
    const murel_batch_ext_entry& first = b.entries[0];
    const bool has_row = first.embd_row >= 0;
    const bool has_state = first.has_state;
    const bool has_state_row = first.state_row >= 0;
    if (has_state && has_state_row) {
        MUREL_LOG_ERROR("%s: the entries have a state embedding and a state row\n", "init");
        return false;
    }
    int32_t n_token_entries = 0, n_embd_entries = 0, n_dual = 0;
    for (int32_t i = 0; i < n_tok; i++) {
        const murel_batch_ext_entry& e = b.entries[i];
        if ((e.embd_row >= 0) != has_row) {
            MUREL_LOG_ERROR("%s: all entries in the batch must have the same embd row presence\n", "init");
            return false;
        }
        if (!has_row) {
            // A token id of -1 stands for no token, so such an entry needs an embedding to be
            // valid input.
            if (e.token == -1 && !e.has_embd) {
                MUREL_LOG_ERROR("%s: entry %d has neither a token id nor an embedding\n", "init", i);
                return false;
            }
        } else if (e.token != -1 || e.has_embd) {
            MUREL_LOG_ERROR("%s: entry %d has an embd row and a token id or embedding\n", "init", i);
            return false;
        }
        if (e.has_state != has_state) {
            MUREL_LOG_ERROR("%s: all entries in the batch must have the same state embedding presence\n", "init");
            return false;
        }
        if ((e.state_row >= 0) != has_state_row) {
            MUREL_LOG_ERROR("%s: all entries in the batch must have the same state row presence\n", "init");
            return false;
        }
        // A token without any sequence would be placed nowhere.
        if (e.seq_ids.empty()) {
            MUREL_LOG_ERROR("%s: entry %d has no sequence id\n", "init", i);
            return false;
        }
        // Sorts the entries without an embedding row into three kinds: token only, embedding only,
        // and both. A batch of rows leaves all three counters at zero, so it ends up with neither
        // a token nor an embedding array.
        if (e.embd_row < 0) {
            const bool has_tok = e.token != -1;
            if (has_tok && !e.has_embd) n_token_entries++;
            if (!has_tok && e.has_embd) n_embd_entries++;
            if (has_tok && e.has_embd) n_dual++;
        }
    }
    // Entries with both inputs are accepted only when all entries are like that. With 4 entries of
    // which 1 is dual, the batch is refused. This lets the type array tell just two kinds apart.
    if (n_dual != 0 && n_dual != n_tok) {
        MUREL_LOG_ERROR("%s: entries with both a token id and an embedding cannot be mixed with other entries\n",
                        "init");
        return false;
    }
    const bool mixed = n_token_entries > 0 && n_embd_entries > 0;
    if (mixed && !allow_mixed) {
        MUREL_LOG_ERROR("%s: this model or context does not support batches mixing token and embedding entries\n",
                        "init");
        return false;
    }
    const bool has_tokens = mixed || n_token_entries > 0 || n_dual > 0;
    const bool has_embds = n_embd_entries > 0 || n_dual > 0;

    // type is filled only for a mixed batch, 1 for an embedding and 0 for a token. ubatch_add
    // reads an empty type as a batch with a single kind of entry.
    if (mixed) {
        type.resize(n_tok);
        for (int32_t i = 0; i < n_tok; i++) type[i] = b.entries[i].has_embd ? 1 : 0;
    }
    if (has_tokens) {
        token.resize(n_tok);
        for (int32_t i = 0; i < n_tok; i++) {
            const murel_batch_ext_entry& e = b.entries[i];
            // In a mixed batch the embedding entries get token 0 as a filler so that they pass the
            // range check; type tells readers to ignore it. In a dual batch mixed is false, so the
            // real token id stays.
            token[i] = (mixed && e.has_embd) ? 0 : e.token;
            if (token[i] < 0 || token[i] >= n_vocab) {
                MUREL_LOG_ERROR("%s: invalid token[%d] = %d\n", "init", i, token[i]);
                return false;
            }
        }
    }
    if (has_embds) {
        // Zero filling gives the token entries of a mixed batch a defined row, since the loop
        // skips them and leaves their part of the array as it is.
        embd.assign(static_cast<size_t>(n_tok) * n_embd, 0.0f);
        for (int32_t i = 0; i < n_tok; i++) {
            const murel_batch_ext_entry& e = b.entries[i];
            if (!e.has_embd) continue;
            // The offset was recorded when the data was appended, and the copy reads n_embd floats
            // from there. The test keeps that read inside embd_data.
            if (e.embd_offset + n_embd > b.embd_data.size()) {
                MUREL_LOG_ERROR("%s: embedding of entry %d is not %u values wide\n", "init", i, n_embd);
                return false;
            }
            memcpy(embd.data() + static_cast<size_t>(i) * n_embd, b.embd_data.data() + e.embd_offset,
                   sizeof(float) * n_embd);
        }
    }
    if (has_state) {
        embd_state.resize(static_cast<size_t>(n_tok) * n_embd_state);
        for (int32_t i = 0; i < n_tok; i++) {
            const murel_batch_ext_entry& e = b.entries[i];
            if (e.state_offset + n_embd_state > b.state_data.size()) {
                MUREL_LOG_ERROR("%s: state embedding of entry %d is not %u values wide\n", "init", i, n_embd_state);
                return false;
            }
            memcpy(embd_state.data() + static_cast<size_t>(i) * n_embd_state, b.state_data.data() + e.state_offset,
                   sizeof(float) * n_embd_state);
        }
    }
    if (has_row) {
        embd_row.resize(n_tok);
        for (int32_t i = 0; i < n_tok; i++) embd_row[i] = b.entries[i].embd_row;
    }
    if (has_state_row) {
        embd_state_row.resize(n_tok);
        for (int32_t i = 0; i < n_tok; i++) embd_state_row[i] = b.entries[i].state_row;
    }

    // Positions are stored one dimension after the other, not one token after the other. With 4
    // tokens and 3 dimensions, entry 1 owns slots 1, 5 and 9. The first n_tok slots are therefore
    // dimension 0, which the later checks read as pos[i].
    pos.resize(static_cast<size_t>(n_pos_per_embd) * n_tok);
    for (int32_t i = 0; i < n_tok; i++) {
        const murel_batch_ext_entry& e = b.entries[i];
        for (uint32_t k = 0; k < n_pos_per_embd; k++) {
            murel_pos p;
            if (e.token != -1) {
                // A token has a single position, which is repeated over the first three
                // dimensions, with 0 in any further one. A token at position 7 with four
                // dimensions becomes 7, 7, 7, 0.
                p = k < 3 ? e.pos[0] : 0;
            } else {
                // An entry without a token id has its own value for each of up to four dimensions.
                p = k < 4 ? e.pos[k] : 0;
            }
            pos[static_cast<size_t>(k) * n_tok + i] = p;
        }
    }

    // All ids are first gathered in seq_id_data, and the pointers into it are taken afterwards.
    // Taking them inside this loop would leave them dangling as soon as an insert moved the
    // storage.
    n_seq_id.resize(n_tok);
    for (int32_t i = 0; i < n_tok; i++) {
        const murel_batch_ext_entry& e = b.entries[i];
        n_seq_id[i] = static_cast<int32_t>(e.seq_ids.size());
        seq_id_data.insert(seq_id_data.end(), e.seq_ids.begin(), e.seq_ids.end());
    }
    seq_id.resize(n_tok + 1);
    {
        size_t offset = 0;
        for (int32_t i = 0; i < n_tok; i++) {
            seq_id[i] = seq_id_data.data() + offset;
            offset += n_seq_id[i];
        }
        // The extra last element is a null terminator, matching the layout that murel_batch_init
        // produces.
        seq_id[n_tok] = nullptr;
    }
    for (int32_t i = 0; i < n_tok; i++) {
        for (int32_t j = 0; j < n_seq_id[i]; j++) {
            const murel_seq_id s = seq_id[i][j];
            // From here on the ids index seq_pos, seq_cpl and the sequence sets without further
            // tests, so this check must stay ahead of those uses.
            if (s < 0 || s >= static_cast<murel_seq_id>(n_seq_max)) {
                MUREL_LOG_ERROR("%s: invalid seq_id[%d][%d] = %d >= %d\n", "init", i, j, s, n_seq_max);
                return false;
            }
        }
    }

    output.resize(n_tok);
    bool all_outputs = true;
    for (int32_t i = 0; i < n_tok; i++) {
        output[i] = b.entries[i].output ? 1 : 0;
        all_outputs = all_outputs && output[i];
    }
    // When the caller needs output for all tokens, missing marks are set with a warning and the
    // batch is not refused. This happens before n_outputs is counted, so the count includes the
    // added marks.
    if (output_all && !all_outputs) {
        MUREL_LOG_WARN("%s: embeddings required but some input tokens were not marked as outputs -> overriding\n",
                       "init");
        std::fill(output.begin(), output.end(), 1);
    }

    // Both arrays are created at the first nonzero value, with 0 for the entries before it. If
    // every value is 0 the array stays empty, and the micro-batches then carry a null pointer for
    // it.
    for (int32_t i = 0; i < n_tok; i++) {
        if (b.entries[i].type != 0) {
            if (entry_type.empty()) entry_type.assign(n_tok, 0);
            entry_type[i] = b.entries[i].type;
        }
        if (b.entries[i].decision_group != 0) {
            if (decision_group.empty()) decision_group.assign(n_tok, 0);
            decision_group[i] = b.entries[i].decision_group;
        }
    }

    // batch is a view that borrows the vectors of this object. Its pointers hold until the next
    // clear(), and changing the size of one of those vectors would invalidate them.
    batch.n_tokens = n_tok;
    batch.token = has_tokens ? token.data() : nullptr;
    batch.embd = has_embds ? embd.data() : nullptr;
    batch.pos = pos.data();
    batch.n_seq_id = n_seq_id.data();
    batch.seq_id = seq_id.data();
    batch.logits = output.data();
    n_outputs = 0;
    for (int8_t o : output) n_outputs += o != 0;

    for (int32_t i = 0; i < n_tok; i++) {
        for (int32_t j = 0; j < n_seq_id[i]; j++) {
            const murel_seq_id s = seq_id[i][j];
            seq_pos[s].insert(pos[i]);
            // An entry with several ids couples each further id to its first one. Ids 2 and 0 set
            // seq_cpl[0][2] but not seq_cpl[2][0], which is enough because the memory check below
            // compares the two for equality.
            if (j > 0) {
                seq_cpl[s][seq_id[i][0]] = true;
                has_cpl = true;
            }
        }
    }

    // seq_set holds the sequences of each token as a bit set. seq_set_map lists, for each distinct
    // set, the tokens with exactly that set in batch order, and split_equal draws from these
    // lists.
    seq_set_t all;
    for (int32_t i = 0; i < n_tok; i++) {
        seq_set_t cur;
        for (int32_t j = 0; j < n_seq_id[i]; j++) cur.set(seq_id[i][j]);
        seq_set.push_back(cur);
        seq_set_map[cur].push_back(i);
        all |= cur;
    }
    // Gives the sequences in use a dense index in ascending id order. If ids 1 and 4 occur,
    // seq_id_unq is 1, 4 while seq_idx[1] is 0 and seq_idx[4] is 1; unused ids stay at -1.
    for (uint32_t s = 0; s < n_seq_max; s++) {
        if (all.test(s)) {
            seq_idx[s] = static_cast<int32_t>(seq_id_unq.size());
            seq_id_unq.push_back(static_cast<murel_seq_id>(s));
        }
    }

    // The whole batch is dressed up as one micro-batch that borrows the arrays, so ubatch_print
    // can list it. This comes before the position checks, so a batch they refuse has still been
    // listed.
    if (debug > 0) {
        MUREL_LOG_DEBUG("%s: input batch info:\n", "init");
        murel_ubatch ub;
        ub.n_tokens = static_cast<uint32_t>(n_tok);
        ub.n_seq_tokens = 1;
        ub.n_seqs = static_cast<uint32_t>(n_tok);
        ub.n_seqs_unq = static_cast<uint32_t>(seq_id_unq.size());
        ub.n_pos = n_pos_per_embd;
        ub.token = batch.token;
        ub.embd = batch.embd;
        ub.embd_state = embd_state.empty() ? nullptr : embd_state.data();
        ub.embd_row = embd_row.empty() ? nullptr : embd_row.data();
        ub.pos = pos.data();
        ub.n_seq_id = n_seq_id.data();
        ub.seq_id = seq_id.data();
        ub.seq_id_unq = seq_id_unq.data();
        ub.seq_idx = seq_idx.data();
        ub.output = output.data();
        ub.type = type.empty() ? nullptr : type.data();
        ubatch_print(ub, debug);
        MUREL_LOG_DEBUG("%s:   seq       = [\n", "init");
        for (int s0 = 0; s0 < MUREL_MAX_SEQ; s0++) {
            if (seq_pos[s0].empty()) continue;
            std::string cpl;
            for (int s1 = 0; s1 < MUREL_MAX_SEQ; s1++) {
                if (seq_cpl[s0][s1]) cpl += std::to_string(s1) + " ";
            }
            if (cpl.empty()) cpl = "-";
            MUREL_LOG_DEBUG("%s:  %4d: pos = [%4d, %4d], cpl = %s\n", "init", s0, seq_pos_min(s0), seq_pos_max(s0),
                            cpl.c_str());
        }
        MUREL_LOG_DEBUG("%s:   ]\n", "init");
    }

    // With several position dimensions the positions of a sequence may have gaps, so only the
    // order relative to the memory is tested here. With one dimension the positions must continue
    // the memory without a hole.
    if (n_pos_per_embd > 1) {
        if (memory) {
            for (murel_seq_id s : seq_id_unq) {
                const murel_pos x = memory->seq_pos_max(s);
                // A negative last position means that the memory holds nothing for this sequence,
                // so it may start anywhere.
                if (x < 0) continue;
                const murel_pos y = seq_pos_min(s);
                // Whether a sequence opens with an embedding decides how strict the test is. In a
                // mixed batch the type of its first entry in batch order settles this; otherwise
                // the whole batch is of one kind.
                bool embd_seq = !has_tokens;
                if (mixed) {
                    for (int32_t i = 0; i < n_tok; i++) {
                        if (seq_set[i].test(s)) {
                            embd_seq = type[i] == 1;
                            break;
                        }
                    }
                }
                // Embeddings may start at the last stored position, while tokens must start after
                // it. With X = 7, an embedding may begin at 7 but a token needs 8 or more.
                if (embd_seq ? !(x <= y) : !(x < y)) {
                    MUREL_LOG_ERROR("%s: the tokens of sequence %d in the input batch have inconsistent sequence "
                                    "positions:\n - the last position stored in the memory module of the context "
                                    "(i.e. the KV cache) for sequence %d is X = %d\n - the tokens for sequence %d in "
                                    "the input batch have a starting position of Y = %d\n for M-RoPE, it is required "
                                    "that the position satisfies: X %s Y\n",
                                    "init", s, s, x, s, y, embd_seq ? "<=" : "<");
                    return false;
                }
            }
        }
    } else {
        for (murel_seq_id s : seq_id_unq) {
            if (memory) {
                const murel_pos x = memory->seq_pos_max(s);
                const murel_pos y = seq_pos_min(s);
                // If the memory ends at 9, the batch has to start this sequence at 10. A sequence
                // with nothing stored skips this test.
                if (x >= 0 && y != x + 1) {
                    MUREL_LOG_ERROR("%s: the tokens of sequence %d in the input batch have inconsistent sequence "
                                    "positions:\n - the last position stored in the memory module of the context "
                                    "(i.e. the KV cache) for sequence %d is X = %d\n - the tokens for sequence %d in "
                                    "the input batch have a starting position of Y = %d\n it is required that the "
                                    "sequence positions remain consecutive: Y = X + 1\n",
                                    "init", s, s, x, s, y);
                    return false;
                }
            }
            // Fewer stored positions than the span from lowest to highest means a gap: 5, 6 and 8
            // are 3 positions in a span of 4, so they are refused. The difference is computed in
            // 64 bits so that distant positions cannot overflow.
            if (static_cast<int64_t>(seq_pos[s].size()) <
                static_cast<int64_t>(seq_pos_max(s)) - seq_pos_min(s) + 1) {
                MUREL_LOG_ERROR("%s: sequence %d positions are not continuous\n", "init", s);
                return false;
            }
        }
    }

    // A token shared by two sequences continues both at once, so their stored ranges have to begin
    // and end at the same positions. Without a memory there is nothing to compare.
    if (memory) {
        for (int s0 = 0; s0 < static_cast<int>(n_seq_max); s0++) {
            for (int s1 = 0; s1 < static_cast<int>(n_seq_max); s1++) {
                if (!seq_cpl[s0][s1]) continue;
                if (memory->seq_pos_min(s0) != memory->seq_pos_min(s1) ||
                    memory->seq_pos_max(s0) != memory->seq_pos_max(s1)) {
                    MUREL_LOG_ERROR("%s: sequence %d is coupled to %d in the input batch, but have divereged\n",
                                    "init", s0, s1);
                    return false;
                }
            }
        }
    }

    {
        // The earlier checks look at the lowest and highest position and not at the order, so 2,
        // 1, 0 would pass them. This pass follows the entries in batch order with one last
        // position per sequence. Interleaved sequences don't disturb each other, and equal
        // positions are accepted.
        std::vector<murel_pos> last(MUREL_MAX_SEQ, -1);
        for (int32_t i = 0; i < n_tok; i++) {
            for (int32_t j = 0; j < n_seq_id[i]; j++) {
                const murel_seq_id s = seq_id[i][j];
                if (pos[i] < last[s]) {
                    MUREL_LOG_ERROR("%s: sequence %d positions are decreasing (not allowed)\n", "init", s);
                    return false;
                }
                last[s] = pos[i];
            }
        }
    }

    split_reset();
    return true;
}

// Starts the splitting over without reloading the batch: no token is used and no output is
// recorded. It reads batch.n_tokens, so batch has to be set before the call.
void murel_batch_allocr::split_reset() {
    out_ids.clear();
    n_used = 0;
    used.assign(static_cast<size_t>(batch.n_tokens), false);
}

// Cuts the batch into consecutive pieces regardless of sequences. Repeated calls hand out the
// tokens in order, and an empty micro-batch signals that none is left.
murel_ubatch murel_batch_allocr::split_simple(uint32_t n_ubatch) {
    uint32_t cur = 0;
    const uint32_t n = static_cast<uint32_t>(batch.n_tokens);
    while (cur < n && used[cur]) cur++;
    if (cur >= n) return {};
    std::vector<int32_t> idxs;
    // This loop takes tokens without testing used, which relies on the used tokens forming a
    // prefix of the batch. That holds when no other split method has run since the last
    // split_reset().
    while (cur < n && idxs.size() < n_ubatch) {
        idxs.push_back(static_cast<int32_t>(cur));
        used[cur] = true;
        n_used++;
        cur++;
    }
    // Each token counts as its own sequence here, so n_seq_tokens comes out as 1 and the result is
    // not marked as having equal sequences.
    return ubatch_add(idxs, static_cast<uint32_t>(idxs.size()), false);
}

// Builds a micro-batch from one chain of tokens whose sequence sets can only stay the same or
// shrink. It begins at the first unused token and passes over those that don't fit, leaving them
// for a later call.
murel_ubatch murel_batch_allocr::split_seq(uint32_t n_ubatch) {
    const uint32_t n = static_cast<uint32_t>(batch.n_tokens);
    uint32_t cur = 0;
    while (cur < n && used[cur]) cur++;
    if (cur >= n) return {};
    seq_set_t cur_set = seq_set[cur];
    std::vector<int32_t> idxs;
    for (;;) {
        idxs.push_back(static_cast<int32_t>(cur));
        used[cur] = true;
        n_used++;
        // The size is tested after a token has been taken, so a call that finds an unused token
        // returns at least that one.
        if (idxs.size() >= n_ubatch) break;
        uint32_t next = cur + 1;
        while (next < n && (used[next] || (seq_set[next] & ~cur_set).any())) next++;
        if (next >= n) break;
        cur = next;
        // The set is narrowed to that of the token just found, and the next one must be a subset
        // of it. After sets {0,1} and {0}, a token of {1} is passed over, although it would have
        // fitted the first set.
        cur_set = seq_set[cur];
    }
    return ubatch_add(idxs, 1, true);
}

// Builds a micro-batch with the same number of tokens from several sequence sets that share no
// sequence. It picks the sets, takes one token from each per round, and then trims the result if a
// tail must be kept. An empty result means either that no tokens are left or that the request was
// refused with a logged error, so callers can compare n_used with the batch size.
murel_ubatch murel_batch_allocr::split_equal(uint32_t n_ubatch, bool sequential, uint32_t n_keep_tail) {
    if (sequential && has_cpl) {
        MUREL_LOG_ERROR("%s: sequential split is not supported when there are coupled sequences in the input batch "
                        "(you may need to use the -kvu flag)\n",
                        "split_equal");
        return {};
    }
    // A tail of n_keep_tail tokens never fits beside the rest: the caller's
    // micro-batch is too small for what its memory must keep.
    if (n_keep_tail > 0 && n_ubatch <= n_keep_tail) {
        MUREL_LOG_ERROR("%s: a micro-batch of %u tokens cannot keep a tail of %u tokens (the context is too small "
                        "for the memory's rollback length)\n",
                        "split_equal", n_ubatch, n_keep_tail);
        return {};
    }
    const uint32_t n = static_cast<uint32_t>(batch.n_tokens);
    std::vector<seq_set_t> cur_seq_set;
    murel_seq_id last_seq_id = -1;
    for (uint32_t i = 0; i < n; i++) {
        if (used[i]) continue;
        bool add = true;
        // A token joins as a new set only if it shares no sequence with the sets already chosen.
        // This also keeps out further tokens of a chosen set, which the rounds below collect.
        for (const seq_set_t& s : cur_seq_set) {
            if ((s & seq_set[i]).any()) {
                add = false;
                break;
            }
        }
        // In sequential mode each new set must carry the id right after the previous one, in the
        // order met in the batch. Sequences 0, 1 and 3 yield only 0 and 1, and 3 waits for a later
        // call.
        if (add && sequential && !cur_seq_set.empty()) add = seq_id[i][0] == last_seq_id + 1;
        if (add) {
            cur_seq_set.push_back(seq_set[i]);
            last_seq_id = seq_id[i][0];
            // Having at most n_ubatch sets ensures that the first round, with one token from each,
            // fits.
            if (cur_seq_set.size() >= n_ubatch) break;
        }
    }
    const size_t n_sets = cur_seq_set.size();
    if (n_sets == 0) return {};

    std::vector<size_t> cur_idx(n_sets, 0);
    std::vector<const std::vector<int32_t>*> lists(n_sets);
    for (size_t s = 0; s < n_sets; s++) {
        // These keys were all created by init, so the lookup adds nothing to the map and the
        // stored pointers stay valid while the tokens are taken.
        lists[s] = &seq_set_map[cur_seq_set[s]];
        while (cur_idx[s] < lists[s]->size() && used[(*lists[s])[cur_idx[s]]]) cur_idx[s]++;
    }
    std::vector<std::vector<int32_t>> taken(n_sets);
    // A round takes one token from every set or does not start at all, which keeps the lengths
    // equal. The first round always succeeds, since each set was chosen because of an unused
    // token.
    for (;;) {
        bool at_end = false;
        for (size_t s = 0; s < n_sets; s++) at_end = at_end || cur_idx[s] >= lists[s]->size();
        if (at_end) break;
        for (size_t s = 0; s < n_sets; s++) {
            const int32_t idx = (*lists[s])[cur_idx[s]++];
            used[idx] = true;
            n_used++;
            taken[s].push_back(idx);
        }
        // Stops when one more round would go over the limit. With 3 sets and a limit of 8, after
        // two rounds (2 + 1) * 3 = 9, so the micro-batch ends at 6 tokens.
        if ((taken[0].size() + 1) * n_sets > n_ubatch) break;
    }

    // k is the number of leading sets that stay in the micro-batch. Without a tail requirement
    // that is all of them.
    size_t k = n_sets;
    // A sequence may end here or leave at least n_keep_tail tokens for later, but not fewer. The
    // leading sets that satisfy this are kept: with a tail of 4 and remainders 0, 5 and 2, k
    // becomes 2 and the third set is given back.
    if (n_keep_tail > 0) {
        auto remaining = [&](size_t s) { return lists[s]->size() - cur_idx[s]; };
        k = 0;
        while (k < n_sets && (remaining(k) == 0 || remaining(k) >= n_keep_tail)) k++;
        if (k == 0) {
            // The first set alone breaks the rule, so the micro-batch is reduced to that set,
            // which may take up the room of the others. With a limit of 16, a tail of 4 and sets
            // of 10 and 8 tokens, the rounds take 8 each; set 0 then takes its last 2 and set 1
            // goes back whole.
            if (taken[0].size() + remaining(0) <= n_ubatch) {
                while (cur_idx[0] < lists[0]->size()) {
                    const int32_t idx = (*lists[0])[cur_idx[0]++];
                    used[idx] = true;
                    n_used++;
                    taken[0].push_back(idx);
                }
            } else {
                // If the rest does not fit, tokens are returned from the end until the tail is
                // long enough. For one sequence of 10 with a limit of 8 and a tail of 4, 8 are
                // taken and 2 returned, leaving 6 now and 4 later. Because n_ubatch exceeds
                // n_keep_tail, at least one token stays.
                while (remaining(0) < n_keep_tail) {
                    const int32_t idx = taken[0].back();
                    taken[0].pop_back();
                    used[idx] = false;
                    n_used--;
                    cur_idx[0]--;
                }
            }
            k = 1;
        }
        // Sets that are not kept return all their tokens, so used and n_used look as if these sets
        // had not been picked in this call.
        for (size_t s = k; s < n_sets; s++) {
            for (int32_t idx : taken[s]) {
                used[idx] = false;
                n_used--;
            }
            taken[s].clear();
        }
    }

    // The tokens are joined set by set, so each sequence forms one unbroken run. If k is above 1
    // the runs still have equal length, because only the case ending in k = 1 changes a length.
    std::vector<int32_t> idxs;
    for (size_t s = 0; s < k; s++) idxs.insert(idxs.end(), taken[s].begin(), taken[s].end());
    return ubatch_add(idxs, static_cast<uint32_t>(k), true);
}

// Copies the chosen entries out of the batch arrays, in the order of idxs, into storage the
// micro-batch holds itself. The result therefore outlives a later clear() or init(). The call also
// extends out_ids, so calling it twice for the same tokens would record their outputs twice.
murel_ubatch murel_batch_allocr::ubatch_add(const std::vector<int32_t>& idxs, uint32_t n_seqs, bool equal_seqs) {
    const uint32_t n = static_cast<uint32_t>(idxs.size());
    auto d = std::make_shared<murel_ubatch::data_t>();

    // Counts the embedding entries among the chosen ones. Even if the batch is mixed, a piece of
    // it may hold one kind only; it then carries just that kind's array and no type array. In a
    // dual batch type is empty, and both arrays are carried.
    uint32_t e = 0;
    if (!type.empty()) {
        for (int32_t b : idxs) e += type[b] == 1;
    }
    const bool mixed = !type.empty() && e > 0 && e < n;
    const bool carries_tokens = batch.token != nullptr && !(!type.empty() && e == n);
    const bool carries_embd = batch.embd != nullptr && (type.empty() || e > 0);

    d->token.resize(n);
    if (carries_embd) d->embd.resize(static_cast<size_t>(n) * n_embd);
    if (!embd_state.empty()) d->embd_state.resize(static_cast<size_t>(n) * n_embd_state);
    if (!embd_row.empty()) d->embd_row.resize(n);
    if (!embd_state_row.empty()) d->embd_state_row.resize(n);
    d->pos.resize(static_cast<size_t>(n) * n_pos_per_embd);
    d->n_seq_id.resize(n);
    d->seq_id.resize(n);
    d->output.resize(n);
    d->seq_idx.assign(MUREL_MAX_SEQ, -1);
    if (mixed) d->type.resize(n);
    if (!entry_type.empty()) d->entry_type.resize(n);
    if (!decision_group.empty()) d->decision_group.resize(n);
    // Keeps the batch index of every token in the micro-batch, so results can be traced back to
    // the original entries.
    d->batch_idxs = idxs;

    const size_t n_tok = static_cast<size_t>(batch.n_tokens);
    seq_set_t seen;
    for (uint32_t i = 0; i < n; i++) {
        const int32_t b = idxs[i];
        if (carries_tokens) d->token[i] = token[b];
        if (carries_embd) {
            memcpy(d->embd.data() + static_cast<size_t>(i) * n_embd, embd.data() + static_cast<size_t>(b) * n_embd,
                   sizeof(float) * n_embd);
        }
        if (mixed) d->type[i] = type[b];
        if (!embd_state.empty()) {
            memcpy(d->embd_state.data() + static_cast<size_t>(i) * n_embd_state,
                   embd_state.data() + static_cast<size_t>(b) * n_embd_state, sizeof(float) * n_embd_state);
        }
        if (!embd_row.empty()) d->embd_row[i] = embd_row[b];
        if (!embd_state_row.empty()) d->embd_state_row[i] = embd_state_row[b];
        // The dimensions are packed again for the smaller token count. In a batch of 10, dimension
        // 1 of entry 7 is read from slot 17; in a micro-batch of 4 it is written to slot 4 + i.
        for (uint32_t k = 0; k < n_pos_per_embd; k++) d->pos[static_cast<size_t>(k) * n + i] = pos[k * n_tok + b];
        d->n_seq_id[i] = n_seq_id[b];
        d->output[i] = output[b];
        if (!entry_type.empty()) d->entry_type[i] = entry_type[b];
        if (!decision_group.empty()) d->decision_group[i] = decision_group[b];
        for (int32_t j = 0; j < n_seq_id[b]; j++) {
            d->seq_id_data.push_back(seq_id[b][j]);
            seen.set(seq_id[b][j]);
        }
        // Records the batch index of each output in the order in which the micro-batches produce
        // them. After split_equal this can differ from the batch order.
        if (output[b]) out_ids.push_back(b);
    }
    // The pointers are set in a second pass, because seq_id_data grows during the loop above and
    // may move until the last id has been added.
    size_t offset = 0;
    for (uint32_t i = 0; i < n; i++) {
        d->seq_id[i] = d->seq_id_data.data() + offset;
        offset += d->n_seq_id[i];
    }
    // The same dense numbering as in init, but limited to the sequences in this micro-batch, so
    // the index of a sequence may differ from one micro-batch to the next.
    for (uint32_t s = 0; s < n_seq_max; s++) {
        if (seen.test(s)) {
            d->seq_idx[s] = static_cast<int32_t>(d->seq_id_unq.size());
            d->seq_id_unq.push_back(static_cast<murel_seq_id>(s));
        }
    }

    murel_ubatch ub;
    ub.b_equal_seqs = equal_seqs ? 1 : 0;
    ub.n_tokens = n;
    // For runs of equal length this is the tokens per sequence: 6 tokens in 2 sequences give 3.
    ub.n_seq_tokens = n_seqs ? n / n_seqs : 0;
    ub.n_seqs = n_seqs;
    ub.n_seqs_unq = static_cast<uint32_t>(d->seq_id_unq.size());
    ub.n_pos = n_pos_per_embd;
    ub.token = carries_tokens ? d->token.data() : nullptr;
    ub.embd = carries_embd ? d->embd.data() : nullptr;
    ub.embd_state = d->embd_state.empty() ? nullptr : d->embd_state.data();
    ub.embd_row = d->embd_row.empty() ? nullptr : d->embd_row.data();
    ub.pos = d->pos.data();
    ub.n_seq_id = d->n_seq_id.data();
    ub.seq_id = d->seq_id.data();
    ub.seq_id_unq = d->seq_id_unq.data();
    ub.seq_idx = d->seq_idx.data();
    ub.output = d->output.data();
    ub.type = mixed ? d->type.data() : nullptr;
    ub.entry_type = d->entry_type.empty() ? nullptr : d->entry_type.data();
    ub.decision_group = d->decision_group.empty() ? nullptr : d->decision_group.data();
    // The pointers set above point into the heap object that d owns. Moving the shared pointer
    // does not move that object, so they stay valid as long as some copy of the micro-batch holds
    // data.
    ub.data = std::move(d);

    if (debug > 0) {
        MUREL_LOG_DEBUG("%s: added ubatch to split:\n", "ubatch_add");
        ubatch_print(ub, debug);
    }
    return ub;
}

// Makes a micro-batch of a given shape with zeroed content, for example 4 tokens for each of 2
// sequences, 8 in all. It discards any loaded batch and its split state, so init must run again
// before the next split.
murel_ubatch murel_batch_allocr::ubatch_reserve(uint32_t n_seq_tokens, uint32_t n_seqs) {
    clear();
    split_reset();
    const uint32_t n = n_seq_tokens * n_seqs;
    auto d = std::make_shared<murel_ubatch::data_t>();
    d->token.assign(n, 0);
    d->pos.assign(static_cast<size_t>(n) * n_pos_per_embd, 0);
    // The tokens carry no sequence ids: each count is 0 and each pointer is null. Only the list of
    // distinct sequences and the dense index describe the sequences 0 to n_seqs - 1.
    d->n_seq_id.assign(n, 0);
    d->seq_id.assign(n, nullptr);
    d->output.assign(n, 0);
    d->seq_idx.assign(MUREL_MAX_SEQ, -1);
    for (uint32_t s = 0; s < n_seqs; s++) {
        d->seq_id_unq.push_back(static_cast<murel_seq_id>(s));
        if (s < MUREL_MAX_SEQ) d->seq_idx[s] = static_cast<int32_t>(s);
    }
    murel_ubatch ub;
    ub.b_equal_seqs = 1;
    ub.n_tokens = n;
    ub.n_seq_tokens = n_seq_tokens;
    ub.n_seqs = n_seqs;
    ub.n_seqs_unq = n_seqs;
    ub.n_pos = n_pos_per_embd;
    ub.token = d->token.data();
    ub.pos = d->pos.data();
    ub.n_seq_id = d->n_seq_id.data();
    ub.seq_id = d->seq_id.data();
    ub.seq_id_unq = d->seq_id_unq.data();
    ub.seq_idx = d->seq_idx.data();
    ub.output = d->output.data();
    ub.data = std::move(d);
    return ub;
}

// Lists the shape and the tokens of a micro-batch. It reads MUREL_MAX_SEQ entries of seq_idx and
// the per-token arrays without null tests, so those must be set even in a micro-batch built by
// hand. The number of outputs printed is that of the whole loaded batch.
void murel_batch_allocr::ubatch_print(const murel_ubatch& ub, int level) const {
    if (level <= 0) return;
    const char* f = "ubatch_print";
    MUREL_LOG_DEBUG("%s:   equal_seqs   = %d\n", f, ub.equal_seqs());
    MUREL_LOG_DEBUG("%s:   n_tokens     = %d\n", f, ub.n_tokens);
    MUREL_LOG_DEBUG("%s:   n_seq_tokens = %d\n", f, ub.n_seq_tokens);
    MUREL_LOG_DEBUG("%s:   n_seqs       = %d\n", f, ub.n_seqs);
    MUREL_LOG_DEBUG("%s:   n_seqs_unq   = %d\n", f, ub.n_seqs_unq);
    MUREL_LOG_DEBUG("%s:   token      = %p\n", f, static_cast<void*>(ub.token));
    MUREL_LOG_DEBUG("%s:   embd       = %p\n", f, static_cast<void*>(ub.embd));
    MUREL_LOG_DEBUG("%s:   embd_state = %p\n", f, static_cast<void*>(ub.embd_state));
    MUREL_LOG_DEBUG("%s:   embd_row   = %p\n", f, static_cast<void*>(ub.embd_row));
    MUREL_LOG_DEBUG("%s:   pos        = %p\n", f, static_cast<void*>(ub.pos));
    MUREL_LOG_DEBUG("%s:   n_seq_id   = %p\n", f, static_cast<void*>(ub.n_seq_id));
    MUREL_LOG_DEBUG("%s:   seq_id     = %p\n", f, static_cast<void*>(ub.seq_id));
    std::string unq = "[ ";
    for (uint32_t s = 0; s < ub.n_seqs_unq; s++) unq += std::to_string(ub.seq_id_unq[s]) + " ";
    unq += "]";
    MUREL_LOG_DEBUG("%s:   seq_id_unq = %s\n", f, unq.c_str());
    std::string idx = "[";
    // One character per possible sequence: a dot if it is absent, otherwise the last digit of its
    // dense index, so index 12 prints as 2.
    for (int s = 0; s < MUREL_MAX_SEQ; s++) idx += ub.seq_idx[s] == -1 ? '.' : static_cast<char>('0' + ub.seq_idx[s] % 10);
    idx += "]";
    MUREL_LOG_DEBUG("%s:   seq_idx    = %s\n", f, idx.c_str());
    MUREL_LOG_DEBUG("%s:   output     = %p\n", f, static_cast<void*>(ub.output));
    MUREL_LOG_DEBUG("%s:   type       = %p\n", f, static_cast<void*>(ub.type));
    MUREL_LOG_DEBUG("%s:   n_outputs  = %d\n", f, n_outputs);
    MUREL_LOG_DEBUG("%s:   token     = [\n", f);
    // The highest id in the micro-batch sets the width of the membership column. If that is 3, a
    // token in sequences 0 and 2 is shown as 0.2. with dots for the ids it lacks.
    int32_t seq_max = 0;
    for (uint32_t i = 0; i < ub.n_tokens; i++) {
        for (int32_t j = 0; j < ub.n_seq_id[i]; j++) seq_max = std::max(seq_max, ub.seq_id[i][j]);
    }
    for (uint32_t i = 0; i < ub.n_tokens; i++) {
        std::string member(static_cast<size_t>(seq_max) + 1, '.');
        for (int32_t j = 0; j < ub.n_seq_id[i]; j++) {
            const int32_t s = ub.seq_id[i][j];
            member[s] = static_cast<char>('0' + s % 10);
        }
        // A token id is printed only where it means something. Without a token array, or for an
        // embedding entry whose id is just a filler, the line says embd.
        if (ub.token == nullptr || (ub.type && ub.type[i] == 1)) {
            MUREL_LOG_DEBUG("%s:  %4d: [embd], pos = %4d, n_seq_id = %2d, seq_id = [%s], output = %d\n", f, i,
                            ub.pos[i], ub.n_seq_id[i], member.c_str(), ub.output[i]);
        } else {
            MUREL_LOG_DEBUG("%s:  %4d: id = %6d (%16s), pos = %4d, n_seq_id = %2d, seq_id = [%s], output = %d\n", f,
                            i, ub.token[i], murel_batch_token_text(vocab, ub.token[i]).c_str(), ub.pos[i],
                            ub.n_seq_id[i], member.c_str(), ub.output[i]);
        }
    }
    MUREL_LOG_DEBUG("%s:   ]\n", f);
}

// ---- plain batches ----

murel_batch murel_batch_init(int32_t n_tokens_alloc, int32_t embd, int32_t n_seq_max) {
    // n_tokens stays at 0 even on success; the caller sets it after filling the arrays. The size
    // asked for is not stored in the batch.
    murel_batch batch = {};
    if (n_tokens_alloc <= 0 || embd < 0 || n_seq_max <= 0) return batch;
    const size_t n = static_cast<size_t>(n_tokens_alloc);
    // Exactly one of the two input arrays is allocated: embeddings if a width is given, tokens
    // otherwise.
    if (embd) {
        batch.embd = static_cast<float*>(malloc(sizeof(float) * n * static_cast<size_t>(embd)));
    } else {
        batch.token = static_cast<murel_token*>(malloc(sizeof(murel_token) * n));
    }
    batch.pos = static_cast<murel_pos*>(malloc(sizeof(murel_pos) * n));
    batch.n_seq_id = static_cast<int32_t*>(malloc(sizeof(int32_t) * n));
    // Zeroed, so that the terminator is there and a failure part way leaves
    // null entries behind the last array made.
    batch.seq_id = static_cast<murel_seq_id**>(calloc(n + 1, sizeof(murel_seq_id*)));
    batch.logits = static_cast<int8_t*>(malloc(n));
    bool ok = (batch.embd || batch.token) && batch.pos && batch.n_seq_id && batch.seq_id && batch.logits;
    for (size_t i = 0; ok && i < n; i++) {
        batch.seq_id[i] = static_cast<murel_seq_id*>(malloc(sizeof(murel_seq_id) * static_cast<size_t>(n_seq_max)));
        ok = batch.seq_id[i] != nullptr;
    }
    if (ok) return batch;
    // A batch the caller can test: every array null, nothing held.
    murel_batch_free(batch);
    return murel_batch{};
}

// Releases what murel_batch_init allocated, including a partly built batch, since free accepts
// null. The struct is passed by value, so the caller's copy keeps its old pointers and must not be
// used afterwards.
void murel_batch_free(murel_batch batch) {
    free(batch.token);
    free(batch.embd);
    free(batch.pos);
    free(batch.n_seq_id);
    if (batch.seq_id) {
        // The walk ends at the first null pointer, not at a stored count. An entry set to null by
        // the caller would hide the arrays after it, and the pointer array itself can be freed
        // only after the walk.
        for (size_t i = 0; batch.seq_id[i] != nullptr; i++) free(batch.seq_id[i]);
        free(batch.seq_id);
    }
    free(batch.logits);
}

// ---- extended batches ----

namespace {

bool valid_index(const murel_batch_ext* b, int32_t i) {
    return b != nullptr && i >= 0 && static_cast<size_t>(i) < b->entries.size();
}

// Appends an empty entry with its first sequence and returns its index. Failures are negative: -2
// for a null batch, -1 when n_batch entries are already there, and -3 for an id outside the
// sequence limit. Since nothing is appended in those cases, the callers pass the code straight on.
int32_t add_entry(murel_batch_ext* b, murel_seq_id seq) {
    if (b == nullptr) return -2;
    if (b->entries.size() >= b->header.n_batch) return -1;
    if (seq < 0 || seq >= b->header.n_seq_max) return -3;
    b->entries.emplace_back();
    b->entries.back().seq_ids.push_back(seq);
    return static_cast<int32_t>(b->entries.size() - 1);
}

// Stores an embedding for an entry. Only the total number of values counts, so 4 rows of 1024 and
// 1 row of 4096 are the same to it. The first embedding picks one of the two widths allowed by the
// header, and all later ones must match it, as init lays the rows out with a single width.
bool set_token_embd(murel_batch_ext* b, int32_t i, const float* data, size_t rows, size_t width) {
    if (!valid_index(b, i) || data == nullptr) return false;
    const size_t c = rows * width;
    if (b->n_embd == 0) {
        if (c != b->header.n_embd_inp && c != b->header.n_embd_inp_ext) {
            MUREL_LOG_ERROR("%s: embedding size mismatch, got %zu rows x %zu = %zu, expected %zu or %zu\n",
                            "set_token_embd", rows, width, c, static_cast<size_t>(b->header.n_embd_inp),
                            static_cast<size_t>(b->header.n_embd_inp_ext));
            return false;
        }
    } else if (c != b->n_embd) {
        MUREL_LOG_ERROR("%s: embedding size mismatch, got %zu rows x %zu = %zu, expected %zu\n", "set_token_embd",
                        rows, width, c, static_cast<size_t>(b->n_embd));
        return false;
    }
    murel_batch_ext_entry& e = b->entries[i];
    // An embedding can be set once per entry. A second one would append new data and leave the
    // first unused in embd_data.
    if (e.has_embd) {
        MUREL_LOG_ERROR("%s: embedding for token %d is already set\n", "set_token_embd", i);
        return false;
    }
    b->n_embd = c;
    e.has_embd = true;
    // An offset is stored instead of a pointer, because embd_data may move whenever another
    // embedding is appended.
    e.embd_offset = b->embd_data.size();
    b->embd_data.insert(b->embd_data.end(), data, data + c);
    return true;
}

// Works like set_token_embd, but the width is fixed by the header from the start. A header width
// of 0 means state embeddings are not accepted, and the call fails without a message.
bool set_token_state(murel_batch_ext* b, int32_t i, const float* data, size_t rows, size_t width) {
    if (!valid_index(b, i) || data == nullptr || b->header.n_embd_state == 0) return false;
    const size_t c = rows * width;
    if (c != b->header.n_embd_state) {
        MUREL_LOG_ERROR("%s: state size mismatch, got %zu rows x %zu = %zu, expected %zu\n", "set_token_state", rows,
                        width, c, static_cast<size_t>(b->header.n_embd_state));
        return false;
    }
    murel_batch_ext_entry& e = b->entries[i];
    if (e.has_state) {
        MUREL_LOG_ERROR("%s: state for token %d is already set\n", "set_token_state", i);
        return false;
    }
    e.has_state = true;
    e.state_offset = b->state_data.size();
    b->state_data.insert(b->state_data.end(), data, data + c);
    return true;
}

}  // namespace

void murel_batch_ext_free(murel_batch_ext* batch) { delete batch; }

// Empties the batch for reuse and keeps the header. Resetting n_embd lets the next embedding
// choose between the two allowed widths again.
void murel_batch_ext_clear(murel_batch_ext* batch) {
    if (batch == nullptr) return;
    batch->entries.clear();
    batch->embd_data.clear();
    batch->state_data.clear();
    batch->n_embd = 0;
}

int32_t murel_batch_ext_add_token(murel_batch_ext* batch, murel_seq_id seq, murel_token token) {
    const int32_t i = add_entry(batch, seq);
    if (i < 0) return i;
    if (token < 0 || token >= batch->header.n_vocab) return -2;
    batch->entries[i].token = token;
    return i;
}

int32_t murel_batch_ext_add_embd(murel_batch_ext* batch, murel_seq_id seq, const float* data, size_t rows,
                                 size_t width) {
    const int32_t i = add_entry(batch, seq);
    if (i < 0) return i;
    return set_token_embd(batch, i, data, rows, width) ? i : -2;
}

int32_t murel_batch_ext_add_embd_row(murel_batch_ext* batch, murel_seq_id seq, int32_t row) {
    const int32_t i = add_entry(batch, seq);
    if (i < 0) return i;
    if (row < 0) return -2;
    murel_batch_ext_entry& e = batch->entries[i];
    if (e.token != -1 || e.has_embd || e.embd_row >= 0) {
        MUREL_LOG_ERROR("%s: entry %d already has a token id, an embedding or an embd row\n", "set_token_embd_row", i);
        return -2;
    }
    e.embd_row = row;
    return i;
}

bool murel_batch_ext_add_seq(murel_batch_ext* batch, int32_t i, murel_seq_id seq) {
    if (!valid_index(batch, i) || seq < 0 || seq >= batch->header.n_seq_max) return false;
    std::vector<murel_seq_id>& ids = batch->entries[i].seq_ids;
    // An id already present is not added again, and the call still succeeds. This matters because
    // init would take a repeated id as a sequence coupled to itself.
    if (std::find(ids.begin(), ids.end(), seq) == ids.end()) ids.push_back(seq);
    return true;
}

bool murel_batch_ext_set_embd(murel_batch_ext* batch, int32_t i, const float* data, size_t rows, size_t width) {
    return set_token_embd(batch, i, data, rows, width);
}

bool murel_batch_ext_set_embd_state(murel_batch_ext* batch, int32_t i, const float* data, size_t rows,
                                    size_t width) {
    return set_token_state(batch, i, data, rows, width);
}

bool murel_batch_ext_set_state_row(murel_batch_ext* batch, int32_t i, int32_t row) {
    // A negative row is refused because -1 and below mean no row in the tests here and in init.
    if (!valid_index(batch, i) || row < 0) return false;
    murel_batch_ext_entry& e = batch->entries[i];
    if (e.has_state || e.state_row >= 0) {
        MUREL_LOG_ERROR("%s: entry %d already has a state embedding or a state row\n", "set_token_state_row", i);
        return false;
    }
    e.state_row = row;
    return true;
}

bool murel_batch_ext_set_output(murel_batch_ext* batch, int32_t i, bool output) {
    if (!valid_index(batch, i)) return false;
    batch->entries[i].output = output;
    return true;
}

bool murel_batch_ext_set_pos(murel_batch_ext* batch, int32_t i, const murel_pos* pos) {
    if (!valid_index(batch, i) || pos == nullptr) return false;
    murel_batch_ext_entry& e = batch->entries[i];
    // A token has one position, while other entries have one per dimension, up to the 4 slots of
    // an entry. The token id must therefore be set before this call, and for an entry without one
    // pos must hold that many values.
    const uint64_t n = e.token != -1 ? 1 : std::min<uint64_t>(batch->header.n_pos_per_embd, 4);
    for (uint64_t k = 0; k < n; k++) e.pos[k] = pos[k];
    return true;
}

bool murel_batch_ext_set_type(murel_batch_ext* batch, int32_t i, int32_t type) {
    if (!valid_index(batch, i)) return false;
    batch->entries[i].type = type;
    return true;
}

bool murel_batch_ext_set_decision_group(murel_batch_ext* batch, int32_t i, int32_t group) {
    // Group 0 is accepted and is also what init treats as no group, so setting 0 takes an entry
    // out of its group.
    if (!valid_index(batch, i) || group < 0) return false;
    batch->entries[i].decision_group = group;
    return true;
}

// Converts a plain batch into an extended one, filling in defaults for the arrays that are null.
// It copies the data and leaves the validation of ids, tokens and positions to init. width gives
// the size of an embedding row, with 0 selecting the header's input width.
std::unique_ptr<murel_batch_ext> murel_batch_ext_from_batch_impl(const murel_batch_ext_header& header,
                                                                 const murel_batch& batch, uint64_t width) {
    auto b = std::make_unique<murel_batch_ext>();
    b->header = header;
    const uint64_t w = width != 0 ? width : header.n_embd_inp;
    // Clamped to at least 1 and at most MUREL_MAX_SEQ, so next_pos has a slot for sequence 0 even
    // with an unusable limit in the header, which init refuses later.
    const int32_t n_seq_max = std::max(1, std::min(header.n_seq_max, MUREL_MAX_SEQ));
    std::vector<murel_pos> next_pos(static_cast<size_t>(n_seq_max), 0);
    if (header.memory) {
        // Generated positions continue where the memory ends: a last position of 9 gives 10, and
        // -1 gives 0.
        for (int32_t s = 0; s < n_seq_max; s++) next_pos[s] = header.memory->seq_pos_max(s) + 1;
    }
    const int32_t n = std::max(batch.n_tokens, 0);
    b->entries.resize(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; i++) {
        murel_batch_ext_entry& e = b->entries[i];
        // A count of zero or less leaves the entry without sequences, which the
        // allocator refuses; ids outside the limit are refused there too.
        const int32_t n_ids = batch.n_seq_id ? batch.n_seq_id[i] : 1;
        if (batch.seq_id) {
            for (int32_t j = 0; j < n_ids; j++) {
                const murel_seq_id s = batch.seq_id[i][j];
                if (std::find(e.seq_ids.begin(), e.seq_ids.end(), s) == e.seq_ids.end()) e.seq_ids.push_back(s);
            }
        } else if (n_ids > 0) {
            e.seq_ids.push_back(0);
        }
        if (batch.pos) {
            // Batches with tokens have one position per entry. Those without have one block of n
            // positions per dimension, so with n = 5 dimension 2 of entry 1 is read from index 11.
            if (batch.token) {
                e.pos[0] = batch.pos[i];
            } else {
                for (uint64_t k = 0; k < std::min<uint64_t>(header.n_pos_per_embd, 4); k++) {
                    e.pos[k] = batch.pos[i + k * static_cast<uint64_t>(n)];
                }
            }
        } else if (!e.seq_ids.empty()) {
            // A generated position follows the counter of the entry's first sequence, and only
            // that counter moves on. Ids outside the limit are skipped here so they don't index
            // past next_pos; init reports them.
            const murel_seq_id s0 = batch.seq_id ? batch.seq_id[i][0] : 0;
            if (s0 >= 0 && s0 < n_seq_max) e.pos[0] = next_pos[s0]++;
        }
        if (batch.token) e.token = batch.token[i];
        if (batch.embd) {
            // If tokens are present and the header has a state width, the embd array is read as
            // state embeddings, with rows of that width. Otherwise its rows are input embeddings,
            // and together with tokens they make dual entries.
            if (batch.token && header.n_embd_state != 0) {
                const float* row = batch.embd + header.n_embd_state * static_cast<uint64_t>(i);
                e.has_state = true;
                e.state_offset = b->state_data.size();
                b->state_data.insert(b->state_data.end(), row, row + header.n_embd_state);
            } else {
                const float* row = batch.embd + w * static_cast<uint64_t>(i);
                e.has_embd = true;
                e.embd_offset = b->embd_data.size();
                b->embd_data.insert(b->embd_data.end(), row, row + w);
                b->n_embd = w;
            }
        }
        // Without output marks only the last entry gives output.
        e.output = batch.logits ? batch.logits[i] != 0 : i == n - 1;
    }
    return b;
}
