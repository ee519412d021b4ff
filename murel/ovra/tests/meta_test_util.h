// Helpers for meta-backend tests: split states by tensor name, CPU members,
// and placement of weights and computed tensors in meta buffers.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "ovra-alloc.h"
#include "ovra-cpu.h"
#include "ovra-meta-impl.h"

namespace metatest {

using ss_t = ovra_backend_meta_split_state;

// Builds small meta-device setups for tests: a state table maps tensor names to split states, and
// a fixture turns a list of member devices into one meta device that consults this table. Tests
// declare weights, allocate them together, then place computed tensors one at a time in a compute
// buffer made on first use. Afterwards they read back what a single member holds and compare it
// with the expected shares.
inline ss_t ss_axis(ovra_backend_split_axis axis) { return ovra_backend_meta_split_state_make(axis); }

// One segment: member j owns shares[j] elements along the axis.
inline ss_t ss_split(ovra_backend_split_axis axis, std::initializer_list<int64_t> shares, uint32_t nr = 1) {
    // The number of shares must fit in s.ne. With {3, 5}, ne[0] becomes 3 and ne[1] becomes 5,
    // while nr[0] stays 1 unless the caller passes another value.
    ss_t s = ss_axis(axis);
    size_t j = 0;
    for (int64_t v : shares) s.ne[j++] = v;
    s.nr[0] = nr;
    return s;
}

// The share of each of the n members, in member order, so a test can compare the whole split at
// once.
inline std::vector<int64_t> shares(const ss_t& s, size_t n) {
    std::vector<int64_t> out;
    for (size_t j = 0; j < n; j++) out.push_back(ovra_meta_share(s, n, j));
    return out;
}

// Split states of placed tensors, looked up by name; MIRRORED otherwise.
struct StateTable {
    std::map<std::string, ss_t> states;
    static ss_t lookup(const ovra_tensor* t, void* ud) {
        // ud has to be the StateTable whose address was registered together with this callback,
        // because the cast is unchecked.
        auto* self = static_cast<StateTable*>(ud);
        auto it = self->states.find(t->name);
        return it == self->states.end() ? ss_axis(OVRA_BACKEND_SPLIT_AXIS_MIRRORED) : it->second;
    }
};

inline ovra_backend_dev_t cpu_dev() { return ovra_backend_reg_dev_get(ovra_backend_cpu_reg(), 0); }

inline ovra_context* new_ctx(size_t n_tensors) {
    // Room for n_tensors records plus one graph of size 256. The last field turns data allocation
    // off, so tensors get their storage later from meta buffers.
    struct ovra_init_params p = {ovra_tensor_overhead() * n_tensors + ovra_graph_overhead_custom(256, false), nullptr,
                                 true};
    return ovra_init(p);
}

// A meta device over n CPU members with weights and a compute buffer.
struct Fixture {
    // The device is given this member's address, which is why the fixture can't be copied.
    StateTable table;
    std::vector<ovra_backend_dev_t> members;
    ovra_backend_dev_t dev = nullptr;
    ovra_backend_buffer_type_t buft = nullptr;
    ovra_context* wctx = nullptr;  // weights
    ovra_context* cctx = nullptr;  // computed tensors
    ovra_backend_buffer_t wbuf = nullptr;
    ovra_backend_buffer_t cbuf = nullptr;
    ovra_tallocr talloc = {};

    explicit Fixture(size_t n, std::vector<ovra_backend_dev_t> devs = {}) {
        // A non-empty devs overrides n. Otherwise the same CPU device is repeated, so Fixture(3)
        // has three members backed by one device.
        members = devs.empty() ? std::vector<ovra_backend_dev_t>(n, cpu_dev()) : devs;
        dev = ovra_backend_meta_device(members.data(), members.size(), StateTable::lookup, &table);
        buft = ovra_backend_meta_device_get_buffer_type(dev);
        wctx = new_ctx(64);
        cctx = new_ctx(256);
    }
    ~Fixture() {
        ovra_backend_buffer_free(cbuf);
        ovra_backend_buffer_free(wbuf);
        ovra_free(cctx);
        ovra_free(wctx);
    }
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;

    ovra_tensor* weight(const char* name, ovra_type type, std::initializer_list<int64_t> ne, const ss_t* state = nullptr) {
        std::vector<int64_t> v(ne);
        ovra_tensor* t = ovra_new_tensor(wctx, type, (int)v.size(), v.data());
        ovra_set_name(t, name);
        // The state is copied into the table, so the caller's object may go away. Without a state,
        // an entry already stored under this name stays in force.
        if (state) table.states[name] = *state;
        return t;
    }
    // Call once, after the last weight(): one buffer serves the whole weights context, and wbuf
    // keeps just one handle for the destructor to free.
    void place_weights() { wbuf = ovra_backend_alloc_ctx_tensors_from_buft(wctx, buft); }

    // Places a computed tensor (its sources first) in the compute buffer.
    ovra_tensor* place(ovra_tensor* t) {
        if (cbuf == nullptr) {
            cbuf = ovra_backend_buft_alloc_buffer(buft, 1 << 16);
            ovra_backend_buffer_set_usage(cbuf, OVRA_BACKEND_BUFFER_USAGE_COMPUTE);
            talloc = ovra_tallocr_new(cbuf);
        }
        // A view takes no space from the allocator; it is set up on top of its source, which must
        // therefore be placed already.
        if (t->view_src != nullptr) {
            EXPECT_EQ(ovra_backend_view_init(t), OVRA_EXIT_SUCCESS);
        } else {
            EXPECT_EQ(ovra_tallocr_alloc(&talloc, t), OVRA_EXIT_SUCCESS);
        }
        return t;
    }
    ovra_tensor* input(ovra_type type, std::initializer_list<int64_t> ne) {
        std::vector<int64_t> v(ne);
        return place(ovra_new_tensor(cctx, type, (int)v.size(), v.data()));
    }
};

// Reads member j's own part. The tensor must be F32 and packed, since the byte count read has to
// match a vector of one float per element.
inline std::vector<float> member_data(const ovra_tensor* t, size_t j) {
    ovra_tensor* m = ovra_backend_meta_get_simple_tensor(t, j);
    std::vector<float> out((size_t)ovra_nelements(m));
    ovra_backend_tensor_get(m, out.data(), 0, ovra_nbytes(m));
    return out;
}

}  // namespace metatest
