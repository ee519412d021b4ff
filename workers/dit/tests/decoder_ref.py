# NumPy reference of the audio decoder: the network written out on arrays in
# float64, the chunk schedule and the inverse STFT with NumPy's FFT.
#
#   decoder_ref.py DIR LATENTS T LATENT_CHANNELS CHUNK_FRAMES OVERLAP S HOP FFT OUT
#
# DIR holds manifest.txt ("name ne0 ne1 ne2 ne3" a line) and NAME.f32 for each
# weight; LATENTS is raw float32 T x LATENT_CHANNELS; OUT receives the
# interleaved stereo samples as raw float64.
import sys

import numpy as np

TIME = [1, 2, 2, 1, 1, 1, 1, 1]
FREQ = [1, 2, 2, 2, 2, 4, 2, 2]


def load(d):
    w = {}
    for line in open(d + "manifest.txt"):
        name, *ne = line.split()
        ne = [int(x) for x in ne]
        while len(ne) > 1 and ne[-1] == 1:
            ne.pop()
        a = np.fromfile(d + name + ".f32", dtype=np.float32).astype(np.float64)
        # ne0 is the fastest axis: NumPy shape is the reversed size list.
        w[name] = a.reshape(ne[::-1])
    return w


def per_channel(v):
    # {1, 1, C} or {C}: one value per channel, as a vector.
    return v.reshape(-1)


def snake(x, a, ib, axis):
    shape = [1] * x.ndim
    shape[axis] = -1
    a = per_channel(a).reshape(shape)
    ib = per_channel(ib).reshape(shape)
    return x + ib * np.sin(a * x) ** 2


def conv2d(x, k, p):
    # x (C, H, W); k as stored {KW, KH, IC, OC} -> NumPy (OC, IC, KH, KW)
    oc, ic, kh, kw = k.shape
    xp = np.pad(x, ((0, 0), (p, p), (p, p)))
    ho = xp.shape[1] - kh + 1
    wo = xp.shape[2] - kw + 1
    out = np.zeros((oc, ho, wo))
    for j in range(kh):
        for i in range(kw):
            out += np.einsum("oc,chw->ohw", k[:, :, j, i], xp[:, j:j + ho, i:i + wo])
    return out


def block(w, b, x):
    p = "block.%d." % b
    fw, ft = FREQ[b], TIME[b]
    c, h, wd = x.shape
    sc = conv2d(x, w[p + "shortcut.weight"], 0)
    sc = np.repeat(np.repeat(sc, ft, axis=1), fw, axis=2)
    y = snake(x, w[p + "alpha"], w[p + "inverse_beta"], 0)
    y = conv2d(y, w[p + "conv1.weight"], 1) + per_channel(w[p + "conv1.bias"])[:, None, None]
    y = snake(y, w[p + "alpha"], w[p + "inverse_beta"], 0)
    u = conv2d(y, w[p + "upsample.weight"], 1)
    if fw > 1:
        cu, hu, wu = u.shape
        # channel k + fw*m, column x -> channel m, column fw*x + k
        u = u.reshape(cu // fw, fw, hu, wu).transpose(0, 2, 3, 1).reshape(cu // fw, hu, wu * fw)
    if ft > 1:
        cu, hu, wu = u.shape
        u = u.reshape(cu // ft, ft, hu, wu).transpose(0, 2, 1, 3).reshape(cu // ft, hu * ft, wu)
    co = sc.shape[0]
    u = u[:co, ft // 2:ft // 2 + ft * h, fw // 2:fw // 2 + fw * wd]
    return u + sc + per_channel(w[p + "bias"])[:, None, None]


def network(w, lat):
    # lat (n, LC) -> two spectrograms (2, F, N/2)
    n = lat.shape[0]
    s = lat @ w["bottleneck.shortcut.weight"].T + w["bottleneck.shortcut.bias"]
    h = snake(lat, w["bottleneck.act.alpha"], w["bottleneck.act.inverse_beta"], 1)
    h = h @ w["bottleneck.conv1.weight"].T + w["bottleneck.conv1.bias"]
    h = snake(h, w["bottleneck.act2.alpha"], w["bottleneck.act2.inverse_beta"], 1)
    h = h @ w["bottleneck.conv2.weight"].T + w["bottleneck.conv2.bias"] + s
    c = h.shape[1]
    img = h.reshape(n, c // 8, 8).transpose(1, 0, 2)  # (C/8, n, 8)
    x = block(w, 0, img)
    k = x.shape[0]
    outs = []
    for half in (x[:k // 2], x[k // 2:]):
        y = half
        for b in range(1, 8):
            y = block(w, b, y)
        y = conv2d(y, w["output.weight"], 3) + per_channel(w["output.bias"])[:, None, None]
        outs.append(y)
    return outs


def istft(spec, n_samples, n_fft, hop):
    # spec (2, F, N/2): real plane, imaginary plane
    f = spec.shape[1]
    half = n_fft // 2
    win = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n_fft) / n_fft)
    length = (f - 1) * hop + n_fft
    sig = np.zeros(length)
    wsum = np.zeros(length)
    for i in range(f):
        bins = spec[0, i] + 1j * spec[1, i]
        bins[0] = spec[0, i, 0]
        frame = np.fft.irfft(np.concatenate([bins, [0.0]]), n=n_fft)
        sig[i * hop:i * hop + n_fft] += frame * win
        wsum[i * hop:i * hop + n_fft] += win ** 2
    return sig[half:half + n_samples] / wsum[half:half + n_samples]


def decode_chunk(w, lat, s_per, n_fft, hop):
    n = lat.shape[0]
    left, right = network(w, lat)
    out = np.zeros((n * s_per, 2))
    out[:, 0] = istft(left, n * s_per, n_fft, hop)
    out[:, 1] = istft(right, n * s_per, n_fft, hop)
    return out


def main():
    d, lat_path = sys.argv[1], sys.argv[2]
    t, lc, cf, ov, s_per, hop, n_fft = (int(x) for x in sys.argv[3:10])
    out_path = sys.argv[10]
    w = load(d)
    lat = np.fromfile(lat_path, dtype=np.float32).astype(np.float64).reshape(t, lc)
    last = t - cf if t > cf else 0
    pieces = []
    s = 0
    while True:
        s = min(s, last)
        e = min(s + cf, t)
        keep = e if s == last else e - ov // 2
        done = sum(len(p) for p in pieces) // s_per if pieces else 0
        chunk = decode_chunk(w, lat[s:e], s_per, n_fft, hop)
        pieces.append(chunk[(done - s) * s_per:(keep - s) * s_per])
        if s == last:
            break
        s += cf - ov
    np.concatenate(pieces).astype(np.float64).tofile(out_path)


main()
