// A tiny backend library for the loader tests. The compile definitions pick
// its behaviour: TESTBE_NAME (registry name), TESTBE_SCORE (score, or no
// score function when undefined), TESTBE_API (api version), TESTBE_NO_INIT
// (no init function), TESTBE_NULL_INIT (init returns null).

#include "ovra-backend.h"

namespace {

const char* reg_name(ovra_backend_reg_t) { return TESTBE_NAME; }
size_t reg_dev_count(ovra_backend_reg_t) { return 1; }
const char* dev_name(ovra_backend_dev_t) { return TESTBE_NAME "_DEV"; }
ovra_backend_device_type dev_type(ovra_backend_dev_t) { return OVRA_BACKEND_DEVICE_TYPE_ACCEL; }

ovra_backend_device device = [] {
    ovra_backend_device d = {};
    d.iface.get_name = dev_name;
    d.iface.get_description = dev_name;
    d.iface.get_type = dev_type;
    return d;
}();

ovra_backend_dev_t reg_dev_get(ovra_backend_reg_t, size_t) { return &device; }

ovra_backend_reg reg = [] {
    ovra_backend_reg r = {};
    r.api_version = TESTBE_API;
    r.iface.get_name = reg_name;
    r.iface.get_device_count = reg_dev_count;
    r.iface.get_device = reg_dev_get;
    device.reg = &r;
    return r;
}();

}  // namespace

extern "C" {

#ifdef TESTBE_SCORE
__attribute__((visibility("default"))) int ovra_backend_score(void) { return TESTBE_SCORE; }
#endif

#ifndef TESTBE_NO_INIT
__attribute__((visibility("default"))) ovra_backend_reg_t ovra_backend_init(void) {
#ifdef TESTBE_NULL_INIT
    return nullptr;
#else
    device.reg = &reg;
    return &reg;
#endif
}
#endif
}
