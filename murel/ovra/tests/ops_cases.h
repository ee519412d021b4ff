// Table runners for the operator-constructor tests: an accepted case names the
// node it expects (op, type, shape, op_params, sources, name); a rejected case
// names the assertion text that must end the process.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ovra-impl.h"

namespace ops_test {

struct Built {
    ovra_tensor* node;
    std::vector<ovra_tensor*> srcs;  // expected src[0..]; later slots must be null
};

struct Accepted {
    const char* what;
    std::function<Built(ovra_context*)> build;
    ovra_op op;
    ovra_type type;
    std::array<int64_t, 4> ne;
    std::vector<int32_t> params;  // expected op_params[0..]; later slots must be 0
    const char* name = "";
};

struct Rejected {
    const char* what;
    std::function<void(ovra_context*)> build;
    const char* cond;  // condition text of the failing OVRA_ASSERT
};

inline int32_t f2i(float f) {
    int32_t i;
    memcpy(&i, &f, sizeof(i));
    return i;
}

inline float i2f(int32_t i) {
    float f;
    memcpy(&f, &i, sizeof(f));
    return f;
}

// Enough room for the largest case; records only, no data.
inline ovra_context* new_ctx(bool no_alloc = true) {
    ovra_init_params p = {no_alloc ? 64 * ovra_tensor_overhead() : (size_t)1 << 20, nullptr, no_alloc};
    return ovra_init(p);
}

inline ovra_tensor* T(ovra_context* ctx, ovra_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1,
                      int64_t ne3 = 1) {
    return ovra_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
}

inline ovra_tensor* F32(ovra_context* ctx, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
    return T(ctx, OVRA_TYPE_F32, ne0, ne1, ne2, ne3);
}

inline ovra_tensor* I32(ovra_context* ctx, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
    return T(ctx, OVRA_TYPE_I32, ne0, ne1, ne2, ne3);
}

// The full assertion line as an extended regular expression.
inline std::string assert_re(const char* cond) {
    std::string re = "OVRA_ASSERT\\(";
    for (const char* p = cond; *p; ++p) {
        if (strchr("\\^$.|?*+()[]{}", *p)) re += '\\';
        re += *p;
    }
    re += "\\) failed";
    return re;
}

inline void expect_node(const Accepted& c, const Built& b) {
    SCOPED_TRACE(c.what);
    const ovra_tensor* t = b.node;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->op, c.op) << ovra_op_name(t->op);
    EXPECT_EQ(t->type, c.type) << ovra_type_name(t->type);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(t->ne[i], c.ne[i]) << "ne[" << i << "]";
    for (int i = 0; i < OVRA_MAX_SRC; ++i) {
        const ovra_tensor* want = i < (int)b.srcs.size() ? b.srcs[i] : nullptr;
        EXPECT_EQ(t->src[i], want) << "src[" << i << "]";
    }
    ASSERT_LE(c.params.size(), 16u);
    for (int i = 0; i < 16; ++i) {
        const int32_t want = i < (int)c.params.size() ? c.params[i] : 0;
        EXPECT_EQ(t->op_params[i], want) << "op_params[" << i << "]";
    }
    EXPECT_STREQ(t->name, c.name);
}

inline void run_accepted(const std::vector<Accepted>& cases) {
    for (const Accepted& c : cases) {
        ovra_context* ctx = new_ctx();
        expect_node(c, c.build(ctx));
        ovra_free(ctx);
    }
}

inline void run_rejected(const std::vector<Rejected>& cases) {
    for (const Rejected& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(c.build(new_ctx()), assert_re(c.cond));
    }
}

}  // namespace ops_test
