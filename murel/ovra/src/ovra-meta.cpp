// Meta device and buffer type: several member devices presented as one, with
// tensors split among the members' buffers.

#include "ovra-meta-impl.h"

#include <memory>

// ---- split states ----

const char* ovra_backend_split_axis_name(enum ovra_backend_split_axis axis) {
    // There is no default case, so a value outside the listed ones leaves the switch and reaches
    // the abort instead of returning a made-up name.
    switch (axis) {
        case OVRA_BACKEND_SPLIT_AXIS_0: return "0";
        case OVRA_BACKEND_SPLIT_AXIS_1: return "1";
        case OVRA_BACKEND_SPLIT_AXIS_2: return "2";
        case OVRA_BACKEND_SPLIT_AXIS_3: return "3";
        case OVRA_BACKEND_SPLIT_AXIS_MIRRORED: return "MIRRORED";
        case OVRA_BACKEND_SPLIT_AXIS_PARTIAL: return "PARTIAL";
        case OVRA_BACKEND_SPLIT_AXIS_NONE: return "NONE";
        case OVRA_BACKEND_SPLIT_AXIS_UNKNOWN: return "UNKNOWN";
    }
    OVRA_ABORT("fatal error");
}

// Builds the simplest state: one segment repeated once, with every size zeroed. With n_segments
// and nr[0] both 1, ovra_meta_share returns ne[j] unchanged, so a caller can fill in one size per
// member and leave the rest alone.
ovra_meta_ss ovra_backend_meta_split_state_make(ovra_backend_split_axis axis) {
    ovra_meta_ss ss;
    memset(&ss, 0, sizeof(ss));
    ss.axis = axis;
    ss.nr[0] = 1;
    ss.n_segments = 1;
    return ss;
}

// The range is half open, and the signed parameter lets negative values be rejected as well.
bool ovra_meta_axis_is_dim(int axis) { return axis >= 0 && axis < OVRA_MAX_DIMS; }

// Sums what member j holds along the split axis. ne is laid out segment by segment with n_bufs
// entries each, and segment s occurs nr[s] times. With n_bufs = 2, nr = {2, 1} and ne = {3, 1, 4,
// 4}, member 0 gets 2*3 + 1*4 = 10 and member 1 gets 2*1 + 1*4 = 6. n_bufs must be the stride ne
// was filled with, or sizes of other members are read.
int64_t ovra_meta_share(const ovra_meta_ss& ss, size_t n_bufs, size_t j) {
    int64_t sum = 0;
    for (uint32_t s = 0; s < ss.n_segments; s++) sum += (int64_t)ss.nr[s] * ss.ne[s * n_bufs + j];
    return sum;
}

// Compares total shares per member, not the segments themselves. For two members, nr = {2}, ne =
// {3, 1} equals nr = {1, 1}, ne = {3, 1, 3, 1}, since both give shares 6 and 2. Both states must
// use the same n_bufs.
bool ovra_backend_meta_split_states_equal(const struct ovra_backend_meta_split_state* a,
                                          const struct ovra_backend_meta_split_state* b, size_t n_bufs) {
    if (a->axis != b->axis) return false;
    for (size_t j = 0; j < n_bufs; j++) {
        if (ovra_meta_share(*a, n_bufs, j) != ovra_meta_share(*b, n_bufs, j)) return false;
    }
    return true;
}

// ---- device ----

static const char* meta_dev_get_name(ovra_backend_dev_t dev);

// The address of the get_name callback serves as the type tag, so no separate marker is stored.
// Null is accepted and yields false, which meta_dev_supports_buft relies on for buffer types
// without a device.
bool ovra_backend_dev_is_meta(ovra_backend_dev_t dev) {
    return dev != nullptr && dev->iface.get_name == meta_dev_get_name;
}

// Checked access to the context: the cast is valid only because the assertion has first
// established that this is a meta device.
ovra_backend_meta_device_context* ovra_backend_meta_dev_ctx(ovra_backend_dev_t dev) {
    OVRA_ASSERT(ovra_backend_dev_is_meta(dev));
    return static_cast<ovra_backend_meta_device_context*>(dev->context);
}

static const char* meta_dev_get_name(ovra_backend_dev_t dev) { return ovra_backend_meta_dev_ctx(dev)->name.c_str(); }

static const char* meta_dev_get_description(ovra_backend_dev_t dev) {
    return ovra_backend_meta_dev_ctx(dev)->description.c_str();
}

// Reports the sum over the members, so 8 GiB and 16 GiB of total memory appear as 24 GiB. A device
// listed twice would be counted twice.
static void meta_dev_get_memory(ovra_backend_dev_t dev, size_t* free, size_t* total) {
    *free = 0;
    *total = 0;
    for (ovra_backend_dev_t d : ovra_backend_meta_dev_ctx(dev)->simple_devs) {
        size_t f = 0, t = 0;
        ovra_backend_dev_memory(d, &f, &t);
        *free += f;
        *total += t;
    }
}

static enum ovra_backend_device_type meta_dev_get_type(ovra_backend_dev_t dev) {
    OVRA_ASSERT(ovra_backend_dev_is_meta(dev));
    return OVRA_BACKEND_DEVICE_TYPE_META;
}

// The string pointers refer to the context's own strings and stay valid because the registry keeps
// the context.
static void meta_dev_get_props(ovra_backend_dev_t dev, struct ovra_backend_dev_props* props) {
    ovra_backend_meta_device_context* ctx = ovra_backend_meta_dev_ctx(dev);
    props->name = ctx->name.c_str();
    props->description = ctx->description.c_str();
    meta_dev_get_memory(dev, &props->memory_free, &props->memory_total);
    props->type = OVRA_BACKEND_DEVICE_TYPE_META;
    props->device_id = nullptr;
    // A capability is offered only if each member has it. Starting from true is sound because a
    // meta device is created with at least one member.
    bool async = true, load_from_host = true;
    for (ovra_backend_dev_t d : ctx->simple_devs) {
        struct ovra_backend_dev_props p;
        ovra_backend_dev_get_props(d, &p);
        async = async && p.caps.async;
        load_from_host = load_from_host && p.caps.load_from_host;
    }
    props->caps.async = async;
    // The buffer_from_host_ptr and events flags must agree with the null entries in
    // meta_device_iface; turning one on requires implementing the matching callbacks.
    props->caps.host_buffer = false;
    props->caps.buffer_from_host_ptr = false;
    props->caps.events = false;
    props->caps.load_from_host = load_from_host;
    props->caps.direct_host_upload = false;
}

static ovra_backend_buffer_type_t meta_dev_get_buffer_type(ovra_backend_dev_t dev) {
    return ovra_backend_meta_device_get_buffer_type(dev);
}

// Yields a host buffer type only when the members all return the same one. A member without one,
// or two members with different ones, makes the result null.
static ovra_backend_buffer_type_t meta_dev_get_host_buffer_type(ovra_backend_dev_t dev) {
    ovra_backend_buffer_type_t host = nullptr;
    for (ovra_backend_dev_t d : ovra_backend_meta_dev_ctx(dev)->simple_devs) {
        ovra_backend_buffer_type_t b = ovra_backend_dev_host_buffer_type(d);
        if (b == nullptr || (host != nullptr && b != host)) return nullptr;
        host = b;
    }
    return host;
}

static bool meta_dev_supports_op(ovra_backend_dev_t dev, const struct ovra_tensor* op) {
    ovra_backend_meta_device_context* ctx = ovra_backend_meta_dev_ctx(dev);
    // This form is refused before the members are asked, so their own support for it makes no
    // difference.
    if (op->op == OVRA_OP_FLASH_ATTN_EXT && ovra_flash_attn_ext_has_indexed_bias(op)) return false;
    // One refusal is enough to reject the operation, as the members are presented as a single
    // device.
    for (ovra_backend_dev_t d : ctx->simple_devs) {
        if (!ovra_backend_dev_supports_op(d, op)) return false;
    }
    return true;
}

// Accepts buffer types of other meta devices too, provided they have the same members in the same
// order: {A, B} does not match {B, A}. The split callback and its user data are not compared. A
// plain buffer type is rejected, even one belonging to a member.
static bool meta_dev_supports_buft(ovra_backend_dev_t dev, ovra_backend_buffer_type_t buft) {
    ovra_backend_meta_device_context* ctx = ovra_backend_meta_dev_ctx(dev);
    ovra_backend_dev_t other = ovra_backend_buft_get_device(buft);
    if (!ovra_backend_dev_is_meta(other)) return false;
    return ovra_backend_meta_dev_ctx(other)->simple_devs == ctx->simple_devs;
}

// Copied by value into each device. The get_name entry also identifies the device as meta, so
// replacing it would make ovra_backend_dev_is_meta fail.
static const struct ovra_backend_device_i meta_device_iface = {
    /* get_name             */ meta_dev_get_name,
    /* get_description      */ meta_dev_get_description,
    /* get_memory           */ meta_dev_get_memory,
    /* get_type             */ meta_dev_get_type,
    /* get_props            */ meta_dev_get_props,
    /* init_backend         */ ovra_backend_meta_device_init_backend,
    /* get_buffer_type      */ meta_dev_get_buffer_type,
    /* get_host_buffer_type */ meta_dev_get_host_buffer_type,
    /* buffer_from_host_ptr */ nullptr,
    /* supports_op          */ meta_dev_supports_op,
    /* supports_buft        */ meta_dev_supports_buft,
    /* offload_op           */ nullptr,
    /* event_new            */ nullptr,
    /* event_free           */ nullptr,
    /* event_synchronize    */ nullptr,
};

namespace {

// Orders contexts by content rather than by address, so a freshly built context can find an equal
// registered one. Name and description are not part of the key. The three compared fields must not
// change once a context is in the map, or its ordering breaks.
struct meta_dev_key_less {
    bool operator()(const ovra_backend_meta_device_context* a, const ovra_backend_meta_device_context* b) const {
        if (a->simple_devs != b->simple_devs) return a->simple_devs < b->simple_devs;
        if (a->get_split_state != b->get_split_state) {
            // std::less guarantees a total order over unrelated pointers, which the built-in
            // operator does not.
            return std::less<void*>()((void*)a->get_split_state, (void*)b->get_split_state);
        }
        return std::less<void*>()(a->get_split_state_ud, b->get_split_state_ud);
    }
};

// The vectors own the objects, while the map holds plain pointers to them. Holding them through
// unique_ptr keeps their addresses fixed when a vector grows.
struct meta_dev_registry {
    std::vector<std::unique_ptr<ovra_backend_meta_device_context>> contexts;
    std::vector<std::unique_ptr<ovra_backend_device>> devices;
    std::map<const ovra_backend_meta_device_context*, ovra_backend_dev_t, meta_dev_key_less> map;
};

meta_dev_registry& meta_devs() {
    static meta_dev_registry reg;
    return reg;
}

}  // namespace

// Returns the same device for the same member list, callback and user data, so callers may compare
// handles and must not free them. User data is compared by address only: equal contents at another
// address give a separate device.
ovra_backend_dev_t ovra_backend_meta_device(ovra_backend_dev_t* devs, size_t n_devs,
                                            ovra_backend_meta_get_split_state_t get_split_state, void* user_data) {
    OVRA_ASSERT(n_devs <= OVRA_BACKEND_META_MAX_DEVICES);
    OVRA_ASSERT(n_devs > 0 && devs != NULL);
    auto ctx = std::make_unique<ovra_backend_meta_device_context>();
    ctx->simple_devs.assign(devs, devs + n_devs);
    ctx->get_split_state = get_split_state;
    ctx->get_split_state_ud = user_data;
    ctx->name = "Meta(";
    ctx->description = "Meta(";
    for (size_t i = 0; i < n_devs; i++) {
        if (i > 0) {
            ctx->name += ",";
            ctx->description += ",";
        }
        ctx->name += ovra_backend_dev_name(devs[i]);
        ctx->description += ovra_backend_dev_description(devs[i]);
    }
    ctx->name += ")";
    ctx->description += ")";

    meta_dev_registry& reg = meta_devs();
    // The new context doubles as the lookup key. On a hit it is destroyed on return and the
    // registered device is handed out.
    auto it = reg.map.find(ctx.get());
    if (it != reg.map.end()) return it->second;

    auto dev = std::make_unique<ovra_backend_device>();
    dev->iface = meta_device_iface;
    dev->reg = nullptr;
    dev->context = ctx.get();
    // The raw pointers are taken and the map entry is made before the moves below, since both
    // unique_ptrs are empty afterwards.
    ovra_backend_dev_t result = dev.get();
    reg.map.emplace(ctx.get(), result);
    reg.contexts.push_back(std::move(ctx));
    reg.devices.push_back(std::move(dev));
    return result;
}

size_t ovra_backend_meta_dev_n_devs(ovra_backend_dev_t dev) { return ovra_backend_meta_dev_ctx(dev)->simple_devs.size(); }

// Indices follow the order in which the members were passed at creation.
ovra_backend_dev_t ovra_backend_meta_dev_simple_dev(ovra_backend_dev_t meta_dev, size_t index) {
    OVRA_ASSERT(ovra_backend_dev_is_meta(meta_dev));
    ovra_backend_meta_device_context* meta_dev_ctx = ovra_backend_meta_dev_ctx(meta_dev);
    OVRA_ASSERT(index < meta_dev_ctx->simple_devs.size());
    return meta_dev_ctx->simple_devs[index];
}

// ---- buffer type ----

static const char* meta_buft_get_name(ovra_backend_buffer_type_t buft);

bool ovra_backend_buft_is_meta(ovra_backend_buffer_type_t buft) {
    return buft != nullptr && buft->iface.get_name == meta_buft_get_name;
}

static ovra_backend_meta_buffer_type_context* meta_buft_ctx(ovra_backend_buffer_type_t buft) {
    OVRA_ASSERT(ovra_backend_buft_is_meta(buft));
    return static_cast<ovra_backend_meta_buffer_type_context*>(buft->context);
}

static const char* meta_buft_get_name(ovra_backend_buffer_type_t buft) { return meta_buft_ctx(buft)->name.c_str(); }

static size_t meta_buft_get_alignment(ovra_backend_buffer_type_t buft) {
    size_t max_alignment = 1;
    for (ovra_backend_buffer_type_t b : meta_buft_ctx(buft)->simple_bufts) {
        const size_t alignment = ovra_backend_buft_get_alignment(b);
        max_alignment = std::max(max_alignment, alignment);
        OVRA_ASSERT(max_alignment % alignment == 0);
    }
    return max_alignment;
}

// The smallest member limit applies, not the sum; SIZE_MAX remains if no member sets a lower one.
static size_t meta_buft_get_max_size(ovra_backend_buffer_type_t buft) {
    size_t max_size = SIZE_MAX;
    for (ovra_backend_buffer_type_t b : meta_buft_ctx(buft)->simple_bufts) {
        max_size = std::min(max_size, ovra_backend_buft_get_max_size(b));
    }
    return max_size;
}

// Each member is asked about the whole tensor, not its share, and the largest answer wins: 1000
// and 1024 give 1024.
static size_t meta_buft_get_alloc_size(ovra_backend_buffer_type_t buft, const struct ovra_tensor* tensor) {
    size_t size = 0;
    for (ovra_backend_buffer_type_t b : meta_buft_ctx(buft)->simple_bufts) {
        size = std::max(size, ovra_backend_buft_get_alloc_size(b, tensor));
    }
    return size;
}

// Never host memory, even over host members: a meta tensor's address is a
// placeholder, and code that takes host buffers for directly addressable
// memory (copies, loaders, the CPU backend) must go through scatter and gather.
static bool meta_buft_is_host(ovra_backend_buffer_type_t buft) {
    OVRA_ASSERT(ovra_backend_buft_is_meta(buft));
    return false;
}

ovra_backend_buffer_t ovra_backend_meta_buffer_type_alloc_buffer(ovra_backend_buffer_type_t buft, size_t size);
ovra_backend_buffer_t ovra_backend_meta_buffer_type_alloc_buffer_n(ovra_backend_buffer_type_t buft,
                                                                    struct ovra_tensor** tensors, size_t n);

static const struct ovra_backend_buffer_type_i meta_buft_iface = {
    /* get_name         */ meta_buft_get_name,
    /* alloc_buffer     */ ovra_backend_meta_buffer_type_alloc_buffer,
    /* alloc_buffer_n   */ ovra_backend_meta_buffer_type_alloc_buffer_n,
    /* get_alignment    */ meta_buft_get_alignment,
    /* get_max_size     */ meta_buft_get_max_size,
    /* get_alloc_size   */ meta_buft_get_alloc_size,
    /* get_alloc_size_n */ nullptr,
    /* is_host          */ meta_buft_is_host,
};

namespace {

// Keyed by device address, so two meta devices with the same members but different split callbacks
// get separate buffer types.
struct meta_buft_registry {
    std::map<ovra_backend_dev_t, std::unique_ptr<ovra_backend_buffer_type>> map;
    std::vector<std::unique_ptr<ovra_backend_meta_buffer_type_context>> contexts;
};

}  // namespace

ovra_backend_buffer_type_t ovra_backend_meta_device_get_buffer_type(ovra_backend_dev_t dev) {
    OVRA_ASSERT(ovra_backend_dev_is_meta(dev));
    // Built once, thread-safe; entries live until exit.
    static meta_buft_registry reg;
    auto it = reg.map.find(dev);
    if (it != reg.map.end()) return it->second.get();

    auto ctx = std::make_unique<ovra_backend_meta_buffer_type_context>();
    ctx->name = "Meta(";
    const std::vector<ovra_backend_dev_t>& devs = ovra_backend_meta_dev_ctx(dev)->simple_devs;
    for (size_t i = 0; i < devs.size(); i++) {
        ovra_backend_buffer_type_t b = ovra_backend_dev_buffer_type(devs[i]);
        // Filled in the order of simple_devs, so one index names the same member in both lists.
        ctx->simple_bufts.push_back(b);
        if (i > 0) ctx->name += ",";
        ctx->name += ovra_backend_buft_name(b);
    }
    ctx->name += ")";
    auto buft = std::make_unique<ovra_backend_buffer_type>();
    buft->iface = meta_buft_iface;
    buft->device = dev;
    buft->context = ctx.get();
    // Taken before the map assumes ownership, because buft is empty after the move.
    ovra_backend_buffer_type_t result = buft.get();
    reg.contexts.push_back(std::move(ctx));
    reg.map.emplace(dev, std::move(buft));
    return result;
}

ovra_backend_buffer_type_t ovra_backend_meta_buft_simple_buft(ovra_backend_buffer_type_t meta_buft, size_t index) {
    OVRA_ASSERT(ovra_backend_buft_is_meta(meta_buft));
    // This local hides the helper function of the same name, hence the written-out cast.
    ovra_backend_meta_buffer_type_context* meta_buft_ctx = static_cast<ovra_backend_meta_buffer_type_context*>(meta_buft->context);
    OVRA_ASSERT(index < meta_buft_ctx->simple_bufts.size());
    return meta_buft_ctx->simple_bufts[index];
}

// True only for a view whose source already has a non-meta buffer in host memory. The null checks
// come first, so non-views and views of unallocated tensors return false.
bool ovra_backend_meta_is_host_view(const struct ovra_tensor* tensor) {
    // A meta buffer over host members is host too, but it holds meta tensors.
    return tensor->view_src != nullptr && tensor->view_src->buffer != nullptr &&
           !ovra_backend_buffer_is_meta(tensor->view_src->buffer) && ovra_backend_buffer_is_host(tensor->view_src->buffer);
}
