// The input of next-token-prediction graphs: token ids or embedding rows
// with the hidden state each token continues from.
#include "murel-graph-context.h"

#include <cstring>
#include <stdexcept>

// Copies one micro-batch into the tensors the builders below created. Which of state_rows and h is
// set records the route build_inp_mtp_h() took, and so decides which state data the micro-batch
// has to bring. A null micro-batch leaves the tensors as they are. The checks that throw run
// before the first upload.
void llm_graph_input_embd_h::set_input(const murel_ubatch* ub) {
    if (!ub) return;
    const murel_ubatch& ubatch = *ub;
    // A micro-batch the graph was not built for is refused, not a stop of the process.
    const auto require = [](bool ok, const char* what) {
        if (!ok) throw std::runtime_error(what);
    };
    require(!ubatch.is_mixed(), "mixed token/embd ubatch is not supported here");
    require(ubatch.token != nullptr || ubatch.embd != nullptr, "the micro-batch has neither tokens nor embeddings");
    if (state_rows) {
        require(ubatch.data && ubatch.data->embd_state_row.size() == size_t(ubatch.n_tokens),
                "this graph reads a state row for every token");
    } else if (h) {
        require(ubatch.embd_state != nullptr,
                "this graph requires a state embedding, see murel_batch_ext_set_embd_state()");
    }
    if (ubatch.token) {
        if (tokens) ovra_backend_tensor_set(tokens, ubatch.token, 0, size_t(ubatch.n_tokens) * sizeof(int32_t));
    } else {
        // Reached only without token ids. The widths must match because the byte count comes from
        // n_embd: a width of 4 and 3 tokens copy 4 * 3 * 4 = 48 bytes.
        require(embd && n_embd == embd->ne[0], "the embedding rows are not as wide as the graph's input");
        ovra_backend_tensor_set(embd, ubatch.embd, 0, size_t(n_embd) * ubatch.n_tokens * sizeof(float));
    }
    if (state_rows) {
        ovra_backend_tensor_set(state_rows, ubatch.data->embd_state_row.data(), 0,
                                size_t(ubatch.n_tokens) * sizeof(int32_t));
    } else if (h) {
        if (n_embd_state != h->ne[0]) OVRA_ABORT("n_embd_state == h->ne[0]");
        ovra_backend_tensor_set(h, ubatch.embd_state, 0, size_t(n_embd_state) * ubatch.n_tokens * sizeof(float));
    }
}

// Each kind of data the micro-batch carries needs a matching tensor with the same token count. Ids
// are counted along the first dimension, embeddings and states along the second, where each token
// is a row.
bool llm_graph_input_embd_h::can_reuse(const llm_graph_params& params) {
    const murel_ubatch& u = params.ubatch;
    const int64_t n = u.n_tokens;
    bool ok = true;
    if (u.token) ok &= tokens != nullptr && tokens->ne[0] == n;
    if (u.embd) ok &= embd != nullptr && embd->ne[1] == n;
    if (u.embd_state) ok &= h != nullptr && h->ne[1] == n;
    const bool rows = u.data && !u.data->embd_state_row.empty();
    // Compared both ways, since a graph that gathers states by row index has other nodes than one
    // that takes them as floats.
    ok &= rows == (state_rows != nullptr);
    if (state_rows) ok &= state_rows->ne[0] == n;
    return ok;
}

// Yields one hidden state per token, either gathered from h_nextn_src by row index or fed in as a
// float matrix. Just one of inp->state_rows and inp->h is set, which set_input() relies on.
ovra_tensor* llm_graph_context::build_inp_mtp_h(llm_graph_input_embd_h* inp, int64_t n_embd_state) const {
    if (ubatch.data && !ubatch.data->embd_state_row.empty()) {
        if (!(h_nextn_src != nullptr && h_nextn_src->ne[0] == n_embd_state))
            OVRA_ABORT("h_nextn_src != nullptr && h_nextn_src->ne[0] == n_embd_state");
        inp->state_rows = ovra_new_tensor_1d(ctx0, OVRA_TYPE_I32, n_tokens);
        ovra_set_input(inp->state_rows);
        ovra_set_name(inp->state_rows, "mtp_h_rows");
        return ovra_get_rows(ctx0, h_nextn_src, inp->state_rows);
    }
    inp->h = ovra_new_tensor_2d(ctx0, OVRA_TYPE_F32, n_embd_state, n_tokens);
    ovra_set_input(inp->h);
    ovra_set_name(inp->h, "mtp_h_input");
    return inp->h;
}

ovra_tensor* llm_graph_context::build_inp_mtp(ovra_tensor* table, int64_t n_embd_state, int il,
                                              ovra_tensor** h) const {
    auto inp = std::make_unique<llm_graph_input_embd_h>(int64_t(hparams.n_embd_inp()), n_embd_state);
    ovra_tensor* tok = nullptr;
    if (ubatch.token) {
        inp->tokens = ovra_new_tensor_1d(ctx0, OVRA_TYPE_I32, n_tokens);
        ovra_set_input(inp->tokens);
        cb(inp->tokens, "inp_tokens", -1);
        res->t_tokens = inp->tokens;
        tok = ovra_get_rows(ctx0, table, inp->tokens);
    } else {
        inp->embd = ovra_new_tensor_2d(ctx0, OVRA_TYPE_F32, inp->n_embd, n_tokens);
        ovra_set_input(inp->embd);
        tok = inp->embd;
    }
    cb(tok, "mtp_tok_embd", il);
    *h = build_inp_mtp_h(inp.get(), n_embd_state);
    // Ownership passes to res here, so inp must be complete by now: its members can no longer be
    // reached through this pointer afterwards.
    res->add_input(std::move(inp));
    return tok;
}

ovra_tensor* llm_graph_context::build_mtp_eh_proj(const murel_layer& l, ovra_tensor* tok, ovra_tensor* h, int il,
                                                  llm_norm_type norm) const {
    ovra_tensor* hn = build_norm(h, l.nextn.hnorm, nullptr, norm, il);
    cb(hn, "mtp_hnorm", il);
    ovra_tensor* en = build_norm(tok, l.nextn.enorm, nullptr, norm, il);
    cb(en, "mtp_enorm", il);
    // Joins along the row width, embedding first: widths 4 and 4 give 8. The projection's weights
    // are tied to that order, so swapping the two would pair them with the wrong half.
    ovra_tensor* cat = ovra_concat(ctx0, en, hn, 0);
    cb(cat, "mtp_concat", il);
    ovra_tensor* x = build_lora_mm(l.nextn.eh_proj, cat, l.nextn.eh_proj_s);
    cb(x, "mtp_eh_proj", il);
    return x;
}

ovra_tensor* llm_graph_context::build_nextn_output_norm(ovra_tensor* x, ovra_tensor* norm_w, llm_norm_type norm,
                                                        ovra_tensor* out_ids, bool unmasked) const {
    ovra_tensor* h = build_norm(x, norm_w, nullptr, norm, -1);
    cb(h, "h_nextn", -1);
    res->t_h_nextn = h;
    // t_h_nextn was stored above with all rows of x, as build_h_nextn_dev_copy() needs one per
    // token; only t_embd and the return value are narrowed to the output rows.
    if (unmasked && out_ids) h = ovra_get_rows(ctx0, h, out_ids);
    cb(h, "result_norm", -1);
    res->t_embd = h;
    return h;
}
