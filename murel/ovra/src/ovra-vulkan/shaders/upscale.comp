#version 450
// Resampling of dimensions 0 and 1 (nearest in 2 and 3) by the record's scale
// factors: specialisation constant 0 is the mode, 0 nearest, 1 bilinear,
// 2 bicubic, 513 bilinear with antialiasing; the pixel offset is 0.5, or 0
// for corner-aligned sampling.
layout(local_size_x = 512, local_size_y = 1, local_size_z = 1) in;
layout(constant_id = 0) const uint MODE = 0;

layout(push_constant) uniform parameter {
    uint ne, a_offset, d_offset;
    uint ne00, ne01;
    uint nb00, nb01, nb02, nb03;
    uint ne10, ne11, ne12, ne13;
    float sf0, sf1, sf2, sf3;
    float pixel_offset;
} p;

layout(binding = 0) readonly buffer A { float data_a[]; };
layout(binding = 1) writeonly buffer D { float data_d[]; };

uint plane;  // offset of the source plane (i02, i03)

float pixel(int x, int y) { return data_a[p.a_offset + plane + uint(x) * p.nb00 + uint(y) * p.nb01]; }

float cubic_w1(float t) {
    const float A = -0.75;
    return ((A + 2.0) * t - (A + 3.0)) * t * t + 1.0;
}
float cubic_w2(float t) {
    const float A = -0.75;
    return ((A * t - 5.0 * A) * t + 8.0 * A) * t - 4.0 * A;
}

void main() {
    const uint idx = (gl_WorkGroupID.z * 512u + gl_WorkGroupID.y) * 512u + gl_WorkGroupID.x * 512u +
                     gl_LocalInvocationID.x;
    if (idx >= p.ne) return;
    const uint i0 = idx % p.ne10, i1 = (idx / p.ne10) % p.ne11, i2 = (idx / (p.ne10 * p.ne11)) % p.ne12,
               i3 = idx / (p.ne10 * p.ne11 * p.ne12);
    plane = uint(float(i2) / p.sf2) * p.nb02 + uint(float(i3) / p.sf3) * p.nb03;
    const float h = p.pixel_offset;
    const int w = int(p.ne00), hgt = int(p.ne01);
    precise float value;
    if (MODE == 0u) {
        value = pixel(int(float(i0) / p.sf0), int(float(i1) / p.sf1));
    } else if (MODE == 513u) {
        const float support0 = max(1.0 / p.sf0, 1.0), support1 = max(1.0 / p.sf1, 1.0);
        const float inv0 = 1.0 / support0, inv1 = 1.0 / support1;
        const float y = (float(i1) + h) / p.sf1, x = (float(i0) + h) / p.sf0;
        const int y_min = max(int(y - support1 + h), 0), y_max = min(int(y + support1 + h), hgt);
        const int x_min = max(int(x - support0 + h), 0), x_max = min(int(x + support0 + h), w);
        precise float sum = 0.0, total = 0.0;
        for (int sy = y_min; sy < y_max; sy++) {
            const float wy = max(1.0 - abs((float(sy) - y + h) * inv1), 0.0);
            for (int sx = x_min; sx < x_max; sx++) {
                const float wt = max(1.0 - abs((float(sx) - x + h) * inv0), 0.0) * wy;
                if (wt <= 0.0) continue;
                sum += wt * pixel(sx, sy);
                total += wt;
            }
        }
        value = total > 0.0 ? sum / total : sum;
    } else if (MODE == 1u) {
        const float y = (float(i1) + h) / p.sf1 - h, x = (float(i0) + h) / p.sf0 - h;
        const int y0 = clamp(int(floor(y)), 0, hgt - 1), y1 = clamp(int(floor(y)) + 1, 0, hgt - 1);
        const int x0 = clamp(int(floor(x)), 0, w - 1), x1 = clamp(int(floor(x)) + 1, 0, w - 1);
        const float dy = min(max(y - float(y0), 0.0), 1.0), dx = min(max(x - float(x0), 0.0), 1.0);
        value = (1.0 - dx) * pixel(x0, y0) * (1.0 - dy) + dx * pixel(x1, y0) * (1.0 - dy) +
                (1.0 - dx) * pixel(x0, y1) * dy + dx * pixel(x1, y1) * dy;
    } else {
        const float y = (float(i1) + h) / p.sf1 - h, x = (float(i0) + h) / p.sf0 - h;
        const float yf = floor(y), xf = floor(x), dy = y - yf, dx = x - xf;
        const float wx[4] = float[4](cubic_w2(dx + 1.0), cubic_w1(dx), cubic_w1(1.0 - dx), cubic_w2(2.0 - dx));
        const float wy[4] = float[4](cubic_w2(dy + 1.0), cubic_w1(dy), cubic_w1(1.0 - dy), cubic_w2(2.0 - dy));
        value = 0.0;
        for (int r = 0; r < 4; r++) {
            const int yy = clamp(int(yf) - 1 + r, 0, hgt - 1);
            precise float row = 0.0;
            for (int c = 0; c < 4; c++) row += wx[c] * pixel(clamp(int(xf) - 1 + c, 0, w - 1), yy);
            value += row * wy[r];
        }
    }
    data_d[p.d_offset + idx] = value;
}
