// Loading of the diffusion transformer.
#include "dit_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "fatal.h"
#include "model_file.h"
#include "okto.h"

namespace {

// Passed to new_scheduler when load creates the scheduler.
const int k_sched_nodes = 8192;
// Floor for the record count given to weights.init, which otherwise takes twice the file's tensor
// count plus one for gdn_state. A file of 500 tensors gets 1400 records, one of 1000 gets 2001.
const int k_weight_tensors = 1400;
// Zero-based and inclusive, so layers 18 to 23 are six layers. They count for the backbone stack
// alone; load_stack refuses refiner tensors on any other layer.
const int32_t k_refiner_first = 18;
const int32_t k_refiner_last = 23;
// Values in one audio frame. It fixes the input width of target_proj and src_proj, the row width
// of the silence table and the output width of flow_head.
const int64_t k_latent = 128;

// Appended to a layer prefix, giving names such as backbone.layer.18.refiner_key. A layer holds
// all three or none.
const char* const k_refiner_suffixes[3] = {"refiner_key", "refiner_value", "refiner_scale"};

// Stack sizes past these are no diffusion transformer's. They bound what the
// load sizes from the keys alone, before any tensor backs them.
const uint32_t k_max_hidden_size = 65536;
const uint32_t k_max_head_size = 1024;  // head counts and widths, rotated dimensions, kernel taps
// 2^26 values are 256 MiB as F32. Both head sizes are capped at 1024 beforehand, so the product
// tested against this is at most 2^30 and cannot overflow 64 bits.
const int64_t k_max_gdn_state_values = int64_t(1) << 26;

}  // namespace

// Stops at the first bad value. An empty range returns true.
bool all_finite(const float* first, const float* last) {
    for (const float* p = first; p != last; ++p)
        if (!std::isfinite(*p)) return false;
    return true;
}

// Source rows run across all heads, so each head's slice is picked out of each of the 16 rows and
// converted. With 2 heads of width 4, row 3 of head 1 is read at 3 * 8 + 4 = 28 and written at (16
// + 3) * 4 = 76. The output needs room for 16 * heads * dim values.
void refiner_relayout(const float* raw, int64_t heads, int64_t dim, uint16_t* out) {
    for (int64_t h = 0; h < heads; ++h)
        for (int64_t j = 0; j < 16; ++j)
            ovra_fp32_to_fp16_row(raw + j * heads * dim + h * dim, out + (h * 16 + j) * dim, dim);
}

// Looks up names such as dit.backbone.hidden_size. A missing key and a stored 0 both give 0, so
// callers that need a value must reject 0 themselves.
int32_t DiT::stack_key_i32(const char* name, const char* key) const {
    const std::string full = std::string("dit.") + name + "." + key;
    const int64_t id = okto_find_key(file.okto, full.c_str());
    if (id < 0) return 0;
    // Values of 2^31 and more turn negative here. Callers in load_stack cast back to uint32_t,
    // which restores the stored number.
    return (int32_t)okto_get_val_u32(file.okto, id);
}

// As with the integer lookup, a missing key cannot be told from a stored zero.
float DiT::stack_key_f32(const char* name, const char* key) const {
    const std::string full = std::string("dit.") + name + "." + key;
    const int64_t id = okto_find_key(file.okto, full.c_str());
    if (id < 0) return 0.0f;
    return okto_get_val_f32(file.okto, id);
}

// For tensors that keep their stored layout. Refiner key and value tables go through
// load_refiner_kv instead, because their rows have to be reordered and narrowed to F16.
ovra_tensor* DiT::require_tensor(const char* name) { return weights.create_tensor(file, name); }

// Checks the stored record, converts the table into a staging buffer and queues that buffer for
// the upload at the end of load. The returned tensor therefore has no contents until
// weights.upload has run.
ovra_tensor* DiT::load_refiner_kv(const char* name, int64_t heads, int64_t dim) {
    const ovra_tensor* raw = ovra_get_tensor(file.meta_ctx, name);
    if (!(raw && raw->type == OVRA_TYPE_F32 && raw->ne[0] == heads * dim && raw->ne[1] == 16 &&
          ovra_nelements(raw) == 16 * heads * dim))
        dit_fatal("[DiT] FATAL: refiner table %s must be F32 rows of %lld values, 16 rows\n", name,
                  (long long)(heads * dim));
    // Reading the bytes as float relies on the F32 test above, and the relayout's read range
    // relies on the element count tested there.
    const float* src = reinterpret_cast<const float*>(file.raw_data(name));

    std::unique_ptr<uint16_t[]> buf(new uint16_t[(size_t)(heads * dim * 16)]);
    refiner_relayout(src, heads, dim, buf.get());

    // Dimensions are listed innermost first, matching the order refiner_relayout writes: values of
    // a row, then the 16 rows, then heads.
    ovra_tensor* t = ovra_new_tensor_3d(weights.ctx, OVRA_TYPE_F16, dim, 16, heads);
    ovra_set_name(t, name);
    // The queue entry borrows the buffer by raw pointer, so the buffer has to live until the
    // upload is done.
    weights.uploads.push_back({t, buf.get(), (size_t)(heads * dim * 16) * sizeof(uint16_t), 0});
    // Moving the unique_ptr hands over ownership without changing the buffer's address, so the
    // pointer queued above stays valid, even when this vector grows. load clears the vector after
    // the upload.
    refiner_staging.push_back(std::move(buf));
    return t;
}

// The name serves both as key prefix (dit.prompt.hidden_size) and as tensor prefix
// (prompt.layer.0.norm1). Sizes are read first because the per-layer checks and the refiner tables
// depend on them. Matrix dimensions are compared later, by check_stack_shapes.
void DiT::load_stack(DitStack& stack, const char* name) {
    auto size_key = [&](const char* key, uint32_t max) {
        // Comparing as unsigned keeps huge values from slipping under the limit as negatives: a
        // stored 4294967295 comes back as -1, is cast to 4294967295 again and fails. What passes
        // fits int32_t. Zero passes too, since a stack may lack the sizes of a layer kind it does
        // not use.
        const uint32_t v = (uint32_t)stack_key_i32(name, key);
        if (v > max) dit_fatal("[DiT] FATAL: dit.%s.%s is %u, more than %u\n", name, key, v, max);
        return (int32_t)v;
    };
    stack.hidden_size = size_key("hidden_size", k_max_hidden_size);
    stack.num_attention_heads = size_key("num_attention_heads", k_max_head_size);
    stack.num_key_value_heads = size_key("num_key_value_heads", k_max_head_size);
    stack.head_dim = size_key("head_dim", k_max_head_size);
    stack.rope_dimensions = size_key("rope_dimensions", k_max_head_size);
    stack.linear_num_value_heads = size_key("linear_num_value_heads", k_max_head_size);
    stack.linear_key_head_dim = size_key("linear_key_head_dim", k_max_head_size);
    stack.linear_conv_kernel_dim = size_key("linear_conv_kernel_dim", k_max_head_size);
    stack.rope_theta = stack_key_f32(name, "rope_theta");
    stack.rms_norm_eps = stack_key_f32(name, "rms_norm_eps");
    // The norm kernels take a finite epsilon of at least 0; anything else
    // would first show as an assertion in the first evaluation.
    if (!(stack.rms_norm_eps >= 0.0f && std::isfinite(stack.rms_norm_eps)))
        dit_fatal("[DiT] FATAL: dit.%s.rms_norm_eps is %g; it must be a finite number of at least 0\n", name,
                  (double)stack.rms_norm_eps);

    // The layer count must name the layers the file holds; a stack without
    // layers would leave its graph's inputs unused.
    const uint32_t n_layers = (uint32_t)stack_key_i32(name, "num_hidden_layers");
    if (n_layers == 0)
        dit_fatal("[DiT] FATAL: stack %s has no layers (dit.%s.num_hidden_layers is missing or 0)\n", name, name);
    const int64_t n_tensors = okto_get_n_tensors(file.okto);
    // Counts layers by probing for norm1 from index 0 until a name is missing, so a gap ends the
    // count: layers 0, 1 and 3 give 2. The tensor count bounds the loop.
    int64_t held = 0;
    while (held < n_tensors &&
           okto_find_tensor(file.okto, (std::string(name) + ".layer." + std::to_string(held) + ".norm1").c_str()) >= 0)
        ++held;
    if ((int64_t)n_layers != held)
        dit_fatal("[DiT] FATAL: dit.%s.num_hidden_layers is %u, but the file holds %lld %s layers\n", name, n_layers,
                  (long long)held, name);
    // Sized only once the count has been matched against the file, so a wrong key cannot ask for a
    // huge allocation. Fresh entries have null pointers, which later code reads as "this layer has
    // no such tensor".
    stack.layers.assign(n_layers, DitLayer());

    const bool is_backbone = strcmp(name, "backbone") == 0;
    for (int32_t i = 0; i < (int32_t)n_layers; ++i) {
        // The reference stays valid because the vector does not grow inside the loop.
        DitLayer& l = stack.layers[(size_t)i];
        const std::string prefix = std::string(name) + ".layer." + std::to_string(i) + ".";
        auto has = [&](const char* suffix) { return okto_find_tensor(file.okto, (prefix + suffix).c_str()) >= 0; };
        auto req = [&](const char* suffix) { return require_tensor((prefix + suffix).c_str()); };
        const bool refiner = is_backbone && i >= k_refiner_first && i <= k_refiner_last;

        // The comparison works both ways: layer 18 of the backbone without refiner_scale fails,
        // and so does layer 17 with one, or any refiner tensor in a text stack.
        for (const char* suffix : k_refiner_suffixes)
            if (has(suffix) != refiner)
                dit_fatal("[DiT] Incomplete or unexpected OKTO refiner at %s%s\n", prefix.c_str(), suffix);

        // The presence of attn.q decides the layer kind, and one stack may mix both kinds. Each
        // layer demands just the sizes of its own kind. The check below also guarantees that the
        // divisions by head width and key/value head count further on have a positive divisor.
        const bool attention = has("attn.q");
        // The graphs split activations into heads of these widths.
        if (attention ? (stack.head_dim <= 0 || stack.num_attention_heads <= 0 || stack.num_key_value_heads <= 0)
                      : (stack.linear_key_head_dim <= 0 || stack.linear_num_value_heads <= 0 ||
                         stack.linear_conv_kernel_dim <= 0))
            dit_fatal("[DiT] FATAL: %s is a %s layer but dit.%s has no head sizes for it\n", prefix.c_str(),
                      attention ? "full-attention" : "gated delta-net", name);
        if (refiner) {
            const int64_t dim = attention ? stack.head_dim : stack.linear_key_head_dim;
            if (dim <= 0) dit_fatal("[DiT] FATAL: refiner at %s has no head width\n", prefix.c_str());
            // Integer division drops a remainder here: a hidden size of 1000 with width 64 gives
            // 15 heads covering 960 values. check_stack_shapes later rejects such a stack because
            // 40 values are left over.
            const int64_t heads = stack.hidden_size / dim;
            l.refiner_key = load_refiner_kv((prefix + "refiner_key").c_str(), heads, dim);
            l.refiner_value = load_refiner_kv((prefix + "refiner_value").c_str(), heads, dim);
            l.refiner_scale = req("refiner_scale");
            if (l.refiner_scale->type != OVRA_TYPE_F32 || ovra_nelements(l.refiner_scale) != 1)
                dit_fatal("[DiT] FATAL: %srefiner_scale must be one F32 value\n", prefix.c_str());
        }

        l.norm1 = req("norm1");
        l.norm2 = req("norm2");
        // Matrices that read one input are loaded as one where they can be, so that one product
        // with one wait does the work of several, and the narrow ones share the wide one's pass.
        // Each member is a view of the joined matrix, or its own tensor where the parts cannot join.
        auto join = [&](const char* suffix, std::initializer_list<std::pair<const char*, ovra_tensor**>> members) {
            // Full tensor names in member order; the parts that come back are assigned in that
            // same order.
            std::vector<std::string> full;
            for (const auto& m : members) full.push_back(prefix + m.first);
            std::vector<ovra_tensor*> parts;
            ovra_tensor* joined = weights.create_joined(file, prefix + suffix, full, parts);
            // Counts members and hides the layer index of the same name, which is already baked
            // into prefix.
            size_t i = 0;
            // A null result means the matrices could not be joined, and each member is then loaded
            // by itself. Either way the member pointers get set, so code may use them without
            // looking at the joined one.
            for (const auto& m : members) *m.second = joined ? parts[i++] : req(m.first);
            return joined;
        };
        l.mlp_gate_up = join("mlp.gate+up", {{"mlp.gate", &l.mlp_gate}, {"mlp.up", &l.mlp_up}});
        l.mlp_down = req("mlp.down");
        if (attention) {
            // The order of the members is the row order of the joined matrix: queries, then keys,
            // then values.
            l.attn_qkv = join("attn.q+k+v", {{"attn.q", &l.attn_q}, {"attn.k", &l.attn_k}, {"attn.v", &l.attn_v}});
            l.attn_o = req("attn.o");
            l.attn_q_norm = req("attn.q_norm");
            l.attn_k_norm = req("attn.k_norm");
        } else {
            // A non-null gdn_qkv marks a delta-net layer; load uses it to find the layers whose
            // head sizes must match the backbone's.
            l.gdn_qkv = req("gdn.qkv");
            l.gdn_z = req("gdn.z");
            l.gdn_a = req("gdn.a");
            l.gdn_b = req("gdn.b");
            l.gdn_out = req("gdn.out");
            l.gdn_conv = req("gdn.conv");
            l.gdn_dt_bias = req("gdn.dt_bias");
            l.gdn_decay = req("gdn.decay");
            l.gdn_norm = req("gdn.norm");
        }
    }
    stack.norm = require_tensor((std::string(name) + ".norm").c_str());
}

namespace {

// Shape checks against one model file, matrices as [input, output].
struct ShapeCheck {
    const char* path;
    void vec(const ovra_tensor* t, int64_t n) const { require_dims("[DiT]", path, t, {n}); }
    void mat(const ovra_tensor* t, int64_t in, int64_t out) const { require_dims("[DiT]", path, t, {in, out}); }
};

// The shapes a stack's layer computations take;
// the MLP width and the stack's sizes come from the file.
void check_stack_shapes(const char* path, const char* name, const DitStack& s) {
    const ShapeCheck c{path};
    const int64_t d = s.hidden_size;
    // Zero gets through load_stack's upper-limit check, so it is caught here before any width is
    // compared with it.
    if (d <= 0) dit_fatal("[DiT] FATAL: %s: dit.%s.hidden_size is missing or 0\n", path, name);
    for (const DitLayer& l : s.layers) {
        c.vec(l.norm1, d);
        c.vec(l.norm2, d);
        // No key gives the MLP width. It is taken from the gate matrix, and the up and down
        // matrices must agree with it.
        const int64_t ffn = l.mlp_gate->ne[1];
        c.mat(l.mlp_gate, d, ffn);
        c.mat(l.mlp_up, d, ffn);
        c.mat(l.mlp_down, ffn, d);
        // Set in both branches, and positive because load_stack has already refused layers without
        // head sizes. The remainder test at the end of the loop depends on that.
        int64_t dim;
        if (l.attn_q) {
            const int64_t D = s.head_dim, Hq = s.num_attention_heads, Hkv = s.num_key_value_heads;
            // Each key/value head serves a whole group of query heads.
            if (Hq % Hkv != 0)
                dit_fatal("[DiT] FATAL: %s: dit.%s has %lld query heads, not a multiple of its %lld key/value heads\n",
                          path, name, (long long)Hq, (long long)Hkv);
            // Dimensions turn in pairs, inside the head.
            if (s.rope_dimensions > D || s.rope_dimensions % 2 != 0)
                dit_fatal("[DiT] FATAL: %s: dit.%s.rope_dimensions is %d; it must be even and at most head_dim "
                          "%lld\n",
                          path, name, s.rope_dimensions, (long long)D);
            // The query matrix gives twice the width that attn_o takes. With D = 64, Hq = 16 and
            // Hkv = 4 it yields 2048 values, keys and values 256 each, and attn_o reads 1024.
            c.mat(l.attn_q, d, 2 * D * Hq);
            c.mat(l.attn_k, d, D * Hkv);
            c.mat(l.attn_v, d, D * Hkv);
            c.mat(l.attn_o, D * Hq, d);
            c.vec(l.attn_q_norm, D);
            c.vec(l.attn_k_norm, D);
            dim = D;
        } else {
            const int64_t H = s.linear_num_value_heads, dk = s.linear_key_head_dim;
            // Query, key and value share one matrix, hence the factor 3: 8 heads of width 32 give
            // 768 outputs. gdn_z gives 256 and gdn_a and gdn_b one value per head, 8 each.
            c.mat(l.gdn_qkv, d, 3 * H * dk);
            c.mat(l.gdn_z, d, H * dk);
            c.mat(l.gdn_a, d, H);
            c.mat(l.gdn_b, d, H);
            c.mat(l.gdn_out, H * dk, d);
            // One value per qkv channel and kernel tap, with the channels as the inner dimension.
            c.mat(l.gdn_conv, 3 * H * dk, s.linear_conv_kernel_dim);
            c.vec(l.gdn_dt_bias, H);
            c.vec(l.gdn_decay, H);
            c.vec(l.gdn_norm, dk);
            dim = dk;
        }
        // The refiner reads the layer's output as heads of the mixer's width.
        if (l.refiner_key && d % dim != 0)
            dit_fatal("[DiT] FATAL: %s: dit.%s.hidden_size %lld is not a whole number of %lld-wide refiner heads\n",
                      path, name, (long long)d, (long long)dim);
    }
    c.vec(s.norm, d);
}

// A raw table read in place: its stored record, checked for type and row width.
const ovra_tensor* raw_table(const MappedOktoFile& file, const char* name, ovra_type type, int64_t width) {
    const ovra_tensor* t = ovra_get_tensor(file.meta_ctx, name);
    if (!t) dit_fatal("[DiT] FATAL: table %s is missing\n", name);
    // A table of one row may be stored with a single dimension, as ne[1] is then 1. More than two
    // dimensions are refused because ne[1] alone would no longer be the row count that load keeps.
    if (t->type != type || t->ne[0] != width || ovra_n_dims(t) > 2 || t->ne[1] < 1)
        dit_fatal("[DiT] FATAL: table %s must be %s rows of %lld values\n", name, ovra_type_name(type),
                  (long long)width);
    return t;
}

}  // namespace

// Runs in a fixed order: open the file and check its keys, acquire backends, create the weight
// records, compare shapes, then upload and take pointers to the raw tables. Shape errors thus end
// the process before the upload starts.
void DiT::load(const char* path, const char* expected_refiner) {
    const char* shown = path ? path : "(no --dit)";
    if (!path || !file.open(path)) dit_fatal("[DiT] FATAL: cannot load %s\n", shown);

    // The type is tested as well as the presence, since the value is read as a string below.
    const int64_t hash_id = okto_find_key(file.okto, "dit.refiner.sha256");
    if (hash_id < 0 || okto_get_kv_type(file.okto, hash_id) != OKTO_TYPE_STRING)
        dit_fatal("[DiT] dit.okto has no refiner (layers 18-23); without it the audio sounds wrong. Download the "
                  "DiT weights again with `velotune download` and reconvert dit.okto.\n");
    // A null expected_refiner skips the comparison, but the key must still be present.
    if (expected_refiner && std::string(okto_get_val_str(file.okto, hash_id)) != expected_refiner)
        dit_fatal("[DiT] OKTO refiner differs from source. Reconvert dit.okto.\n");

    // The time grid divides by a function of the shift; zero or less gives no grid.
    const int64_t shift_id = okto_find_key(file.okto, "dit.shift");
    shift = shift_id < 0 ? 0.0f : okto_get_val_f32(file.okto, shift_id);
    // A missing key arrives here as 0 and is refused. Writing the test as a negated comparison
    // also catches NaN, and isfinite catches infinity.
    if (!(shift > 0.0f) || !std::isfinite(shift))
        dit_fatal("[DiT] FATAL: %s: dit.shift must be a positive number (got %g)\n", path, (double)shift);

    backends = acquire_backends("DiT");
    // Set right after acquiring, so that release gives back exactly the reference taken here and
    // does nothing for an object that was not loaded.
    holds_backends = true;
    sched = backends.new_scheduler(k_sched_nodes);
    // Room for every tensor of a file with more layers than usual, and the state.
    const int64_t n_file_tensors = okto_get_n_tensors(file.okto);
    // (a matrix joined from several adds one record to their views).
    weights.init((int)std::min<int64_t>(std::max<int64_t>(k_weight_tensors, 2 * n_file_tensors + 1), INT32_MAX));

    load_stack(backbone, "backbone");
    load_stack(prompt, "prompt");
    load_stack(lyric, "lyric");

    // These tensors are fetched by name first. Their widths are compared further down, once the
    // hidden sizes of all three stacks are known.
    target_proj_weight = require_tensor("target_proj.weight");
    target_proj_bias = require_tensor("target_proj.bias");
    src_proj_weight = require_tensor("src_proj.weight");
    src_proj_bias = require_tensor("src_proj.bias");
    prompt_proj_weight = require_tensor("prompt_proj.weight");
    prompt_proj_bias = require_tensor("prompt_proj.bias");
    lyric_proj_weight = require_tensor("lyric_proj.weight");
    lyric_proj_bias = require_tensor("lyric_proj.bias");
    proj_in_target = require_tensor("proj_in.target");
    proj_in_static = require_tensor("proj_in.static");
    proj_in_bias = require_tensor("proj_in.bias");
    proj_out_weight = require_tensor("proj_out.weight");
    proj_out_bias = require_tensor("proj_out.bias");
    flow_head_weight = require_tensor("flow_head.weight");
    flow_head_bias = require_tensor("flow_head.bias");
    t_embed_mlp0_weight = require_tensor("t_embed.mlp.0.weight");
    t_embed_mlp0_bias = require_tensor("t_embed.mlp.0.bias");
    t_embed_mlp2_weight = require_tensor("t_embed.mlp.2.weight");
    t_embed_mlp2_bias = require_tensor("t_embed.mlp.2.bias");
    mask_embed = require_tensor("mask_embed");
    time_embed = require_tensor("time_embed");
    token_embed = require_tensor("velotune_token_embed");
    token_proj = require_tensor("velotune_token_proj");
    null_vocal = require_tensor("null_vocal");

    // The time features fill the whole input from cos/sin pairs, and the
    // output is read as 128 values a frame.
    if (t_embed_mlp0_weight->ne[0] % 2 != 0)
        dit_fatal("[DiT] FATAL: %s: t_embed.mlp.0.weight takes an odd number (%lld) of time features\n", path,
                  (long long)t_embed_mlp0_weight->ne[0]);
    if (flow_head_weight->ne[1] != k_latent)
        dit_fatal("[DiT] FATAL: %s: flow_head.weight gives %lld values a frame, not 128\n", path,
                  (long long)flow_head_weight->ne[1]);
    if (mask_embed->ne[1] < 2)
        dit_fatal("[DiT] FATAL: %s: mask_embed needs rows for padding and real frames\n", path);
    // Every gated delta-net layer starts from the backbone-sized zero state.
    for (const DitStack* s : {&prompt, &lyric})
        for (const DitLayer& l : s->layers)
            if (l.gdn_qkv && (s->linear_key_head_dim != backbone.linear_key_head_dim ||
                              s->linear_num_value_heads != backbone.linear_num_value_heads))
                dit_fatal("[DiT] FATAL: %s: text-stack delta-net heads differ from the backbone's\n", path);

    // Both are 0 when the backbone has no delta-net sizes. The size test then passes and gdn_state
    // becomes a one-value placeholder. At the limit, 512 x 512 x 256 is exactly 2^26 and passes;
    // 257 heads would not.
    const int64_t k = backbone.linear_key_head_dim;
    const int64_t h = backbone.linear_num_value_heads;
    if (k * k * h > k_max_gdn_state_values)
        dit_fatal("[DiT] FATAL: %s: a delta-net state of %lld x %lld x %lld values is too large\n", path,
                  (long long)k, (long long)k, (long long)h);
    check_stack_shapes(path, "backbone", backbone);
    check_stack_shapes(path, "prompt", prompt);
    check_stack_shapes(path, "lyric", lyric);
    {
        const ShapeCheck c{path};
        const int64_t d = backbone.hidden_size;
        // These inner widths have no keys. Each is read from one tensor and then required of those
        // that use it, so the output of target_proj, for example, must equal the input of
        // proj_in.target.
        const int64_t wt = target_proj_weight->ne[1], ws = src_proj_weight->ne[1], wo = proj_out_weight->ne[1];
        const int64_t wm = mask_embed->ne[0], we = time_embed->ne[0], wc = token_embed->ne[0];
        const int64_t wh = t_embed_mlp0_weight->ne[1];
        c.mat(target_proj_weight, k_latent, wt);
        c.vec(target_proj_bias, wt);
        c.mat(src_proj_weight, k_latent, ws);
        c.vec(src_proj_bias, ws);
        // The text stacks may have hidden sizes of their own; these projections bring them to the
        // backbone's width.
        c.mat(prompt_proj_weight, prompt.hidden_size, d);
        c.vec(prompt_proj_bias, d);
        c.mat(lyric_proj_weight, lyric.hidden_size, d);
        c.vec(lyric_proj_bias, d);
        c.mat(mask_embed, wm, mask_embed->ne[1]);
        c.mat(time_embed, we, time_embed->ne[1]);
        c.mat(proj_in_target, wt, d);
        // The static input is the source projection, mask row and time row side by side, so its
        // width is their sum: 512, 64 and 64 would need 640.
        c.mat(proj_in_static, ws + wm + we, d);
        c.vec(proj_in_bias, d);
        c.mat(token_embed, wc, token_embed->ne[1]);
        c.mat(token_proj, wc, d);
        c.mat(proj_out_weight, d, wo);
        c.vec(proj_out_bias, wo);
        c.mat(flow_head_weight, wo, k_latent);
        c.vec(flow_head_bias, k_latent);
        c.mat(t_embed_mlp0_weight, t_embed_mlp0_weight->ne[0], wh);
        c.vec(t_embed_mlp0_bias, wh);
        c.mat(t_embed_mlp2_weight, wh, d);
        c.vec(t_embed_mlp2_bias, d);
        // Only the number of values matters here, so the vector may be stored with extra
        // dimensions of size 1.
        if (ovra_nelements(null_vocal) != d)
            dit_fatal("[DiT] FATAL: %s: null_vocal holds %lld values, the backbone is %lld wide\n", path,
                      (long long)ovra_nelements(null_vocal), (long long)d);
        // These join the sequence as float rows: the token is taken as it is
        // stored, table rows are widened unless the table holds integers.
        if (null_vocal->type != OVRA_TYPE_F32)
            dit_fatal("[DiT] FATAL: %s: null_vocal is %s, the model needs F32\n", path, ovra_type_name(null_vocal->type));
        for (const ovra_tensor* t : {mask_embed, time_embed, token_embed})
            if (t->type == OVRA_TYPE_I32)
                dit_fatal("[DiT] FATAL: %s: table %s holds integers, the model needs float rows\n", path,
                          ovra_get_name(t));
    }

    // Each dimension is at least 1, so the tensor is valid even for a model without delta-net
    // layers.
    gdn_state = ovra_new_tensor_4d(weights.ctx, OVRA_TYPE_F32, std::max<int64_t>(k, 1), std::max<int64_t>(k, 1),
                                   std::max<int64_t>(h, 1), 1);
    ovra_set_name(gdn_state, "gdn_state");
    {
        const size_t bytes = ovra_nbytes(gdn_state);
        // The trailing parentheses zero the buffer; without them the state would start from
        // indeterminate bytes.
        std::unique_ptr<uint8_t[]> zeros(new uint8_t[bytes]());
        // As with the refiner tables, the queue borrows the pointer, and weights.staging takes
        // ownership on the next line.
        weights.uploads.push_back({gdn_state, zeros.get(), bytes, 0});
        weights.staging.push_back(std::move(zeros));
    }

    // Token embeddings must be as wide as the stack they feed. The tables are checked before the
    // upload, and the F16 and F32 types required here are what the pointer casts below rely on.
    const ovra_tensor* pe = raw_table(file, "prompt.embed", OVRA_TYPE_F16, prompt.hidden_size);
    const ovra_tensor* le = raw_table(file, "lyric.embed", OVRA_TYPE_F16, lyric.hidden_size);
    const ovra_tensor* si = raw_table(file, "silence", OVRA_TYPE_F32, k_latent);

    if (!weights.upload(backends.main)) std::exit(1);
    // The queued uploads point into these buffers, so they can be dropped only after the upload
    // has returned.
    refiner_staging.clear();

    // These three point straight into the file mapping and are not uploaded, so the file has to
    // stay open for as long as the model is used.
    prompt_embed = reinterpret_cast<const uint16_t*>(file.raw_data("prompt.embed"));
    lyric_embed = reinterpret_cast<const uint16_t*>(file.raw_data("lyric.embed"));
    silence = reinterpret_cast<const float*>(file.raw_data("silence"));
    prompt_embed_rows = (int32_t)pe->ne[1];
    lyric_embed_rows = (int32_t)le->ne[1];
    silence_rows = (int32_t)si->ne[1];
    time_rows = (int32_t)time_embed->ne[1];

    graph_ctx = nullptr;
    // Marks the cached generation graph as absent, so the first evaluation has nothing to reuse.
    graph_frames = -1;
}

// Checks the codes, then hands the sampler the silence table, the sizes and a callback for model
// evaluation; dit_generate drives the steps.
std::vector<float> DiT::generate(const DitRequest& request) {
    // Codes index the code-token table of the graph.
    const int64_t n_codes = token_embed->ne[1];
    for (size_t i = 0; i < request.codes.size(); ++i)
        if (request.codes[i] < 0 || request.codes[i] >= n_codes)
            dit_fatal("[DiT] FATAL: code %zu is %d, outside 0 .. %lld\n", i, request.codes[i],
                      (long long)n_codes - 1);
    DitSamplerModel m;
    m.silence = silence;
    m.silence_rows = silence_rows;
    m.time_rows = time_rows;
    m.shift = shift;
    // The callback captures this, and the silence pointer refers to the mapping, so the model must
    // not be released while dit_generate runs.
    m.evaluate = [this](const DitStepInputs& in, const float* x, float t, float* out) { evaluate(in, x, t, out); };
    return dit_generate(m, request);
}

// Called by the destructor as well, possibly after an explicit call, so pointers and flags are
// reset once their resource is gone.
void DiT::release() {
    if (graph_ctx) {
        ovra_free(graph_ctx);
        graph_ctx = nullptr;
        graph = nullptr;
    }
    // Resetting the frame count together with the context keeps a later call from taking the freed
    // graph for a cached one.
    graph_frames = -1;
    ovra_backend_sched_free(sched);
    sched = nullptr;
    // Freed while the backend reference is still held, since the weights were uploaded to that
    // backend.
    weights.free();
    refiner_staging.clear();
    // Ends the life of the prompt, lyric and silence tables, which are pointers into this mapping.
    file.close();
    if (holds_backends) {
        release_backends();
        holds_backends = false;
    }
}
