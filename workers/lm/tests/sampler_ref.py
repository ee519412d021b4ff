# Reference of the worker sampler for the tests: the published 64-bit
# Mersenne Twister, and the distribution computed with NumPy in float64.
#   sampler_ref.py CASE_FILE OUT_FILE
# CASE_FILE lines: "n_vocab N", "logits PATH", "history ...", then one line a
# request "seed n T top_k top_p base last_n allow_lo allow_hi deny_lo deny_hi stops...".
import heapq
import sys

import numpy as np

MASK = (1 << 64) - 1


class MT64:
    def __init__(self, seed):
        self.mt = [0] * 312
        self.mt[0] = seed & MASK
        for i in range(1, 312):
            prev = self.mt[i - 1]
            self.mt[i] = (6364136223846793005 * (prev ^ (prev >> 62)) + i) & MASK
        self.index = 312

    def next(self):
        if self.index >= 312:
            for i in range(312):
                x = (self.mt[i] & 0xFFFFFFFF80000000) | (self.mt[(i + 1) % 312] & 0x7FFFFFFF)
                xa = x >> 1
                if x & 1:
                    xa ^= 0xB5026F5AA96619E9
                self.mt[i] = self.mt[(i + 156) % 312] ^ xa
            self.index = 0
        x = self.mt[self.index]
        self.index += 1
        x ^= (x >> 29) & 0x5555555555555555
        x ^= (x << 17) & 0x71D67FFFEDA60000
        x ^= (x << 37) & 0xFFF7EEE000000000
        x ^= x >> 43
        return x & MASK


def distribution(logits, n_vocab, history, seed, T, top_k, top_p, base, last_n, alo, ahi, dlo, dhi, stops):
    pen = {}
    if last_n > 0 and base != 1.0:
        window = history[-last_n:]
        for t in window:
            if t in pen:
                continue
            f = base ** window.count(t)
            l = float(logits[t])
            pen[t] = float(np.float32(l * f if l < 0 else l / f))
    if alo >= 0:
        offers = list(range(alo, ahi + 1)) + stops
    else:
        deny = 0 <= dlo <= dhi  # an inverted range denies nothing
        end = dlo if deny else n_vocab
        offers = list(range(0, end)) + (list(range(dhi + 1, n_vocab)) if deny else [])
    k = top_k if top_k >= 1 else n_vocab
    heap = []
    for i in offers:
        raw = float(logits[i])
        if len(heap) == k and raw <= heap[0][0]:
            continue
        v = pen.get(i, raw)
        if len(heap) < k:
            heapq.heappush(heap, (v, i))
        elif heap[0][0] < v:
            heapq.heapreplace(heap, (v, i))
    entries = sorted(heap, reverse=True)
    vals = np.array([e[0] for e in entries], dtype=np.float64)
    w = np.exp((vals - vals[0]) / T)
    S = 0.0
    for x in w:
        S += x
    thr = S * top_p
    total, kept = 0.0, 0
    while total < thr and kept < len(w):
        total += w[kept]
        kept += 1
    return [(entries[j][1], w[j] / total) for j in range(kept)]


def generate(logits_at, n_vocab, request, prompt, piece):
    """Reply lines of one target-only request. request: the fields "seed n T top_k
    top_p base last_n history_n allow_lo allow_hi deny_lo deny_hi n_stop stops...";
    logits_at(step, last) gives the logits row after `step` produced tokens, the
    last of them (or of the prompt) being `last`."""
    p = request.split()
    seed, n = int(p[0]), int(p[1])
    T, top_k, top_p, base = float(p[2]), int(p[3]), float(p[4]), float(p[5])
    last_n, history_n, alo, ahi, dlo, dhi = (int(x) for x in p[6:12])
    stops = [int(x) for x in p[13:13 + int(p[12])]]
    h = min(max(history_n, 0), len(prompt))
    history = prompt[len(prompt) - h:]
    g = MT64(seed)
    last = prompt[-1]
    out = []
    produced = 0
    while True:
        if produced == n:
            out.append("end length")
            break
        logits = logits_at(produced, last)
        # A temperature or share that is not positive takes the top entry.
        if T > 0 and top_p > 0:
            d = distribution(logits, n_vocab, history, seed, T, top_k, top_p, base, last_n, alo, ahi, dlo, dhi, stops)
        else:
            d = distribution(logits, n_vocab, history, seed, 1.0, top_k, 1.0, base, last_n, alo, ahi, dlo, dhi,
                             stops)[:1]
            d = [(d[0][0], 1.0)]
        u = (g.next() >> 11) * 2.0 ** -53
        tok = d[-1][0]
        for tid, pr in d:
            u -= pr
            if u < 0:
                tok = tid
                break
        if tok in stops:
            out.append("end stop %d" % tok)
            break
        out.append("tok %d %s" % (tok, piece(tok).hex()))
        history.append(tok)
        last = tok
        produced += 1
    return out


def main():
    case, out = sys.argv[1], sys.argv[2]
    lines = open(case).read().splitlines()
    n_vocab = int(lines[0].split()[1])
    logits = np.fromfile(lines[1].split()[1], dtype='<f4')
    history = [int(x) for x in lines[2].split()[1:]]
    with open(out, 'w') as f:
        # Known answer of the generator: the 10000th output for seed 5489.
        g = MT64(5489)
        for _ in range(9999):
            g.next()
        f.write('mt %d\n' % g.next())
        for line in lines[3:]:
            p = line.split()
            seed, n = int(p[0]), int(p[1])
            T, top_k, top_p, base = float(p[2]), int(p[3]), float(p[4]), float(p[5])
            last_n, alo, ahi, dlo, dhi = (int(x) for x in p[6:11])
            stops = [int(x) for x in p[11:]]
            d = distribution(logits, n_vocab, history, seed, T, top_k, top_p, base, last_n, alo, ahi, dlo, dhi, stops)
            g = MT64(seed)
            toks = []
            for _ in range(n):
                u = ((g.next() >> 11) * 2.0 ** -53)
                tok = d[-1][0]
                for tid, pr in d:
                    u -= pr
                    if u < 0:
                        tok = tid
                        break
                toks.append(tok)
            f.write('dist %s\n' % ' '.join('%d:%.17g' % e for e in d))
            f.write('toks %s\n' % ' '.join(str(t) for t in toks))


if __name__ == "__main__":
    main()
