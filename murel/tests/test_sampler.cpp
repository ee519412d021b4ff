// Samplers on the CPU: the chain and its rules, every sampler on fixed logits
// against NumPy transcriptions of their formulas, seeds, and the worked
// histories of the penalties and DRY samplers.
#include <gtest/gtest.h>

#include "murel-impl.h"
#include "murel-sampler.h"
#include "support/py-run.h"
#include "support/test-vocab.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

// All values differ, so each sorted order has one answer. The best three are ids 2, 7 and 4 with
// 3.0, 2.9 and 2.25, and several tests below have expectations worked out from these numbers.
const std::vector<float> k_logits = {1.5f, -0.25f, 3.0f, 0.0f, 2.25f, -1.75f, 0.8f, 2.9f, -3.0f, 1.1f, 0.3f, -0.6f};

// `arr` points into the heap buffer of `data`. A move keeps that buffer, so run can return an
// object by value, while a copy's `arr` would still point at the source's entries.
struct candidates {
    explicit candidates(const std::vector<float>& logits) {
        // A token's id is its index in the logits, so before any reordering an index can be read
        // as an id.
        for (size_t i = 0; i < logits.size(); i++) data.push_back({static_cast<murel_token>(i), logits[i], 0.0f});
        arr = {data.data(), data.size(), -1, false};
    }
    std::vector<murel_token_data> data;
    // This is the view that samplers shrink and reorder. `data` keeps its full length, so results
    // have to be read up to arr.size.
    murel_token_data_array arr;

    // Gives the ids in their present order, so a test can check sorting and truncation in one
    // comparison.
    std::vector<murel_token> ids() const {
        std::vector<murel_token> v;
        for (size_t i = 0; i < arr.size; i++) v.push_back(arr.data[i].id);
        return v;
    }
    std::set<murel_token> id_set() const {
        auto v = ids();
        return {v.begin(), v.end()};
    }
};

// Frees its sampler at the end of the scope; copying is deleted so that it is not freed twice.
// Samplers handed to a chain are not wrapped as well.
struct sampler_ptr {
    explicit sampler_ptr(murel_sampler* s) : s(s) {}
    ~sampler_ptr() { murel_sampler_free(s); }
    sampler_ptr(const sampler_ptr&) = delete;
    sampler_ptr& operator=(const sampler_ptr&) = delete;
    murel_sampler* s;
};

// Each call starts from a new, unsorted array, while the sampler's own state (random stream,
// window, mu) carries over from call to call.
candidates run(murel_sampler* smpl, const std::vector<float>& logits = k_logits) {
    candidates c(logits);
    murel_sampler_apply(smpl, &c.arr);
    return c;
}

// Nine significant digits are enough to read a float32 back exactly. Python accepts the trailing
// comma, but a negative infinity comes out as "-inf", which callers have to replace with a NumPy
// name.
std::string py_list(const std::vector<float>& v) {
    std::string s = "[";
    for (float x : v) {
        char buf[64];
        snprintf(buf, sizeof(buf), "%.9g,", x);
        s += buf;
    }
    return s + "]";
}

// ---- chain and interface ----

TEST(SamplerChain, EmptyChainCountsAcceptsAndLeavesCandidates) {
    sampler_ptr chain(murel_sampler_chain_init(murel_sampler_chain_default_params()));
    candidates c = run(chain.s);
    EXPECT_EQ(c.arr.size, k_logits.size());
    EXPECT_EQ(c.arr.selected, -1);
    EXPECT_FALSE(c.arr.sorted);
    murel_sampler_accept(chain.s, 3);
    murel_sampler_accept(chain.s, 4);
    // The count follows the accepts and not the applies: one run and two accepts give 2.
    EXPECT_EQ(static_cast<murel_sampler_chain*>(chain.s->ctx)->n_sample, 2);
    EXPECT_STREQ(murel_sampler_name(chain.s), "chain");
}

TEST(SamplerChain, GetAndCount) {
    sampler_ptr chain(murel_sampler_chain_init(murel_sampler_chain_default_params()));
    murel_sampler* k = murel_sampler_init_top_k(3);
    murel_sampler_chain_add(chain.s, k);
    // Index -1 stands for the chain itself, while an index past the end, any other negative one,
    // or a sampler that is no chain gives null.
    EXPECT_EQ(murel_sampler_chain_get(chain.s, -1), chain.s);
    EXPECT_EQ(murel_sampler_chain_get(chain.s, 0), k);
    EXPECT_EQ(murel_sampler_chain_get(chain.s, 1), nullptr);
    EXPECT_EQ(murel_sampler_chain_get(chain.s, -2), nullptr);
    EXPECT_EQ(murel_sampler_chain_get(k, -1), nullptr);
    EXPECT_EQ(murel_sampler_chain_n(chain.s), 1);
    // A sampler without an interface still has a printable name.
    murel_sampler none = {nullptr, nullptr};
    EXPECT_STREQ(murel_sampler_name(&none), "(null)");
}

TEST(SamplerChain, MembersApplyInOrder) {
    // top-k 3 then temp 0.5 then greedy: the kept ids are the three best and
    // their logits are doubled; in the other order greedy sees all.
    sampler_ptr chain(murel_sampler_chain_init(murel_sampler_chain_default_params()));
    murel_sampler_chain_add(chain.s, murel_sampler_init_top_k(3));
    murel_sampler_chain_add(chain.s, murel_sampler_init_temp(0.5f));
    murel_sampler_chain_add(chain.s, murel_sampler_init_greedy());
    candidates c = run(chain.s);
    ASSERT_EQ(c.arr.size, 3u);
    EXPECT_EQ(c.ids(), (std::vector<murel_token>{2, 7, 4}));
    // 3.0 divided by the temperature 0.5 is 6.0.
    EXPECT_FLOAT_EQ(c.arr.data[0].logit, 6.0f);
    EXPECT_EQ(c.arr.selected, 0);

    sampler_ptr chain2(murel_sampler_chain_init(murel_sampler_chain_default_params()));
    murel_sampler_chain_add(chain2.s, murel_sampler_init_greedy());
    murel_sampler_chain_add(chain2.s, murel_sampler_init_top_k(3));
    candidates c2 = run(chain2.s);
    // Top-k sorts and cuts the array afterwards but does not touch `selected`, so the index 2 no
    // longer refers to token 2: position 2 now holds token 4. A sampler that selects therefore
    // belongs at the end of a chain.
    EXPECT_EQ(c2.arr.selected, 2);  // greedy ran on the unsorted full array
}

TEST(SamplerChain, NeutralConstructorsArePassThrough) {
    const std::vector<std::pair<murel_sampler*, const char*>> cases = {
        {murel_sampler_init_top_k(0), "?top-k"},
        {murel_sampler_init_top_p(1.0f, 1), "?top-p"},
        {murel_sampler_init_min_p(0.0f, 1), "?min-p"},
        {murel_sampler_init_temp(1.0f), "?temp"},
        {murel_sampler_init_temp_ext(1.0f, 0.0f, 1.0f), "?temp-ext"},
        {murel_sampler_init_penalties(12, 0, 2.0f, 0.0f, 0.0f), "?penalties"},
        {murel_sampler_init_penalties(12, 8, 1.0f, 0.0f, 0.0f), "?penalties"},
        {murel_sampler_init_logit_bias(12, 0, nullptr), "?logit-bias"},
        {murel_sampler_init_typical(1.0f, 1), "?typical"},
        {murel_sampler_init_top_n_sigma(0.0f), "?top-n-sigma"},
        {murel_sampler_init_xtc(0.0f, 0.1f, 1, 1), "?xtc"},
        {murel_sampler_init_xtc(0.5f, 0.5000001f, 1, 1), "?xtc"},
        {murel_sampler_init_dry_impl(nullptr, nullptr, 0.0f, 1.75f, 2, 10, nullptr, 0), "?dry"},
        {murel_sampler_init_dry_impl(nullptr, nullptr, 0.8f, 0.9f, 2, 10, nullptr, 0), "?dry"},
        {murel_sampler_init_dry_impl(nullptr, nullptr, 0.8f, 1.75f, 2, -1, nullptr, 0), "?dry"},
    };
    for (const auto& c : cases) {
        // The samplers were made when the table was built; the wrapper frees each one at the end
        // of its pass.
        sampler_ptr s(c.first);
        EXPECT_STREQ(murel_sampler_name(s.s), c.second);
        candidates cand = run(s.s);
        EXPECT_EQ(cand.arr.size, k_logits.size()) << c.second;
        // Comparing index by index also proves that the order is unchanged, since all the logits
        // differ.
        for (size_t i = 0; i < k_logits.size(); i++) EXPECT_EQ(cand.arr.data[i].logit, k_logits[i]) << c.second;
        sampler_ptr clone(murel_sampler_clone(s.s));
        EXPECT_STREQ(murel_sampler_name(clone.s), c.second);
    }
    // The threshold 0.5 itself still gives a working sampler, which marks the boundary to the
    // 0.5000001 in the table.
    sampler_ptr xtc_half(murel_sampler_init_xtc(0.5f, 0.5f, 1, 1));
    EXPECT_STREQ(murel_sampler_name(xtc_half.s), "xtc");
}

TEST(SamplerChain, SeedQueries) {
    sampler_ptr chain(murel_sampler_chain_init(murel_sampler_chain_default_params()));
    // This value stands for "no seed": nothing in the empty chain draws random numbers.
    EXPECT_EQ(murel_sampler_get_seed(chain.s), 0xFFFFFFFFu);
    murel_sampler_chain_add(chain.s, murel_sampler_init_dist(1234));
    murel_sampler_chain_add(chain.s, murel_sampler_init_top_k(4));
    // The chain answers for its members. The top-k added last has no seed, so the query goes on to
    // the dist sampler before it.
    EXPECT_EQ(murel_sampler_get_seed(chain.s), 1234u);
    sampler_ptr m2(murel_sampler_init_mirostat_v2(77, 5.0f, 0.1f));
    EXPECT_EQ(murel_sampler_get_seed(m2.s), 77u);
    sampler_ptr xtc(murel_sampler_init_xtc(0.5f, 0.1f, 1, 99));
    // XTC was given the seed 99, but it does not report one through this query.
    EXPECT_EQ(murel_sampler_get_seed(xtc.s), 0xFFFFFFFFu);
    sampler_ptr rnd(murel_sampler_init_dist(MUREL_DEFAULT_SEED));
    // The default seed is replaced by a drawn one at construction, and the query returns the drawn
    // value.
    EXPECT_NE(murel_sampler_get_seed(rnd.s), 0xFFFFFFFFu);
}

const char* stateless_name(const murel_sampler*) { return "stateless"; }
void stateless_apply(murel_sampler*, murel_token_data_array*) {}
// Only the name and apply slots are filled, so this sampler can neither clone nor free a state.
const murel_sampler_i k_stateless_i = {stateless_name, nullptr, stateless_apply, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST(SamplerChain, CloneWithoutSlot) {
    // With no clone slot and no state, a second sampler over the same interface is already a full
    // clone.
    sampler_ptr s(murel_sampler_init(&k_stateless_i, nullptr));
    sampler_ptr c(murel_sampler_clone(s.s));
    EXPECT_EQ(c.s->iface, &k_stateless_i);
    EXPECT_EQ(c.s->ctx, nullptr);
    // With a state but no clone slot a clone would have to share the state, so the library aborts.
    // The death test runs the call in a child process, and this process goes on.
    static int state = 0;
    murel_sampler stateful = {&k_stateless_i, &state};
    EXPECT_DEATH(murel_sampler_clone(&stateful), "the sampler does not support cloning");
}

TEST(SamplerChain, CloneAndCopyContinueTheStream) {
    sampler_ptr chain(murel_sampler_chain_init(murel_sampler_chain_default_params()));
    murel_sampler_chain_add(chain.s, murel_sampler_init_penalties(12, 4, 1.5f, 0.0f, 0.0f));
    murel_sampler_chain_add(chain.s, murel_sampler_init_dist(42));
    // One draw and one accept before cloning move the random stream and fill the penalty window,
    // so a clone that started afresh would be noticed.
    run(chain.s);
    murel_sampler_accept(chain.s, 2);
    sampler_ptr clone(murel_sampler_clone(chain.s));
    for (int i = 0; i < 5; i++) {
        candidates a = run(chain.s);
        candidates b = run(clone.s);
        ASSERT_EQ(a.arr.selected, b.arr.selected);
        // Token 2 is in the penalty window when the loop starts, so its logit shows whether the
        // clone took over the window too.
        EXPECT_EQ(a.arr.data[2].logit, b.arr.data[2].logit);
        // Each chain accepts its own pick, so a single difference would carry on into the later
        // draws.
        murel_sampler_accept(chain.s, a.arr.data[a.arr.selected].id);
        murel_sampler_accept(clone.s, b.arr.data[b.arr.selected].id);
    }
    // copy into a chain with a different seed: it then draws like the source
    sampler_ptr other(murel_sampler_chain_init(murel_sampler_chain_default_params()));
    murel_sampler_chain_add(other.s, murel_sampler_init_penalties(12, 4, 1.5f, 0.0f, 0.0f));
    murel_sampler_chain_add(other.s, murel_sampler_init_dist(7));
    // The source comes first and the destination second. The destination already has the same
    // kinds of samplers in the same order.
    murel_sampler_copy(chain.s, other.s);
    for (int i = 0; i < 5; i++) {
        candidates a = run(chain.s);
        candidates b = run(other.s);
        ASSERT_EQ(a.arr.selected, b.arr.selected);
        murel_sampler_accept(chain.s, a.arr.data[a.arr.selected].id);
        murel_sampler_accept(other.s, b.arr.data[b.arr.selected].id);
    }
    sampler_ptr shorter(murel_sampler_chain_init(murel_sampler_chain_default_params()));
    // The destination has no members against two in the source; copying needs equal lengths and
    // aborts otherwise.
    EXPECT_DEATH(murel_sampler_copy(chain.s, shorter.s), "samplers.size");
}

// ---- shared routines ----

TEST(SamplerRoutines, Buckets) {
    EXPECT_EQ(murel_token_data_bucket(-10.0f), 0);
    // The results fit 128 buckets over the range from -10 to 10, each 20 / 128 = 0.15625 wide: 0
    // lands in 10 / 0.15625 = 64 and 9.99 in 127.9, cut to 127.
    EXPECT_EQ(murel_token_data_bucket(0.0f), 64);
    EXPECT_EQ(murel_token_data_bucket(9.99f), 127);
    EXPECT_EQ(murel_token_data_bucket(20.0f), 127);
    // Values outside the range go to the end buckets, and NaN goes to the first, so the result can
    // always be used as an index.
    EXPECT_EQ(murel_token_data_bucket(-1e30f), 0);
    EXPECT_EQ(murel_token_data_bucket(NAN), 0);
}

TEST(SamplerRoutines, BucketSortKeepsTheBestInOrder) {
    std::mt19937 rng(3);
    // With a deviation of 4 some of the 5000 values lie beyond 10 on either side, so the end
    // buckets, which hold everything outside the range, have to be ordered as well.
    std::normal_distribution<float> nd(0.0f, 4.0f);
    std::vector<float> logits(5000);
    for (float& l : logits) l = nd(rng);
    // The counts run from the single best to the whole array; 129 is one more than the number of
    // buckets.
    for (int k : {1, 129, 300, 5000}) {
        candidates c(logits);
        murel_token_data_array_partial_sort_inplace(&c.arr, k);
        std::vector<float> want = logits;
        std::sort(want.begin(), want.end(), std::greater<float>());
        ASSERT_EQ(c.arr.size, static_cast<size_t>(k));
        EXPECT_TRUE(c.arr.sorted);
        // Logits are compared and not ids, because equal logits may come out in either order.
        for (int i = 0; i < k; i++) ASSERT_EQ(c.arr.data[i].logit, want[static_cast<size_t>(i)]) << k << " " << i;
    }
}

// ---- samplers against NumPy ----

TEST(SamplerNumpy, EverySamplerOnFixedLogits) {
    // The script rounds nearly every step to float32 through `f`, since one running sum in double
    // could move a cut by a candidate. `order` holds the ids from best to worst, `S` their logits
    // and `P` their probabilities. Every `out` line prints a name and its values, which the blocks
    // below look up by that name.
    const std::string script = "import numpy as np\n"
        "f=np.float32\n"
        "L=np.array(" + py_list(k_logits) + ",dtype=np.float32)\n"
        R"PY(
def out(name, v): print(name, ' '.join(repr(float(x)) if np.isfinite(x) else '-inf' for x in v))
def softmax(l):
    m=f(np.max(l)); p=[f(np.exp(f(x-m))) for x in l]; s=f(0)
    for x in p: s=f(s+x)
    return np.array([f(x/s) for x in p],dtype=np.float32)
order=np.argsort(-L, kind='stable')
S=L[order]; P=softmax(S)
out('softmax_ids', order); out('softmax_p', P)
out('topk4', order[:4])
def topp(p, min_keep):
    c=f(0)
    for i,x in enumerate(P):
        c=f(c+x)
        if c>=f(p) and i+1>=min_keep: return i+1
    return len(P)
out('topp', [topp(0.7,1), topp(0.05,3), topp(0.999,1)])
lim=f(f(np.max(L))+f(np.log(f(0.1))))
out('minp', [i for i in range(len(L)) if L[i]>=lim])
out('temp', [f(x/f(0.7)) for x in L])
# dynamic temperature
mt,xt=f(max(0.0,1.0-0.5)),f(1.0+0.5)
maxent=f(-np.log(f(1.0/len(L))))
ent=f(0)
for x in P:
    if x>0: ent=f(ent-f(f(np.log(x))*x))
dyn=f(mt+f(f(xt-mt)*f(np.power(f(ent/maxent),f(1.0)))))
TL=np.array([f(x/dyn) for x in S],dtype=np.float32)
e=np.exp(TL.astype(np.float64)-np.float64(TL[0])); out('tempext_p', e/np.sum(e)); out('tempext_l', TL)
# locally typical
ent=f(0)
for x in P: ent=f(ent+f(-x*f(np.log(x))))
sc=np.array([abs(f(-np.log(x))-ent) for x in P],dtype=np.float32)
idx=np.argsort(sc,kind='stable'); c=f(0); keep=len(P)
for j,i in enumerate(idx):
    c=f(c+P[i])
    if c>f(0.9): keep=j+1; break
out('typical', order[idx[:keep]])
# the same with two candidates masked: probability 0 adds nothing to the entropy
LM=L.copy(); LM[[1,4]]=-np.inf
oM=np.argsort(-LM,kind='stable'); PM=softmax(LM[oM])
ent=f(0)
for x in PM:
    if x>0: ent=f(ent+f(-x*f(np.log(x))))
with np.errstate(divide='ignore'):
    sc=np.array([abs(f(-np.log(x))-ent) for x in PM],dtype=np.float32)
idx=np.argsort(sc,kind='stable'); c=f(0); keep=len(PM)
for j,i in enumerate(idx):
    c=f(c+PM[i])
    if c>f(0.9): keep=j+1; break
out('typical_masked', oM[idx[:keep]])
# top-n-sigma
cnt=len(L); s=f(0)
for x in L: s=f(s+x)
mean=f(s/cnt); acc=f(0)
for x in L: acc=f(acc+f((np.float64(x)-np.float64(mean))**2))
sd=f(np.sqrt(f(acc/cnt)))
out('nsigma', [i for i in range(len(L)) if not L[i] < f(np.max(L))-f(f(1.0)*sd)])
# dist: float32 weights, double sums, one 53-bit uniform from two raw draws
def uniform(bg):
    a,b=[int(x) for x in bg.random_raw(2)]
    return ((b<<21)+(a>>11))*2.0**-53
bg=np.random.MT19937(); bg._legacy_seeding(1234)
w=[f(np.exp(f(x-np.max(L)))) for x in L]; tot=sum(float(x) for x in w)
th=uniform(bg)*tot; acc=0.0; sel=len(L)-1
for i,x in enumerate(w):
    acc+=float(x)
    if acc>=th: sel=i; break
out('dist', [sel])
# mirostat v2, tau 3, eta 0.1
bg=np.random.MT19937(); bg._legacy_seeding(99)
mu=f(6.0); n=0
while n<len(P) and not (-np.log2(P[n])>mu): n+=1
n=max(n,1); P2=softmax(S[:n]); pd=P2.astype(np.float64); tot=0.0
for x in pd: tot+=x
if tot!=1.0: pd=pd/tot
cs=np.cumsum(pd); u=uniform(bg); sel=n-1
for i in range(n-1):
    if cs[i]>=u: sel=i; break
out('mirostat2', [order[sel], f(mu-f(f(0.1)*f(f(-np.log2(P2[sel]))-f(3.0))))])
)PY";
    auto ref = py_run(script);
    ASSERT_FALSE(ref.empty());
    // All printed values come back as doubles, ids included.
    auto as_ids = [](const std::vector<double>& v) {
        std::vector<murel_token> r;
        for (double x : v) r.push_back(static_cast<murel_token>(x));
        return r;
    };

    {
        candidates c(k_logits);
        murel_sampler_softmax_impl(&c.arr, true);
        EXPECT_EQ(c.ids(), as_ids(ref["softmax_ids"]));
        for (size_t i = 0; i < c.arr.size; i++) EXPECT_FLOAT_EQ(c.arr.data[i].p, ref["softmax_p"][i]);
    }
    {
        sampler_ptr s(murel_sampler_init_top_k(4));
        EXPECT_EQ(run(s.s).ids(), as_ids(ref["topk4"]));
        // A count above the 12 candidates removes nothing but still sorts.
        sampler_ptr big(murel_sampler_init_top_k(50));
        candidates c = run(big.s);
        EXPECT_EQ(c.arr.size, k_logits.size());
        EXPECT_TRUE(c.arr.sorted);
    }
    {
        // The best three have probabilities of about 0.33, 0.30 and 0.15, so 0.7 is reached at the
        // third. For 0.05 the first alone would do, but min_keep asks for three. For 0.999 eleven
        // of the twelve are needed.
        const float ps[] = {0.7f, 0.05f, 0.999f};
        const size_t keeps[] = {1, 3, 1};
        for (int i = 0; i < 3; i++) {
            sampler_ptr s(murel_sampler_init_top_p(ps[i], keeps[i]));
            candidates c = run(s.s);
            EXPECT_EQ(c.arr.size, static_cast<size_t>(ref["topp"][i])) << ps[i];
            // Top-p leaves a prefix of the sorted order, so the wanted ids are the softmax order
            // cut to the kept size.
            std::vector<murel_token> want = as_ids(ref["softmax_ids"]);
            want.resize(c.arr.size);
            EXPECT_EQ(c.ids(), want);
        }
    }
    {
        // The limit is 3.0 + ln 0.1, about 0.697, so the ids 0, 2, 4, 6, 7 and 9 stay, in the
        // order of the array.
        sampler_ptr s(murel_sampler_init_min_p(0.1f, 1));
        candidates c = run(s.s);
        EXPECT_FALSE(c.arr.sorted);  // filtered without sorting
        EXPECT_EQ(c.ids(), as_ids(ref["minp"]));
    }
    {
        sampler_ptr s(murel_sampler_init_temp(0.7f));
        candidates c = run(s.s);
        for (size_t i = 0; i < c.arr.size; i++) EXPECT_FLOAT_EQ(c.arr.data[i].logit, ref["temp"][i]);
    }
    {
        // A temperature of 1.0 with a range of 0.5 lets the result lie between 0.5 and 1.5,
        // depending on the entropy as a share of its maximum, ln 12.
        sampler_ptr s(murel_sampler_init_temp_ext(1.0f, 0.5f, 1.0f));
        candidates c = run(s.s);
        for (size_t i = 0; i < c.arr.size; i++) {
            // The reference values are in sorted order and compared by index, so this also needs
            // the sampler to leave the array sorted.
            EXPECT_NEAR(c.arr.data[i].logit, ref["tempext_l"][i], 1e-5);
            EXPECT_NEAR(c.arr.data[i].p, ref["tempext_p"][i], 1e-6);
        }
    }
    {
        sampler_ptr s(murel_sampler_init_typical(0.9f, 1));
        candidates c = run(s.s);
        // Candidates are kept in order of how near their surprise is to the entropy, not by logit,
        // which is why the array must not be flagged as sorted.
        EXPECT_EQ(c.ids(), as_ids(ref["typical"]));
        EXPECT_FALSE(c.arr.sorted);
        std::vector<float> masked = k_logits;
        // A masked candidate has probability 0, and 0 times the logarithm of 0 is NaN. The entropy
        // has to skip it, or the NaN would spoil every score.
        masked[1] = masked[4] = -INFINITY;
        EXPECT_EQ(run(s.s, masked).ids(), as_ids(ref["typical_masked"]));
    }
    {
        sampler_ptr s(murel_sampler_init_top_n_sigma(1.0f));
        candidates c = run(s.s);
        // Top-n-sigma does not shrink the array but sets the rejected logits to negative infinity,
        // so the survivors have to be gathered by looking at the logits.
        std::vector<murel_token> kept;
        for (size_t i = 0; i < c.arr.size; i++) {
            if (c.arr.data[i].logit != -INFINITY) kept.push_back(c.arr.data[i].id);
        }
        EXPECT_EQ(kept, as_ids(ref["nsigma"]));
    }
    {
        sampler_ptr s(murel_sampler_init_dist(1234));
        candidates c = run(s.s);
        // The selection is an index into the array in its original order. The reference uses one
        // uniform built from two raw 32-bit draws, so a sampler that consumed a different number
        // would part from it.
        EXPECT_EQ(c.arr.selected, static_cast<int64_t>(ref["dist"][0]));
        double sum = 0;
        for (size_t i = 0; i < c.arr.size; i++) sum += c.arr.data[i].p;
        EXPECT_NEAR(sum, 1.0, 1e-6);
    }
    {
        sampler_ptr s(murel_sampler_init_mirostat_v2(99, 3.0f, 0.1f));
        candidates c = run(s.s);
        EXPECT_EQ(c.arr.data[c.arr.selected].id, static_cast<murel_token>(ref["mirostat2"][0]));
        // mu starts at twice tau, 6.0, and each draw moves it by eta times the difference between
        // the surprise of the pick and tau.
        EXPECT_FLOAT_EQ(static_cast<murel_sampler_mirostat_v2_state*>(s.s->ctx)->mu, ref["mirostat2"][1]);
    }
}

// ---- basic samplers: edge cases ----

TEST(SamplerBasic, GreedyAndTemperatureTies) {
    sampler_ptr g(murel_sampler_init_greedy());
    // Ids 1 and 2 tie at 3.0, and the first of them wins.
    EXPECT_EQ(run(g.s, {1.0f, 3.0f, 3.0f, 2.0f}).arr.selected, 1);
    sampler_ptr t(murel_sampler_init_temp(0.0f));
    candidates c = run(t.s, {1.0f, 3.0f, 3.0f});
    // Temperature 0 divides by nothing: it keeps the first maximum and masks the rest, including a
    // later equal one.
    EXPECT_EQ(c.arr.data[0].logit, -INFINITY);
    EXPECT_EQ(c.arr.data[1].logit, 3.0f);
    EXPECT_EQ(c.arr.data[2].logit, -INFINITY);
    sampler_ptr te(murel_sampler_init_temp_ext(0.8f, 0.5f, 1.0f));
    // With one candidate the maximum entropy is ln 1 = 0 and the entropy ratio would be 0 / 0, so
    // the logit has to pass through unchanged.
    candidates one = run(te.s, {2.5f});
    EXPECT_EQ(one.arr.data[0].logit, 2.5f);
}

// Rows that are not finite: every chain ends with a selected candidate that
// exists and is not masked, or with none (selected -1) when no finite
// candidate is left; never an index outside the candidates.
TEST(SamplerBasic, NonFiniteRowsThroughTheChain) {
    const float nan = NAN, inf = INFINITY;
    const std::vector<std::pair<const char*, std::vector<float>>> rows = {
        {"all NaN", {nan, nan, nan, nan, nan}},
        {"some NaN", {1.0f, nan, 2.0f, nan, 0.5f}},
        {"+inf", {1.0f, inf, 2.0f, 0.0f, 0.5f}},
        {"two +inf", {inf, 1.0f, inf, 0.0f, 0.5f}},
        {"-inf", {-inf, 1.0f, -inf, 0.0f, 0.5f}},
        {"all -inf", {-inf, -inf, -inf, -inf, -inf}},
        {"NaN and infinities", {nan, inf, -inf, nan, inf}},
    };
    using maker = murel_sampler* (*)();
    // The table holds functions and not samplers, since every pairing of chain and row needs new
    // ones: a chain takes over what is added, and state from one row must not reach the next.
    const std::vector<std::pair<const char*, std::vector<maker>>> chains = {
        {"greedy", {[] { return murel_sampler_init_greedy(); }}},
        {"dist", {[] { return murel_sampler_init_dist(3); }}},
        {"top-k, top-p, min-p, temperature, dist",
         {[] { return murel_sampler_init_top_k(3); }, [] { return murel_sampler_init_top_p(0.9f, 1); },
          [] { return murel_sampler_init_min_p(0.1f, 1); }, [] { return murel_sampler_init_temp(0.8f); },
          [] { return murel_sampler_init_dist(5); }}},
        {"penalties, temperature 0, dist",
         {[] { return murel_sampler_init_penalties(5, 4, 1.3f, 0.5f, 0.5f); },
          [] { return murel_sampler_init_temp(0.0f); }, [] { return murel_sampler_init_dist(7); }}},
        {"typical, top-n-sigma, dist",
         {[] { return murel_sampler_init_typical(0.5f, 1); }, [] { return murel_sampler_init_top_n_sigma(1.0f); },
          [] { return murel_sampler_init_dist(9); }}},
    };
    for (const auto& chain : chains) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(chain.first) + " / " + row.first);
            sampler_ptr c(murel_sampler_chain_init(murel_sampler_chain_default_params()));
            for (maker m : chain.second) murel_sampler_chain_add(c.s, m());
            // Gives the penalties a token to work on. Token 2 is finite in some rows and NaN or
            // infinite in others.
            murel_sampler_accept(c.s, 2);
            candidates cand(row.second);
            murel_sampler_apply(c.s, &cand.arr);
            const int64_t sel = cand.arr.selected;
            // A value of -1 means that nothing was selected, and any other value has to be an
            // index into what is left of the array, not into the original row.
            ASSERT_GE(sel, -1);
            ASSERT_LT(sel, int64_t(cand.arr.size));
            if (sel < 0) continue;
            const murel_token id = cand.arr.data[sel].id;
            ASSERT_GE(id, 0);
            ASSERT_LT(id, 5);
            // The check goes back to the original row by id, because samplers along the way may
            // have moved candidates and rewritten their logits.
            EXPECT_FALSE(std::isnan(row.second[size_t(id)])) << "picked NaN token " << id;
            EXPECT_NE(row.second[size_t(id)], -inf) << "picked masked token " << id;
        }
    }
    // A grammar masks what it does not allow; the pick stays inside the allowed set.
    test_vocab v;
    // The grammar below accepts exactly "b" or "d", which are ids 1 and 3.
    v.pieces = {"a", "b", "c", "d", "<eos>"};
    v.eog = {4};
    v.eos = 4;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("grammar, top-k, dist / ") + row.first);
        sampler_ptr c(murel_sampler_chain_init(murel_sampler_chain_default_params()));
        murel_sampler_chain_add(c.s, murel_sampler_grammar_create(test_vocab::ops(), v.handle(), "root ::= \"b\" | \"d\"",
                                                                  "root", false, nullptr, 0, nullptr, 0));
        murel_sampler_chain_add(c.s, murel_sampler_init_top_k(2));
        murel_sampler_chain_add(c.s, murel_sampler_init_dist(11));
        candidates cand(row.second);
        murel_sampler_apply(c.s, &cand.arr);
        const int64_t sel = cand.arr.selected;
        ASSERT_LT(sel, int64_t(cand.arr.size));
        // A row can leave neither allowed token usable, as "some NaN" does with NaN at both 1 and
        // 3. No selection is then accepted, but a token outside the grammar is not.
        if (sel >= 0) {
            const murel_token id = cand.arr.data[sel].id;
            EXPECT_TRUE(id == 1 || id == 3) << "picked " << id << " outside the grammar";
        }
    }
}

TEST(SamplerBasic, TopPAndMinPKeepAtLeastMinKeep) {
    // probabilities 0.5, 0.3, 0.2
    const std::vector<float> l = {logf(0.5f), logf(0.3f), logf(0.2f)};
    sampler_ptr p1(murel_sampler_init_top_p(0.5f, 1));
    // The first candidate reaches 0.5 exactly, and reaching is enough; in the next case min_keep
    // overrules this and keeps two.
    EXPECT_EQ(run(p1.s, l).arr.size, 1u);
    sampler_ptr p2(murel_sampler_init_top_p(0.5f, 2));
    EXPECT_EQ(run(p2.s, l).arr.size, 2u);
    // the filter keeps one entry, min_keep 3 falls back to sorting
    sampler_ptr m(murel_sampler_init_min_p(0.9f, 3));
    // The limit is 5 + ln 0.9, about 4.89, which only id 1 meets. With three required, the sampler
    // sorts and keeps the best three instead.
    candidates c = run(m.s, {0.0f, 5.0f, 1.0f, 2.0f});
    EXPECT_EQ(c.arr.size, 3u);
    EXPECT_EQ(c.ids(), (std::vector<murel_token>{1, 3, 2}));
}

TEST(SamplerBasic, TopPWidensBeyondTheFirst256) {
    // 5000 candidates with nearly flat logits: the best 256 sum far below 0.9
    std::vector<float> l(5000);
    // 7919 and 5000 have no common factor, so i * 7919 modulo 5000 takes each value from 0 to 4999
    // once. The logits are then all different and lie between 0 and 0.4999, and the best 256 hold
    // only about 6 percent of the weight.
    for (size_t i = 0; i < l.size(); i++) l[i] = static_cast<float>((i * 7919) % 5000) * 1e-4f;
    sampler_ptr p(murel_sampler_init_top_p(0.9f, 1));
    candidates c = run(p.s, l);
    EXPECT_GT(c.arr.size, 256u);
    EXPECT_TRUE(c.arr.sorted);
    float sum = 0;
    for (size_t i = 0; i < c.arr.size; i++) {
        sum += c.arr.data[i].p;
        if (i > 0) {
            ASSERT_LE(c.arr.data[i].logit, c.arr.data[i - 1].logit);
        }
    }
    EXPECT_GE(sum, 0.9f);
    // Together with the line before, this shows that the cut is the shortest possible: without the
    // last candidate the sum stays below 0.9.
    EXPECT_LT(sum - c.arr.data[c.arr.size - 1].p, 0.9f);
}

// Rows whose logits leave expf's range: only the row's maximum keeps the
// softmax finite. Every routine that takes a softmax, against float64 NumPy.
TEST(SamplerNumpy, SoftmaxOfRowsOutsideExpsRange) {
    // A float exponential overflows a little above 88 and falls to 0 for values such as -300, so
    // taken directly these rows would give infinity over infinity or 0 over 0. Some rows also have
    // masked entries, whose probability has to be exactly representable as 0.
    const std::vector<std::vector<float>> rows = {
        {100.0f, 0.0f},
        {0.0f, 100.0f, 99.0f, -100.0f},
        {130.0f, 120.0f, 125.5f, 90.0f, -INFINITY},
        {-300.0f, -301.0f, -299.5f, -400.0f},
        {-INFINITY, -INFINITY, 250.0f, -INFINITY},
        {-INFINITY, -120.0f, -INFINITY, -INFINITY, -INFINITY},
        {1000.0f, -1000.0f, 999.0f, 998.5f},
    };
    std::string script = "import numpy as np\nrows=[\n";
    for (const auto& r : rows) {
        std::string l = py_list(r);
        // Python has no name for a bare -inf. The replacement text does not contain the searched
        // one, so the loop comes to an end.
        for (size_t at; (at = l.find("-inf")) != std::string::npos;) l.replace(at, 4, "-np.inf");
        script += l + ",\n";
    }
    script += R"PY(]
for n, r in enumerate(rows):
    L = np.array(r, dtype=np.float64); e = np.exp(L - L.max())
    print('p%d' % n, ' '.join(repr(float(x)) for x in e / e.sum()))
)PY";
    auto ref = py_run(script);
    ASSERT_EQ(ref.size(), rows.size());
    // Looks up the wanted probability by token id, so the same check serves sorted and unsorted
    // arrays. It also requires that no candidate was dropped.
    auto expect_p = [&](const candidates& c, size_t n, const char* what) {
        const std::vector<double>& want = ref["p" + std::to_string(n)];
        ASSERT_EQ(c.arr.size, want.size()) << what;
        for (size_t i = 0; i < c.arr.size; i++) {
            const double w = want[static_cast<size_t>(c.arr.data[i].id)];
            EXPECT_NEAR(c.arr.data[i].p, w, 1e-6 + 1e-5 * w) << what << ", row " << n << ", id " << c.arr.data[i].id;
        }
    };
    for (size_t n = 0; n < rows.size(); n++) {
        for (bool sort : {false, true}) {
            candidates c(rows[n]);
            murel_sampler_softmax_impl(&c.arr, sort);
            expect_p(c, n, sort ? "softmax, sorted" : "softmax");
        }
        sampler_ptr d(murel_sampler_init_dist(17));
        candidates c = run(d.s, rows[n]);
        expect_p(c, n, "dist");
        // Each row has at least one finite candidate, so a selection has to exist.
        ASSERT_GE(c.arr.selected, 0);
        // The pick must have weight in the float64 reference, which rules out masked candidates.
        EXPECT_GT(ref["p" + std::to_string(n)][static_cast<size_t>(c.arr.data[c.arr.selected].id)], 0.0) << n;
        // Top-p with p just below 1 keeps every candidate with weight, each with its softmax p.
        sampler_ptr tp(murel_sampler_init_top_p(0.99999f, static_cast<size_t>(rows[n].size())));
        // min_keep equals the length of the row, so nothing is cut and the probabilities of masked
        // candidates are compared too.
        expect_p(run(tp.s, rows[n]), n, "top-p");
    }
}

// Each truncation at its own equality, on logits whose softmax is exact in
// float (equal logits and -inf), against a float32 transcription of its rule.
TEST(SamplerNumpy, TruncationsAtTheirBoundaries) {
    // Used both in the logits and in the limit, so a min-p candidate sits exactly on its limit and
    // no rounding decides the case.
    const float ln_half = logf(0.5f);
    // Each probability is exactly 1/2048, so the sums stay exact: 0.0625 is met at 128 candidates,
    // within the best 256, and 0.25 at 512, past them.
    std::vector<float> flat2048(2048, 1.0f);
    // Four probabilities of exactly 0.25 give the running sums 0.25, 0.5, 0.75 and 1, so a
    // threshold can be met without rounding.
    std::vector<float> flat4 = {0.5f, 0.5f, 0.5f, 0.5f};
    // `sorted` is the flag the array starts with, and logits listed with true must already be in
    // descending order. `make` builds the sampler only when the case runs.
    struct boundary_case {
        const char* name;
        std::vector<float> logits;
        bool sorted;
        std::function<murel_sampler*()> make;
        std::string ref;  // the Python call that gives the kept logits
    };
    // Top-p stops when the sum reaches p, typical only when it passes p: at 0.5 on four equal
    // candidates they keep two and three. XTC at 0.25 sees four top choices and leaves the last,
    // unless min_keep is 2, when all stay. Mirostat with tau 1 starts at mu 2, and a probability
    // of 0.25 has a surprise of exactly 2 bits.
    const std::vector<boundary_case> cases = {
        {"top-p meets p at the second of four", flat4, false, [] { return murel_sampler_init_top_p(0.5f, 1); },
         "topp(L, 0.5, 1)"},
        {"top-p meets p at the third, min_keep 3", flat4, false, [] { return murel_sampler_init_top_p(0.75f, 3); },
         "topp(L, 0.75, 3)"},
        {"top-p min_keep past the meeting point", flat4, false, [] { return murel_sampler_init_top_p(0.25f, 3); },
         "topp(L, 0.25, 3)"},
        {"top-p, sorted array with a -inf tail", {2.0f, 2.0f, -INFINITY, -INFINITY}, true,
         [] { return murel_sampler_init_top_p(0.5f, 1); }, "topp(L, 0.5, 1)"},
        {"top-p, bucket path within the best 256", flat2048, false, [] { return murel_sampler_init_top_p(0.0625f, 1); },
         "topp(L, 0.0625, 1)"},
        {"top-p, bucket path widened past 256", flat2048, false, [] { return murel_sampler_init_top_p(0.25f, 1); },
         "topp(L, 0.25, 1)"},
        {"min-p at exactly p of the maximum", {0.0f, ln_half, -1.0f, ln_half}, false,
         [] { return murel_sampler_init_min_p(0.5f, 1); }, "minp(L, LH, 1, False)"},
        {"min-p at p of a maximum of 3", {3.0f + ln_half, 1.0f, 3.0f, 3.0f + ln_half - 0.5f}, false,
         [] { return murel_sampler_init_min_p(0.5f, 2); }, "minp(L, LH, 2, False)"},
        {"min-p, min_keep falls back to the sorted walk", {0.0f, ln_half, -1.0f, -2.0f}, false,
         [] { return murel_sampler_init_min_p(0.5f, 3); }, "minp(L, LH, 3, False)"},
        {"min-p, sorted array", {0.0f, ln_half, ln_half, -1.0f}, true, [] { return murel_sampler_init_min_p(0.5f, 1); },
         "minp(L, LH, 1, True)"},
        {"typical: a sum equal to p does not stop", flat4, false, [] { return murel_sampler_init_typical(0.5f, 1); },
         "typical(L, 0.5, 1)"},
        {"typical with min_keep 3", flat4, false, [] { return murel_sampler_init_typical(0.25f, 3); },
         "typical(L, 0.25, 3)"},
        {"top-n-sigma: exactly max - n*std stays", {3.0f, 1.0f, 1.0f, 3.0f, -INFINITY}, false,
         [] { return murel_sampler_init_top_n_sigma(2.0f); }, "nsigma(L, 2.0)"},
        {"top-n-sigma below the limit goes", {3.0f, 1.0f, 1.0f, 3.0f}, false,
         [] { return murel_sampler_init_top_n_sigma(1.5f); }, "nsigma(L, 1.5)"},
        {"xtc: p equal to the threshold is a top choice", flat4, false,
         [] { return murel_sampler_init_xtc(1.0f, 0.25f, 1, 7); }, "xtc(L, 0.25, 1)"},
        {"xtc: min_keep keeps them", flat4, false, [] { return murel_sampler_init_xtc(1.0f, 0.25f, 2, 7); },
         "xtc(L, 0.25, 2)"},
        {"mirostat v2: surprise equal to mu stays", {1.0f, 1.0f, 1.0f, 1.0f, -INFINITY}, false,
         [] { return murel_sampler_init_mirostat_v2(3, 1.0f, 0.1f); }, "mirostat2(L, 2.0)"},
    };
    // The limit's logf(p) is the platform's, the one the sampler adds.
    char lh[64];
    // Nine digits carry the float over unchanged, so both sides add the same limit even if NumPy's
    // logarithm rounds differently.
    snprintf(lh, sizeof(lh), "LH=f(%.9g)\n", ln_half);
    std::string script = std::string("import numpy as np\nf=np.float32\n") + lh + R"PY(
def sm(S):
    m=f(np.max(S)); e=[f(np.exp(f(x-m))) for x in S]; s=f(0)
    for x in e: s=f(s+x)
    return [f(x/s) for x in e]
def desc(L): return sorted(L, reverse=True)
def topp(L, p, mk):
    S=desc(L); P=sm(S); c=f(0)
    for i in range(len(S)):
        c=f(c+P[i])
        if c>=f(p) and i+1>=mk: return S[:i+1]
    return S
filtered=0
def minp(L, lp, mk, is_sorted):
    global filtered
    filtered=0
    if not is_sorted:
        lim=f(f(max(L))+lp); k=[x for x in L if x>=lim]
        if k and len(k)>=mk:
            filtered=1
            return k
    S=desc(L); lim=f(S[0]+lp); i=1
    while i<len(S) and not (S[i]<lim and i>=mk): i+=1
    return S[:i]
def typical(L, p, mk):
    P=sm(L); H=f(0)
    for x in P: H=f(H+f(-x*f(np.log(x))))
    sc=[abs(f(-np.log(x))-H) for x in P]; o=sorted(range(len(L)), key=lambda i: sc[i]); c=f(0)
    for j,i in enumerate(o):
        c=f(c+P[i])
        if c>f(p) and (mk==0 or j>=mk-1): return [L[i] for i in o[:j+1]]
    return [L[i] for i in o]
def nsigma(L, n):
    fin=[x for x in L if x!=-np.inf]; s=f(0)
    for x in fin: s=f(s+x)
    mean=f(s/len(fin)); acc=f(0)
    for x in fin: acc=f(acc+f((np.float64(x)-np.float64(mean))**2))
    sd=f(np.sqrt(f(acc/len(fin)))); mx=max(L)
    return [x for x in L if not x<f(mx-f(f(n)*sd))]
def xtc(L, t, mk):
    S=desc(L); P=sm(S); last=0
    for i in range(len(S)):
        if P[i]<f(t): break
        last=i
    return S[last:] if len(S)-last>=mk and last>0 else S
def mirostat2(L, mu):
    S=desc(L); P=sm(S); n=0
    with np.errstate(divide="ignore"):
        while n<len(S) and not (-np.log2(P[n])>mu): n+=1
    return S[:max(n,1)]
)PY";
    for (size_t n = 0; n < cases.size(); n++) {
        std::string l = py_list(cases[n].logits);
        for (size_t at; (at = l.find("-inf")) != std::string::npos;) l.replace(at, 4, "-np.inf");
        script += "L=[f(x) for x in " + l + "]\n";
        script += "print('k" + std::to_string(n) + "', ' '.join('-inf' if x==-np.inf else repr(float(x)) for x in " +
                  cases[n].ref + "))\n";
        // `filtered` is a global that the last minp call set, so it has to be printed right after
        // the call it describes and before the next case runs.
        if (cases[n].ref.rfind("minp", 0) == 0) script += "print('f" + std::to_string(n) + "', filtered)\n";
    }
    auto ref = py_run(script);
    for (size_t n = 0; n < cases.size(); n++) {
        const boundary_case& bc = cases[n];
        // If the script fails, the key is missing, and this stops the test before an empty list is
        // taken for the expected result.
        ASSERT_EQ(ref.count("k" + std::to_string(n)), 1u) << bc.name;
        SCOPED_TRACE(bc.name);
        sampler_ptr s(bc.make());
        candidates c(bc.logits);
        c.arr.sorted = bc.sorted;
        murel_sampler_apply(s.s, &c.arr);
        std::vector<float> kept;
        // Top-n-sigma masks in place, so its masked entries count as removed. For the others a
        // negative infinity that is still in the array counts as kept and would show up as a cut
        // in the wrong place.
        const bool masks_only = std::string(bc.name).rfind("top-n-sigma", 0) == 0;
        for (size_t i = 0; i < c.arr.size; i++) {
            if (!masks_only || c.arr.data[i].logit != -INFINITY) kept.push_back(c.arr.data[i].logit);
        }
        std::vector<float> want;
        for (double x : ref["k" + std::to_string(n)]) want.push_back(static_cast<float>(x));
        const auto filtered = ref.find("f" + std::to_string(n));
        // The flag is set only when the min-p filter ran on an unsorted array and kept enough. The
        // order of the array must then survive, so the lists are compared as they stand. In the
        // other cases the order may differ, and both sides are sorted first.
        if (filtered != ref.end() && filtered->second.at(0) == 1.0) {
            EXPECT_FALSE(c.arr.sorted) << "the unsorted filter does not sort";
            EXPECT_EQ(kept, want) << "the unsorted filter keeps the array's order";
        } else {
            std::sort(kept.begin(), kept.end());
            std::sort(want.begin(), want.end());
            EXPECT_EQ(kept, want);
        }
    }
}

TEST(SamplerBasic, DistSeedsAndReset) {
    // Draws twenty times from the same logits, so differences come from the random stream alone.
    auto draws = [](murel_sampler* s) {
        std::vector<int64_t> v;
        for (int i = 0; i < 20; i++) v.push_back(run(s).arr.selected);
        return v;
    };
    sampler_ptr a(murel_sampler_init_dist(5));
    sampler_ptr b(murel_sampler_init_dist(5));
    const auto da = draws(a.s);
    EXPECT_EQ(da, draws(b.s));
    // Reset winds the stream back to the seed, so the first twenty picks come again.
    murel_sampler_reset(a.s);
    EXPECT_EQ(da, draws(a.s));
    sampler_ptr r(murel_sampler_init_dist(MUREL_DEFAULT_SEED));
    const uint32_t s0 = murel_sampler_get_seed(r.s);
    murel_sampler_reset(r.s);
    EXPECT_NE(s0, murel_sampler_get_seed(r.s));  // 1 in 2^32 to fail

    // one candidate: selected, p = 1, one uniform consumed
    sampler_ptr one(murel_sampler_init_dist(11));
    candidates c = run(one.s, {0.3f});
    EXPECT_EQ(c.arr.selected, 0);
    EXPECT_EQ(c.arr.data[0].p, 1.0f);
    // A second generator with the same seed is moved on by two raw draws, which is what one 53-bit
    // uniform takes. Equal states show that the sampler consumed it although one candidate leaves
    // no choice, so the stream does not depend on the number of candidates.
    std::mt19937 ref(11);
    ref();
    ref();
    EXPECT_TRUE(static_cast<murel_sampler_dist_state*>(one.s->ctx)->rng == ref);
    // `selected` starts at 5, so the -1 can only come from the sampler. The data pointer is null
    // and must not be read.
    murel_token_data_array empty = {nullptr, 0, 5, false};
    murel_sampler_apply(one.s, &empty);
    EXPECT_EQ(empty.selected, -1);
}

// ---- penalties and logit bias ----

TEST(SamplerPenalties, WindowAndFormula) {
    // The vocabulary has 16 tokens, the window 3 places; repeat, frequency and presence penalties
    // are 2.0, 0.5 and 1.0.
    sampler_ptr s(murel_sampler_init_penalties(16, 3, 2.0f, 0.5f, 1.0f));
    for (murel_token t : {5, 5, 7, 9}) murel_sampler_accept(s.s, t);
    auto* st = static_cast<murel_sampler_penalties_state*>(s.s->ctx);
    EXPECT_EQ(st->prev.size(), 3u);
    // back_at counts from the newest entry, so index 2 is the oldest of the three.
    EXPECT_EQ(st->prev.back_at(2), 5);
    // Token 5 was accepted twice but counts once: its first occurrence left the window when 9 came
    // in, and the counts have to follow.
    EXPECT_EQ(st->token_count, (std::unordered_map<murel_token, int32_t>{{5, 1}, {7, 1}, {9, 1}}));
    murel_sampler_accept(s.s, 7);
    murel_sampler_accept(s.s, 7);  // window 7 9 7 ... then 9 7 7
    std::vector<float> l(16, 0.0f);
    l[7] = 4.0f;
    l[9] = -4.0f;
    l[3] = 1.0f;
    candidates c = run(s.s, l);
    // 7 seen twice: 4/2 - 2*0.5 - 1; 9 once: -4*2 - 0.5 - 1
    EXPECT_FLOAT_EQ(c.arr.data[7].logit, 2.0f - 1.0f - 1.0f);
    // A negative logit is multiplied by the repeat penalty and not divided; dividing -4 by 2 would
    // make the token more likely.
    EXPECT_FLOAT_EQ(c.arr.data[9].logit, -8.0f - 0.5f - 1.0f);
    EXPECT_FLOAT_EQ(c.arr.data[3].logit, 1.0f);
    EXPECT_FALSE(c.arr.sorted);
    murel_sampler_reset(s.s);
    // With the window emptied by the reset, the logit of 7 comes through unchanged.
    EXPECT_EQ(run(s.s, l).arr.data[7].logit, 4.0f);
}

TEST(SamplerPenalties, LogitBiasListsAndRefusals) {
    // Token 3 is listed twice, and -1 and 40 lie outside the vocabulary of 12, so they must be
    // ignored.
    const murel_logit_bias lb[] = {{3, 1.0f}, {3, 0.5f}, {-1, 9.0f}, {40, 9.0f}, {11, -2.0f}};
    sampler_ptr s(murel_sampler_init_logit_bias(12, 5, lb));
    candidates c = run(s.s);
    EXPECT_FLOAT_EQ(c.arr.data[3].logit, k_logits[3] + 1.5f);  // both, by direct index
    EXPECT_FLOAT_EQ(c.arr.data[11].logit, k_logits[11] - 2.0f);
    // a reordered array goes through the search: first entry of a token only
    std::vector<float> rev(k_logits.rbegin(), k_logits.rend());
    candidates r(rev);
    // Position i now holds id 11 - i with its own logit, so index and id differ everywhere. Token
    // 3 is found at position 8.
    for (size_t i = 0; i < r.data.size(); i++) r.data[i].id = static_cast<murel_token>(11 - i);
    murel_sampler_apply(s.s, &r.arr);
    EXPECT_FLOAT_EQ(r.data[8].logit, k_logits[3] + 1.0f);
    // only out-of-vocabulary entries: nothing left to bias
    const murel_logit_bias bad[] = {{12, 1.0f}, {-5, 1.0f}};
    // 12 is one past the last id, 11, so both entries are dropped and the constructor gives the
    // pass-through sampler.
    sampler_ptr none(murel_sampler_init_logit_bias(12, 2, bad));
    EXPECT_STREQ(murel_sampler_name(none.s), "?logit-bias");
}

// ---- typical, top-n-sigma, XTC, infill ----

TEST(SamplerTruncation, TypicalMinKeepAndTopNSigmaEdges) {
    // The sum passes 0.01 at the first candidate, and min_keep alone brings the number to five;
    // with min_keep 1 a single one stays.
    sampler_ptr t5(murel_sampler_init_typical(0.01f, 5));
    EXPECT_EQ(run(t5.s).arr.size, 5u);
    sampler_ptr t1(murel_sampler_init_typical(0.01f, 1));
    EXPECT_EQ(run(t1.s).arr.size, 1u);

    sampler_ptr ns(murel_sampler_init_top_n_sigma(1.0f));
    // With no finite logit there is nothing to take a mean of, and the row has to come back as it
    // was and not as NaN.
    candidates all_inf = run(ns.s, {-INFINITY, -INFINITY, -INFINITY});
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(all_inf.arr.data[i].logit, -INFINITY);
    // Masked entries do not count towards the mean and the deviation. One finite value has
    // deviation 0, so the limit equals the maximum and the value stays.
    candidates one = run(ns.s, {-INFINITY, 2.0f, -INFINITY});
    EXPECT_EQ(one.arr.data[1].logit, 2.0f);
    // mean 2, std 1: entries exactly at max - 2·std stay, below max - 1.5·std go
    sampler_ptr ns2(murel_sampler_init_top_n_sigma(2.0f));
    candidates edge = run(ns2.s, {3.0f, 1.0f, 1.0f, 3.0f});
    EXPECT_EQ(edge.arr.data[1].logit, 1.0f);
    sampler_ptr ns15(murel_sampler_init_top_n_sigma(1.5f));
    candidates cut = run(ns15.s, {3.0f, 1.0f, 1.0f, 3.0f});
    EXPECT_EQ(cut.arr.data[1].logit, -INFINITY);
    EXPECT_EQ(cut.arr.data[0].logit, 3.0f);
}

TEST(SamplerTruncation, XtcRemovesTopChoices) {
    // probabilities 0.4, 0.3, 0.2, 0.1 with threshold 0.25: 0.3 is the least
    // likely above it, so 0.4 goes
    const std::vector<float> l = {logf(0.2f), logf(0.4f), logf(0.1f), logf(0.3f)};
    sampler_ptr x(murel_sampler_init_xtc(1.0f, 0.25f, 1, 3));
    candidates c = run(x.s, l);
    // From best to worst the ids are 1, 3, 0 and 2. Tokens 1 and 3 reach the threshold, so 1 is
    // removed and 3 leads the sorted rest.
    EXPECT_EQ(c.ids(), (std::vector<murel_token>{3, 0, 2}));
    // Removing token 1 would leave three, fewer than the four asked for, so nothing is removed.
    // The array is sorted all the same, because the probabilities were already computed.
    sampler_ptr keep(murel_sampler_init_xtc(1.0f, 0.25f, 4, 3));
    candidates k = run(keep.s, l);
    EXPECT_EQ(k.arr.size, 4u);
    EXPECT_TRUE(k.arr.sorted);
    // Only 0.4 reaches 0.35. As the least likely of the top choices it stays, so nothing goes.
    sampler_ptr only_first(murel_sampler_init_xtc(1.0f, 0.35f, 1, 3));
    EXPECT_EQ(run(only_first.s, l).arr.size, 4u);
    // chance above probability: untouched, not even sorted
    sampler_ptr rare(murel_sampler_init_xtc(1e-9f, 0.25f, 1, 3));
    candidates u = run(rare.s, l);
    EXPECT_FALSE(u.arr.sorted);
    EXPECT_EQ(u.ids(), (std::vector<murel_token>{0, 1, 2, 3}));
}

// "a" is a prefix of "ab", which is the pair the merging cases need, and no other text piece is a
// prefix of another. Ids 3 and 4 end the generation.
test_vocab infill_vocab() {
    test_vocab v;
    v.pieces = {"a", "ab", "x", "<eot>", "<eos>", "yz"};
    v.eog = {3, 4};
    v.eot = 3;
    v.eos = 4;
    return v;
}

TEST(SamplerTruncation, InfillMergesPrefixesAndSteersToEnd) {
    test_vocab v = infill_vocab();
    sampler_ptr s(murel_sampler_init_infill_impl(test_vocab::ops(), v.handle()));
    // Turns probabilities into logits; tokens that are not listed are masked.
    auto with_p = [](std::vector<std::pair<murel_token, float>> ps) {
        std::vector<float> l(6, -INFINITY);
        for (auto& p : ps) l[static_cast<size_t>(p.first)] = logf(p.second);
        return l;
    };
    // The value -1 means that the token is no longer among the candidates, which a probability of
    // 0 would not show.
    auto p_of = [](const candidates& c, murel_token id) {
        for (size_t i = 0; i < c.arr.size; i++) {
            if (c.arr.data[i].id == id) return c.arr.data[i].p;
        }
        return -1.0f;
    };
    // a 0.3 and ab 0.2: ab merges into a
    candidates c1 = run(s.s, with_p({{0, 0.3f}, {1, 0.2f}, {2, 0.25f}, {5, 0.25f}}));
    EXPECT_EQ(p_of(c1, 1), -1.0f);
    // Merged, "a" holds 0.3 + 0.2 = 0.5 against 0.25 for "x"; without the merge 0.3 would still
    // lead, so the removal of "ab" is checked separately above.
    EXPECT_GT(p_of(c1, 0), p_of(c1, 2));
    // a 0.2, ab 0.3: a merges into ab
    candidates c2 = run(s.s, with_p({{0, 0.2f}, {1, 0.3f}, {2, 0.25f}, {5, 0.25f}}));
    EXPECT_EQ(p_of(c2, 0), -1.0f);
    EXPECT_GT(p_of(c2, 1), 0.0f);
    // strong end of generation: only end tokens, renormalised
    candidates c3 = run(s.s, with_p({{0, 0.6f}, {3, 0.25f}, {4, 0.15f}}));
    EXPECT_EQ(c3.id_set(), (std::set<murel_token>{3, 4}));
    // The end tokens hold 0.4 of the weight together, so renormalised they become 0.25 / 0.4 =
    // 0.625 and 0.15 / 0.4 = 0.375.
    EXPECT_NEAR(p_of(c3, 3) + p_of(c3, 4), 1.0f, 1e-6);
    // no text candidate reaches 0.2: the single end-of-turn token
    std::vector<float> flat(6, 0.0f);
    std::vector<float> many(40, 0.0f);
    test_vocab wide;
    // The trailing underscore keeps "t1_" from being a prefix of "t10_", so no candidates merge
    // and their weights stay equal.
    for (int i = 0; i < 40; i++) wide.pieces.push_back("t" + std::to_string(i) + "_");
    wide.pieces[39] = "<eot>";
    wide.eog = {39};
    wide.eot = 39;
    sampler_ptr w(murel_sampler_init_infill_impl(test_vocab::ops(), wide.handle()));
    // This makes the end token negligible, so it cannot win by its own weight. The 39 text tokens
    // have about 0.026 each, below 0.2, and only that leads to the end token.
    many[39] = -50.0f;
    candidates c4 = run(w.s, many);
    ASSERT_EQ(c4.arr.size, 1u);
    EXPECT_EQ(c4.arr.data[0].id, 39);
    EXPECT_EQ(c4.arr.data[0].logit, 1.0f);
    // neither end-of-turn nor end-of-sequence: no null token comes out
    wide.eot = MUREL_TOKEN_NULL;
    candidates c5 = run(w.s, many);
    for (size_t i = 0; i < c5.arr.size; i++) EXPECT_NE(c5.arr.data[i].id, MUREL_TOKEN_NULL);
}

// ---- Mirostat and adaptive-p ----

TEST(SamplerAdaptive, MirostatEdges) {
    sampler_ptr m1(murel_sampler_init_mirostat(12, 5, 3.0f, 0.1f, 1));
    candidates c = run(m1.s);
    // The fifth argument is 1 and leaves only the best candidate, which is token 2.
    EXPECT_EQ(c.arr.size, 1u);
    EXPECT_EQ(c.arr.data[c.arr.selected].id, 2);

    sampler_ptr v2(murel_sampler_init_mirostat_v2(5, 0.01f, 0.5f));
    auto* st = static_cast<murel_sampler_mirostat_v2_state*>(v2.s->ctx);
    // The best candidate has a probability of about 0.33, a surprise of about 1.6 bits. All
    // candidates lie above mu, and one has to stay regardless.
    st->mu = 0.1f;  // below the surprise of the best candidate
    candidates c2 = run(v2.s);
    EXPECT_EQ(c2.arr.size, 1u);
    // The update is mu - eta * (surprise - tau), here 0.1 - 0.5 * (0 - 0.01) = 0.105.
    EXPECT_FLOAT_EQ(st->mu, 0.1f + 0.5f * 0.01f);  // the lone candidate has surprise 0 < tau

    sampler_ptr v4(murel_sampler_init_mirostat_v2(5, 0.5f, 0.5f));
    auto* st4 = static_cast<murel_sampler_mirostat_v2_state*>(v4.s->ctx);
    // Such a large mu lets every candidate through. Even the best one has about 1.6 bits against a
    // tau of 0.5, so mu falls whichever is drawn.
    st4->mu = 100.0f;
    run(v4.s);
    EXPECT_LT(st4->mu, 100.0f);  // every candidate is more surprising than tau

    sampler_ptr v3(murel_sampler_init_mirostat_v2(5, 20.0f, 0.5f));
    auto* st3 = static_cast<murel_sampler_mirostat_v2_state*>(v3.s->ctx);
    const float mu0 = st3->mu;
    run(v3.s);
    // The opposite case: the least likely candidate has about 10 bits, below a tau of 20, so mu
    // rises whatever is drawn.
    EXPECT_GT(st3->mu, mu0);

    // clones continue the stream
    sampler_ptr a(murel_sampler_init_mirostat(12, 8, 4.0f, 0.1f, 100));
    // One draw before cloning moves the stream and mu away from their starting values.
    run(a.s);
    sampler_ptr b(murel_sampler_clone(a.s));
    for (int i = 0; i < 10; i++) ASSERT_EQ(run(a.s).arr.selected, run(b.s).arr.selected);
}

TEST(SamplerAdaptive, AdaptivePTargetsAndPending) {
    // A negative target turns the adaptation off: the sampler only draws and leaves no pending
    // token, so the accept below changes nothing.
    sampler_ptr plain(murel_sampler_init_adaptive_p(-1.0f, 0.9f, 21));
    sampler_ptr ref(murel_sampler_init_dist(21));
    candidates c = run(plain.s);
    auto* st = static_cast<murel_sampler_adaptive_p_state*>(plain.s->ctx);
    EXPECT_EQ(st->pending_token_id, MUREL_TOKEN_NULL);
    murel_sampler_accept(plain.s, c.arr.data[c.arr.selected].id);
    EXPECT_FLOAT_EQ(st->weighted_sum / st->total_weight, -1.0f);

    // target 0.3: the candidate with p 0.3 gets logit 5, one 0.3 away about 0
    sampler_ptr ap(murel_sampler_init_adaptive_p(0.3f, 0.9f, 21));
    auto* sp = static_cast<murel_sampler_adaptive_p_state*>(ap.s->ctx);
    // The history starts with an average equal to the target, so the first draw aims at the target
    // itself.
    EXPECT_NEAR(sp->weighted_sum / sp->total_weight, 0.3f, 1e-6);
    const std::vector<float> l = {logf(0.5f), logf(0.4f), logf(0.1f)};
    candidates c2(l);
    murel_sampler_apply(ap.s, &c2.arr);
    // The saved probabilities are the original ones, from before the reshaping, since the running
    // average is about what the model gave the token.
    EXPECT_NEAR(sp->saved_probs[0], 0.5f, 1e-6);
    const murel_token pending = sp->pending_token_id;
    const float before = sp->weighted_sum;
    // Accepts a token other than the one drawn. Its probability must not enter the average, but
    // the pending draw is cleared all the same.
    murel_sampler_accept(ap.s, pending == 0 ? 1 : 0);
    EXPECT_EQ(sp->weighted_sum, before);
    EXPECT_EQ(sp->pending_token_idx, -1);

    // a clone taken before the accept has no saved probabilities to read
    candidates c3(l);
    murel_sampler_apply(ap.s, &c3.arr);
    sampler_ptr clone(murel_sampler_clone(ap.s));
    auto* sc = static_cast<murel_sampler_adaptive_p_state*>(clone.s->ctx);
    const float w0 = sc->weighted_sum;
    // The clone knows the pending token but has no probabilities saved for it, so the accept has
    // to leave the average alone. The source, asked the same below, updates its own.
    murel_sampler_accept(clone.s, sc->pending_token_id);
    EXPECT_EQ(sc->weighted_sum, w0);
    murel_sampler_accept(ap.s, sp->pending_token_id);
    EXPECT_NE(sp->weighted_sum, w0);
}

TEST(SamplerAdaptive, AdaptivePLogitShape) {
    sampler_ptr ap(murel_sampler_init_adaptive_p(0.3f, 0.0f, 4));
    auto* st = static_cast<murel_sampler_adaptive_p_state*>(ap.s->ctx);
    // The average is set by hand to exactly the target, so the aim is 0.3 and the three distances
    // can be worked out on paper.
    st->weighted_sum = 0.3f;
    st->total_weight = 1.0f;  // aim exactly at 0.3
    const std::vector<float> l = {logf(0.3f), logf(0.6f), logf(0.1f)};
    candidates c(l);
    murel_sampler_apply(ap.s, &c.arr);
    // reshaped logits 5 and 0 for d = 0 and d = 1: compare their probabilities
    const float e5 = expf(5.0f);
    // The distance is scaled by 1 / 0.3, so a probability of 0.6 lies at 1 and gets 5 - 10 * 1 / 2
    // = 0. For 0.1 it is about 0.667, which gives a logit of about 2.33.
    const float d2 = fabsf(0.1f - 0.3f) * 3.3333333f;
    const float l2 = 5.0f - 10.0f * d2 * d2 / (d2 + 1.0f);
    const float sum = e5 + expf(0.0f) + expf(l2);
    EXPECT_NEAR(c.arr.data[0].p, e5 / sum, 1e-5);
    EXPECT_NEAR(c.arr.data[1].p, 1.0f / sum, 1e-5);
}

// ---- DRY ----

TEST(SamplerDry, WorkedExample) {
    // tokens x p q r as 0 1 2 3; history x p q r x p q
    sampler_ptr s(murel_sampler_init_dry_impl(nullptr, nullptr, 0.8f, 1.75f, 2, 10, nullptr, 0));
    for (murel_token t : {0, 1, 2, 3, 0, 1, 2}) murel_sampler_accept(s.s, t);
    candidates c = run(s.s, {1.0f, 1.0f, 1.0f, 1.0f, 1.0f});
    // The last three tokens, x p q, also stand at the start, where r follows them. The repeat has
    // length 3 and 2 is allowed, so r loses 0.8 * 1.75^(3 - 2) = 1.4.
    EXPECT_FLOAT_EQ(c.arr.data[3].logit, 1.0f - 1.4f);
    for (int i : {0, 1, 2, 4}) EXPECT_EQ(c.arr.data[i].logit, 1.0f);
    murel_sampler_reset(s.s);
    candidates after = run(s.s, {1.0f, 1.0f, 1.0f, 1.0f, 1.0f});
    // Reset clears the history, so the same logits now pass unchanged.
    EXPECT_EQ(after.arr.data[3].logit, 1.0f);
    // base 1: no exponent cap, every penalty equals the multiplier
    sampler_ptr flat(murel_sampler_init_dry_impl(nullptr, nullptr, 0.8f, 1.0f, 1, 20, nullptr, 0));
    for (murel_token t : {0, 1, 2, 3, 0, 1, 2}) murel_sampler_accept(flat.s, t);
    // 1 to any power is 1, so r loses the multiplier 0.8 alone and keeps 0.2. The cap divides by
    // the logarithm of the base, which is 0 here, so it must not be computed.
    EXPECT_FLOAT_EQ(run(flat.s, {1.0f, 1.0f, 1.0f, 1.0f}).arr.data[3].logit, 0.2f);
}

TEST(SamplerDry, RepeatLengthsMatchBruteForce) {
    // the Z-algorithm against a direct search on random histories
    std::mt19937 rng(9);
    for (int trial = 0; trial < 200; trial++) {
        // Three different tokens make repeats frequent even in histories of 5 to 29 tokens.
        const int n_vocab = 3;
        std::vector<murel_token> hist(static_cast<size_t>(5 + rng() % 25));
        for (auto& t : hist) t = static_cast<murel_token>(rng() % n_vocab);
        sampler_ptr s(murel_sampler_init_dry_impl(nullptr, nullptr, 1.0f, 2.0f, 1, 64, nullptr, 0));
        for (murel_token t : hist) murel_sampler_accept(s.s, t);
        candidates c = run(s.s, std::vector<float>(static_cast<size_t>(n_vocab), 0.0f));
        const int n = static_cast<int>(hist.size());
        // Index 0 is the newest token, so a common ending of two stretches becomes a common
        // beginning.
        auto t_at = [&](int i) { return hist[static_cast<size_t>(n - 1 - i)]; };
        std::vector<int> best(n_vocab, -1);
        // For every distance k, z is how many of the newest tokens recur k places earlier, and
        // t_at(k - 1) is the token that followed there. In the history 0 1 0, k = 2 gives z = 1
        // and the follower 1.
        for (int k = 1; k < n; k++) {
            int z = 0;
            while (z < n - k && t_at(z) == t_at(z + k)) z++;
            // A token may follow several repeats, and only the longest one counts; the penalties
            // are not added up.
            if (z >= 1) best[static_cast<size_t>(t_at(k - 1))] = std::max(best[static_cast<size_t>(t_at(k - 1))], z);
        }
        for (int id = 0; id < n_vocab; id++) {
            // With multiplier 1, base 2 and an allowed length of 1, a repeat of length z costs
            // 2^(z - 1). The value -1 marks a token that follows no repeat.
            const float want = best[static_cast<size_t>(id)] < 0 ? 0.0f : -powf(2.0f, static_cast<float>(best[static_cast<size_t>(id)] - 1));
            ASSERT_FLOAT_EQ(c.arr.data[id].logit, want) << "trial " << trial << " id " << id;
        }
    }
}

// The window, the allowed length, a one-token breaker and the exponent cap
// at their boundaries, against a direct search: windows shorter and longer
// than the history, allowed lengths 1 to 3, and a base whose cap (floor of
// 88.7228391 / ln base = 5) cuts the longest repeats of periodic histories.
TEST(SamplerDry, WindowAllowedLengthBreakerAndCapMatchBruteForce) {
    test_vocab v;
    v.pieces = {"a", "b", "c", "\n"};
    const char* breakers[] = {"\n"};
    std::mt19937 rng(17);
    // 88.7228391 / 17 is about 5.2, so the cap is 5. The fifth power, e^85, still fits a float,
    // while the sixth, e^102, would be infinite.
    const float big_base = expf(17.0f);
    for (int trial = 0; trial < 300; trial++) {
        // The trial number spreads the settings: the allowed length cycles through 1 to 3, and
        // every second history is periodic. Breakers come only in odd trials, so they never cut a
        // periodic history.
        const int n_vocab = 4, allowed = 1 + trial % 3;
        const int window = 3 + static_cast<int>(rng() % 30);
        const bool breaker = trial % 4 == 1, periodic = trial % 2 == 0;
        const float base = trial % 5 == 0 ? big_base : 2.0f;
        std::vector<murel_token> hist(static_cast<size_t>(4 + rng() % 30));
        const int period = 1 + static_cast<int>(rng() % 3);
        for (size_t i = 0; i < hist.size(); i++) {
            hist[i] = periodic ? static_cast<murel_token>(i % size_t(period)) : static_cast<murel_token>(rng() % 3);
            // In breaker trials about one token in six becomes the newline, id 3. In the others
            // that id does not occur.
            if (breaker && rng() % 6 == 0) hist[i] = 3;
        }
        sampler_ptr s(murel_sampler_init_dry_impl(breaker ? test_vocab::ops() : nullptr, breaker ? v.handle() : nullptr,
                                                  1.0f, base, allowed, window, breaker ? breakers : nullptr,
                                                  breaker ? 1 : 0));
        for (murel_token t : hist) murel_sampler_accept(s.s, t);
        candidates c = run(s.s, std::vector<float>(static_cast<size_t>(n_vocab), 0.0f));

        // Only the newest `window` tokens count; the loops below stay under n, so they never look
        // further back.
        const int n = std::min(window, static_cast<int>(hist.size()));
        auto t_at = [&](int i) { return hist[hist.size() - 1 - static_cast<size_t>(i)]; };
        int limit = n;  // repeats reach back no further than the newest breaker
        // Counting from the newest token, stops at the first breaker found. Without one the limit
        // stays n.
        for (int i = 0; i < n && limit == n; i++)
            if (t_at(i) == 3) limit = i;
        std::vector<int> best(static_cast<size_t>(n_vocab), -1);
        // If the window is no longer than the allowed length, or the newest breaker lies nearer
        // than that, no repeat can be long enough.
        if (n > allowed && limit >= allowed) {
            for (int k = 1; k < n; k++) {
                int z = 0;
                while (z < n - k && t_at(z) == t_at(z + k)) z++;
                // The match itself may run across the breaker, but only the part newer than it
                // counts.
                z = std::min(z, limit);
                int& b = best[static_cast<size_t>(t_at(k - 1))];
                if (z >= allowed) b = std::max(b, z);
            }
        }
        const int cap = base > 2.0f ? static_cast<int>(88.7228391f / logf(base)) : 1000;
        for (int id = 0; id < n_vocab; id++) {
            const int r = best[static_cast<size_t>(id)];
            // Token 3 is never penalised: in breaker trials it is the breaker, and in the others
            // it does not occur in the history.
            const float want = r < 0 || id == 3 ? 0.0f : -static_cast<float>(std::pow(double(base), std::min(r - allowed, cap)));
            ASSERT_FLOAT_EQ(c.arr.data[id].logit, want)
                << "trial " << trial << " id " << id << " window " << window << " allowed " << allowed;
        }
    }
}

// Collects warnings and errors while it lives and gives the log back on destruction. The callback
// holds the address of the object, so it has to stay where it was made.
struct log_lines {
    log_lines() { murel_log_set(on_log, this); }
    ~log_lines() { murel_log_set(nullptr, nullptr); }
    static void on_log(ovra_log_level level, const char* text, void* ud) {
        if (level == OVRA_LOG_LEVEL_WARN || level == OVRA_LOG_LEVEL_ERROR) {
            // The text is copied into a string at once, so the lines do not depend on the logger's
            // buffer.
            static_cast<log_lines*>(ud)->lines.push_back(text);
        }
    }
    std::vector<std::string> lines;
};

TEST(SamplerDry, Breakers) {
    test_vocab v;
    v.pieces = {"a", "b", "\n", "x:", ":", "c\nd"};
    const char* breakers[] = {":\n", nullptr, ":\n", ""};
    log_lines log;
    sampler_ptr s(murel_sampler_init_dry_impl(test_vocab::ops(), v.handle(), 1.0f, 2.0f, 2, 32, breakers, 4));
    EXPECT_EQ(log.lines.size(), 2u);  // null and empty; the repeat is silent
    // "x:" ends with the start of ":\n": head x: with tail "\n"; "c\nd" holds no ":\n"
    sampler_ptr plain(murel_sampler_init_dry_impl(nullptr, nullptr, 1.0f, 2.0f, 2, 32, nullptr, 0));
    // a b x: \n a b x: \n ends with the breaker x: \n: no repeat counts across it
    for (murel_token t : {0, 1, 3, 2, 0, 1, 3, 2}) {
        // Both samplers get the same history, so only the breakers can make their results differ.
        murel_sampler_accept(s.s, t);
        murel_sampler_accept(plain.s, t);
    }
    candidates c = run(s.s, std::vector<float>(6, 0.0f));
    for (size_t i = 0; i < 6; i++) EXPECT_EQ(c.arr.data[i].logit, 0.0f) << i;
    // Without breakers the last four tokens repeat the first four and "a" follows, so it is
    // penalised. This shows that the zeros above come from the breaker and not from a history
    // without repeats.
    EXPECT_LT(run(plain.s, std::vector<float>(6, 0.0f)).arr.data[0].logit, 0.0f);
    // x: without its tail is an ordinary token: a b x: a b x: penalises a by 2^(3-2)
    murel_sampler_reset(s.s);
    // The reset cleared the history but not the breakers, and they are not matched here because no
    // newline follows "x:".
    for (murel_token t : {0, 1, 3, 0, 1, 3}) murel_sampler_accept(s.s, t);
    EXPECT_FLOAT_EQ(run(s.s, std::vector<float>(6, 0.0f)).arr.data[0].logit, -2.0f);

    // a whole-breaker token never gets penalised; latest token a breaker stops all
    test_vocab w;
    // The third piece consists of two newlines and so contains the breaker inside a single token.
    w.pieces = {"a", "b", "\n\n"};
    const char* nl[] = {"\n"};
    sampler_ptr d(murel_sampler_init_dry_impl(test_vocab::ops(), w.handle(), 1.0f, 2.0f, 1, 32, nl, 1));
    for (murel_token t : {0, 2, 0, 2, 0}) murel_sampler_accept(d.s, t);
    candidates c2 = run(d.s, std::vector<float>(3, 0.0f));
    EXPECT_EQ(c2.arr.data[2].logit, 0.0f);  // would extend "a \n a" but is a breaker
    // The newest token is now a breaker, so no repeat can reach back past it and nothing is
    // penalised.
    murel_sampler_accept(d.s, 2);
    candidates c3 = run(d.s, std::vector<float>(3, 0.0f));
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(c3.arr.data[i].logit, 0.0f);

    // limits: a 41-byte breaker is cut with one warning, 70 distinct process 64
    log.lines.clear();
    std::string long_b(41, 'z');
    std::vector<std::string> texts = {long_b};
    for (int i = 0; i < 70; i++) texts.push_back("q" + std::to_string(i));
    std::vector<const char*> ptrs;
    // The pointers are taken only after the list is complete, because growing the vector may move
    // the strings and leave earlier pointers dangling.
    for (auto& t : texts) ptrs.push_back(t.c_str());
    sampler_ptr many(murel_sampler_init_dry_impl(test_vocab::ops(), w.handle(), 1.0f, 2.0f, 1, 32, ptrs.data(),
                                                 ptrs.size()));
    // The list has 71 entries, the long one and 70 short ones. The cut gives one warning and the
    // limit another, a single one for all 7 entries past the first 64.
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_NE(log.lines[0].find("truncating DRY sequence breaker to 40 characters"), std::string::npos);
    EXPECT_NE(log.lines[1].find("index 64: more than 64 distinct breakers"), std::string::npos);
}

}  // namespace
