// Tile choices of the cooperative-matrix-2 path: by occupancy of the shader
// cores for plain products, by column count for expert products.
#include "ovra-vulkan-impl.h"
#include "vk-mul-mat.h"

// Picks, for a matrix product, the index of the tile size in a pipeline set, comparing the
// product's rows and columns with the workgroup denominators of the unaligned pipelines. The
// install function stores two selectors in the device, one for plain and one for expert products,
// and devices without cooperative matrices 2 get the size-based selector for both.
static uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

uint32_t ovra_vk_select_tile_by_occupancy(uint32_t m, uint32_t n, uint32_t, uint32_t cores,
                                          const vk_matmul_pipeline_set& pairs) {
    if (pairs.size() < 2) return 0;
    uint32_t last = 0;
    if (ovra_vk_narrow_tile_or_last(pairs, n, last)) return last;
    const vk_pipeline_struct& p0 = *pairs[0].unaligned;
    if (last == 1) return p0.wg_denoms[1] < n ? 1 : 0;
    const vk_pipeline_struct& p1 = *pairs[1].unaligned;
    const vk_pipeline_struct& pl = *pairs[last].unaligned;
    const uint32_t tiles1 = ceil_div(n, p1.wg_denoms[1]) * ceil_div(m, p1.wg_denoms[0]);
    const uint32_t tiles_l = ceil_div(n, pl.wg_denoms[1]) * ceil_div(m, pl.wg_denoms[0]);
    // The medium tile leaves cores idle, or the large one fills them better.
    const bool busy = cores < tiles1 || cores < tiles_l || (cores / 3 >= tiles_l && cores / 2 < tiles1);
    // With denominators of 64 and 128, m = n = 256 gives tiles1 = 16 and tiles_l = 4; on 20 cores,
    // 20 / 3 = 6 >= 4 and 20 / 2 = 10 < 16, so the last tile wins.
    if (p1.wg_denoms[1] < n && busy) return last;
    if (p0.wg_denoms[0] < m) return p0.wg_denoms[1] < n ? 1 : 0;
    return 0;
}

uint32_t ovra_vk_select_tile_id(uint32_t, uint32_t n, uint32_t, uint32_t, const vk_matmul_pipeline_set& pairs) {
    if (pairs.size() < 2) return 0;
    // A product exactly as wide as the medium tile stays below the last one.
    if (pairs.size() > 2 && pairs[1].unaligned->wg_denoms[1] < n) return (uint32_t)pairs.size() - 1;
    return pairs[0].unaligned->wg_denoms[1] < n ? 1 : 0;
}

void ovra_vk_install_tile_select(vk_device_struct& d) {
    if (d.coopmat2) {
        d.matmul_tile_select = ovra_vk_select_tile_by_occupancy;
        d.matmul_id_tile_select = ovra_vk_select_tile_id;
    } else {
        d.matmul_tile_select = ovra_vk_select_tile_by_size;
        d.matmul_id_tile_select = ovra_vk_select_tile_by_size;
    }
}
