#include <ovra.h>
#include <ovra-alloc.h>
#include <ovra-backend.h>
#include <ovra-cpu.h>
#include <okto.h>
#ifdef OVRA_USE_VULKAN
#include <ovra-vulkan.h>
#endif

int main() {
    ovra_init_params params = {1 << 16, nullptr, false};
    ovra_context* ctx = ovra_init(params);
    ovra_tensor* t = ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, 8);
    const bool ok = t->data != nullptr && ovra_nbytes(t) == 32;
    ovra_free(ctx);
#ifdef OVRA_USE_VULKAN
    // Built with the Vulkan backend: its registry entry links (null without a Vulkan instance).
    (void)ovra_backend_vk_reg();
#endif
    return ok ? 0 : 1;
}
