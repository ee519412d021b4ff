// Activation functions shared by the unary and gated-unit modules, in the
// operand order of the CPU kernels.
const float GELU_COEF_A = 0.044715;
const float SQRT_2_OVER_PI = 0.79788456080286535587989211986876;
const float SQRT_2_INV = 0.70710678118654752440084436210484;
const float GELU_QUICK_COEF = -1.702;

// tanh without the overflow of exp for large arguments.
float act_tanh(float x) {
    const float c = clamp(x, -15.0, 15.0);
    const float e = exp(2.0 * c);
    return (e - 1.0) / (e + 1.0);
}

// erf to about 1.5e-7 (rational approximation of the complementary function).
float act_erf(float x) {
    const float a = abs(x);
    const float t = 1.0 / (1.0 + 0.3275911 * a);
    const float y =
        1.0 - (((((1.061405429 * t - 1.453152027) * t) + 1.421413741) * t - 0.284496736) * t + 0.254829592) * t *
                  exp(-a * a);
    return x < 0.0 ? -y : y;
}

float act_silu(float x) { return x / (exp(-x) + 1.0); }
float act_gelu(float x) {
    const float t = (GELU_COEF_A * x) * x + 1.0;
    return (act_tanh(t * (SQRT_2_OVER_PI * x)) + 1.0) * (0.5 * x);
}
float act_gelu_erf(float x) { return (act_erf(SQRT_2_INV * x) + 1.0) * (0.5 * x); }
float act_gelu_quick(float x) { return (1.0 / (exp(GELU_QUICK_COEF * x) + 1.0)) * x; }
