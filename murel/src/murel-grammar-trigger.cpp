// Incremental search of trigger patterns. A lazy grammar used to search its
// whole buffered text again after every token, quadratic in the generated
// length; patterns of the plain regular subset (no back-references, no
// look-around, no captures inside repeated atoms) are compiled here into a
// byte program run by a priority-ordered thread machine that keeps its
// threads between tokens, so every byte is examined once. It reports the same
// match as a backtracking search of the whole buffer would; other patterns
// keep the full search.
#include "murel-grammar.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace {

// Parses a pattern into a tree, flattens the tree into an instruction list and runs that list over
// text that arrives in pieces. Constructs outside the subset throw this type, which the compile
// function catches and turns into a null program. A scan holds a list of threads, each an
// instruction index with its capture offsets, sorted by priority. feed moves the list across the
// new bytes; find answers for the text so far and leaves the list alone, so feeding can go on
// afterwards. The order of the list decides which match wins, so any change to how threads are
// added or dropped must preserve it.
struct unsupported : std::exception {};

// Which fields count depends on kind: set belongs to SET, min, max and greedy to REPEAT, group to
// GROUP. REPEAT and GROUP have exactly one kid, ALT has two or more in order of preference, and a
// CAT without kids matches the empty string.
struct re_node {
    enum kind_t { SET, CAT, ALT, REPEAT, GROUP, BOL, EOL } kind;
    std::bitset<256> set;
    std::vector<re_node> kids;
    int min = 0;
    int max = 0;  // -1: unbounded
    bool greedy = true;
    int group = -1;  // capture index, -1 for a plain group
};

// Counted repeats copy their body, so nesting multiplies: (?:a{1000}){1000} would need a million
// instructions without this limit.
constexpr size_t k_max_program = 20000;
constexpr int k_max_count = 1000;

// Recursive descent, loosest binding first: alternation, concatenation, then an atom with its
// quantifier. peek() does no bounds check, so more() must hold before it. The pattern is kept by
// reference and must outlive the parser.
class re_parser {
public:
    explicit re_parser(const std::string& s) : s_(s) {}

    re_node parse(int* n_groups) {
        re_node n = parse_alt(false);
        // parse_alt also stops at a ')' it did not open, so "a)" ends here with input left over.
        if (pos_ != s_.size()) throw unsupported();
        *n_groups = n_groups_;
        return n;
    }

private:
    bool more() const { return pos_ < s_.size(); }
    char peek() const { return s_[pos_]; }

    re_node parse_alt(bool in_repeat) {
        re_node first = parse_cat(in_repeat);
        // A lone branch is returned without an ALT node. Branches may be empty: "a|" gets a second
        // kid that matches nothing.
        if (!more() || peek() != '|') return first;
        re_node alt{re_node::ALT, {}, {std::move(first)}};
        while (more() && peek() == '|') {
            pos_++;
            alt.kids.push_back(parse_cat(in_repeat));
        }
        return alt;
    }

    re_node parse_cat(bool in_repeat) {
        re_node cat{re_node::CAT, {}, {}};
        while (more() && peek() != '|' && peek() != ')') {
            // Remembered because the quantifier is seen after the atom, which may then have to be
            // parsed a second time.
            const size_t atom_start = pos_;
            re_node atom = parse_atom(in_repeat);
            if (!more()) {
                cat.kids.push_back(std::move(atom));
                break;
            }
            int min = 1;
            int max = 1;
            const char q = peek();
            if (q == '*') {
                min = 0, max = -1, pos_++;
            } else if (q == '+') {
                min = 1, max = -1, pos_++;
            } else if (q == '?') {
                min = 0, max = 1, pos_++;
            } else if (q == '{') {
                parse_braces(&min, &max);
            } else {
                cat.kids.push_back(std::move(atom));
                continue;
            }
            // Quantified anchors such as "^*" are refused.
            if (atom.kind == re_node::BOL || atom.kind == re_node::EOL) throw unsupported();
            bool greedy = true;
            if (more() && peek() == '?') {
                greedy = false;
                pos_++;
            }
            // "?" and "{1}" keep max at 1, so "(a)?" stays supported while "(a)+" is refused.
            // Under in_repeat the atom has already been parsed in the strict mode; skipping the
            // second parse there keeps nested repeats from doubling the work at every level.
            if (max != 1 && !in_repeat) {
                // captures inside a repeated atom are cleared per iteration by
                // the backtracking search; leave those patterns to it
                const size_t end = pos_;
                pos_ = atom_start;
                atom = parse_atom(true);
                // The second parse stops in front of the quantifier, which has already been
                // consumed. Group numbers are unaffected, since a capture throws in this mode
                // before it is counted.
                pos_ = end;
            }
            re_node rep{re_node::REPEAT, {}, {std::move(atom)}};
            rep.min = min;
            rep.max = max;
            rep.greedy = greedy;
            cat.kids.push_back(std::move(rep));
        }
        return cat;
    }

    int parse_number() {
        if (!more() || !isdigit(static_cast<unsigned char>(peek()))) throw unsupported();
        int v = 0;
        while (more() && isdigit(static_cast<unsigned char>(peek()))) {
            v = v * 10 + (peek() - '0');
            // Checked after each digit, so v is at most 1000 before the next multiplication and
            // cannot overflow however long the number is.
            if (v > k_max_count) throw unsupported();
            pos_++;
        }
        return v;
    }

    // "{2}" gives 2 and 2, "{2,}" gives 2 and -1, "{2,5}" gives 2 and 5. "{,5}" has no leading
    // digit and is refused by parse_number, "{3,2}" by the last check.
    void parse_braces(int* min, int* max) {
        pos_++;
        *min = parse_number();
        *max = *min;
        if (more() && peek() == ',') {
            pos_++;
            *max = more() && peek() == '}' ? -1 : parse_number();
        }
        if (!more() || peek() != '}') throw unsupported();
        pos_++;
        if (*max != -1 && *max < *min) throw unsupported();
    }

    static std::bitset<256> class_set(char c) {
        std::bitset<256> b;
        for (int i = 0; i < 256; i++) {
            const bool in = c == 'd' || c == 'D' ? isdigit(i) != 0
                            : c == 'w' || c == 'W' ? (isalnum(i) != 0 || i == '_')
                                                   : isspace(i) != 0;
            // Limited to ASCII whatever the locale says. The flip for \D, \W and \S follows, so
            // those sets contain all bytes from 0x80 up.
            if (in && i < 128) b.set(static_cast<size_t>(i));
        }
        if (isupper(static_cast<unsigned char>(c))) b.flip();
        return b;
    }

    int hex_digits(int n) {
        int v = 0;
        for (int i = 0; i < n; i++) {
            if (!more() || !isxdigit(static_cast<unsigned char>(peek()))) throw unsupported();
            const char c = peek();
            v = v * 16 + (isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10));
            pos_++;
        }
        return v;
    }

    // An escape after the backslash: a set of bytes; *single is the byte when it is one.
    std::bitset<256> parse_escape(bool in_class, int* single) {
        if (!more()) throw unsupported();
        const char c = peek();
        pos_++;
        *single = -1;
        std::bitset<256> b;
        switch (c) {
            case 'd': case 'D': case 'w': case 'W': case 's': case 'S': return class_set(c);
            case 'n': *single = '\n'; break;
            case 'r': *single = '\r'; break;
            case 't': *single = '\t'; break;
            case 'f': *single = '\f'; break;
            case 'v': *single = '\v'; break;
            case 'x': *single = hex_digits(2); break;
            case 'u': *single = hex_digits(4); break;
            default:
                // Letters and digits without a case above are refused, which covers
                // back-references such as \1 and assertions such as \b. Escaped punctuation stands
                // for itself.
                if (isalnum(static_cast<unsigned char>(c)) || (in_class && c == 'b')) throw unsupported();
                *single = static_cast<unsigned char>(c);
        }
        if (*single > 0x7F) throw unsupported();
        b.set(static_cast<size_t>(*single));
        return b;
    }

    re_node parse_atom(bool in_repeat) {
        const char c = peek();
        pos_++;
        re_node n{re_node::SET, {}, {}};
        switch (c) {
            case '(': {
                int group = -1;
                if (more() && peek() == '?') {
                    // "(?:" is the one accepted form; look-around and named groups also begin with
                    // "(?" and are refused.
                    if (pos_ + 1 < s_.size() && s_[pos_ + 1] == ':') {
                        pos_ += 2;
                    } else {
                        throw unsupported();
                    }
                } else {
                    if (in_repeat) throw unsupported();
                    // Numbered before the inner pattern is parsed, so groups count by opening
                    // parenthesis: in "((a)b)" the outer one is 1 and the inner one 2.
                    group = ++n_groups_;
                }
                re_node inner = parse_alt(in_repeat);
                if (!more() || peek() != ')') throw unsupported();
                pos_++;
                re_node g{re_node::GROUP, {}, {std::move(inner)}};
                g.group = group;
                return g;
            }
            case '[': return parse_class();
            case '.':
                n.set.set();
                n.set.reset('\n');
                n.set.reset('\r');
                return n;
            case '^': n.kind = re_node::BOL; return n;
            case '$': n.kind = re_node::EOL; return n;
            case '\\': {
                int single;
                n.set = parse_escape(false, &single);
                return n;
            }
            // A quantifier lands here when it has no atom to apply to, as in "*a" or the second
            // star of "a**".
            case '*': case '+': case '?': case '{': case '}': case ']': case ')': case '|': throw unsupported();
            default: n.set.set(static_cast<unsigned char>(c)); return n;
        }
    }

    re_node parse_class() {
        re_node n{re_node::SET, {}, {}};
        bool negate = false;
        if (more() && peek() == '^') {
            negate = true;
            pos_++;
        }
        if (more() && peek() == ']') throw unsupported();
        while (true) {
            if (!more()) throw unsupported();
            char c = peek();
            if (c == ']') {
                pos_++;
                break;
            }
            pos_++;
            int lo;
            if (c == '\\') {
                std::bitset<256> b = parse_escape(true, &lo);
                if (lo < 0) {
                    n.set |= b;
                    // A set cannot start a range, so "[\d-z]" is refused. In "[\d-]" the dash
                    // comes last and is read as a literal in the next round.
                    if (more() && peek() == '-' && pos_ + 1 < s_.size() && s_[pos_ + 1] != ']') throw unsupported();
                    continue;
                }
            } else {
                lo = static_cast<unsigned char>(c);
                if (lo > 0x7F || c == '[') throw unsupported();
            }
            // A dash forms a range unless the closing bracket follows it: "[a-c]" sets 97 to 99,
            // "[a-]" sets 'a' and '-'. The bounds test also makes the unchecked peek() below
            // valid.
            if (more() && peek() == '-' && pos_ + 1 < s_.size() && s_[pos_ + 1] != ']') {
                pos_++;
                int hi;
                const char h = peek();
                pos_++;
                if (h == '\\') {
                    parse_escape(true, &hi);
                    if (hi < 0) throw unsupported();
                } else {
                    hi = static_cast<unsigned char>(h);
                    if (hi > 0x7F || h == '[') throw unsupported();
                }
                if (hi < lo) throw unsupported();
                for (int i = lo; i <= hi; i++) n.set.set(static_cast<size_t>(i));
            } else {
                n.set.set(static_cast<size_t>(lo));
            }
        }
        if (negate) n.set.flip();
        return n;
    }

    const std::string& s_;
    size_t pos_ = 0;
    int n_groups_ = 0;
};

// Emits instructions depth first into the caller's vector. Jump targets are absolute indexes into
// it, so the program's leading SAVE must be in place before emit runs. Targets not yet known are
// patched by index, since references would dangle when the vector grows.
class re_compiler {
public:
    explicit re_compiler(std::vector<murel_trigger_inst>& code) : code_(code) {}

    void emit(const re_node& n) {
        // Tested per node, so an expanding repeat stops soon after crossing the limit; the compile
        // function checks the final size once more.
        if (code_.size() > k_max_program) throw unsupported();
        switch (n.kind) {
            case re_node::SET: code_.push_back({murel_trigger_inst::BYTES, 0, 0, n.set}); break;
            case re_node::BOL: code_.push_back({murel_trigger_inst::BOL, 0, 0, {}}); break;
            case re_node::EOL: code_.push_back({murel_trigger_inst::EOL, 0, 0, {}}); break;
            case re_node::CAT:
                for (const re_node& k : n.kids) emit(k);
                break;
            case re_node::GROUP:
                // Group g owns capture slots 2g and 2g+1; slots 0 and 1 belong to the whole match.
                if (n.group >= 0) code_.push_back({murel_trigger_inst::SAVE, 2 * n.group, 0, {}});
                emit(n.kids[0]);
                if (n.group >= 0) code_.push_back({murel_trigger_inst::SAVE, 2 * n.group + 1, 0, {}});
                break;
            // Every branch but the last gets a SPLIT before it and a JMP behind it. As a whole
            // program "a|b" becomes 0 SAVE, 1 SPLIT 2 or 4, 2 'a', 3 JMP 5, 4 'b', 5 SAVE, 6
            // MATCH.
            case re_node::ALT: {
                std::vector<size_t> jumps;
                for (size_t i = 0; i < n.kids.size(); i++) {
                    size_t split = SIZE_MAX;
                    if (i + 1 < n.kids.size()) {
                        split = code_.size();
                        code_.push_back({murel_trigger_inst::SPLIT, 0, 0, {}});
                        code_[split].x = static_cast<int>(code_.size());
                    }
                    emit(n.kids[i]);
                    if (i + 1 < n.kids.size()) {
                        jumps.push_back(code_.size());
                        code_.push_back({murel_trigger_inst::JMP, 0, 0, {}});
                        code_[split].y = static_cast<int>(code_.size());
                    }
                }
                for (size_t j : jumps) code_[j].x = static_cast<int>(code_.size());
                break;
            }
            case re_node::REPEAT: {
                const re_node& body = n.kids[0];
                for (int i = 0; i < n.min; i++) emit(body);
                if (n.max == -1) {
                    // The SPLIT sits ahead of the body, so the loop can run zero times; for "+"
                    // the mandatory copy was emitted above. A body that matches nothing cannot
                    // spin, because add_thread visits an instruction once per generation.
                    const size_t loop = code_.size();
                    code_.push_back({murel_trigger_inst::SPLIT, 0, 0, {}});
                    emit(body);
                    code_.push_back({murel_trigger_inst::JMP, static_cast<int>(loop), 0, {}});
                    set_split(loop, loop + 1, code_.size(), n.greedy);
                } else {
                    std::vector<size_t> splits;
                    for (int i = n.min; i < n.max; i++) {
                        splits.push_back(code_.size());
                        code_.push_back({murel_trigger_inst::SPLIT, 0, 0, {}});
                        emit(body);
                    }
                    // Skipping one optional copy skips the remaining ones, so all exits lead to
                    // the end, known only now. "a{2,4}" becomes a, a, SPLIT, a, SPLIT, a.
                    for (size_t s : splits) set_split(s, s + 1, code_.size(), n.greedy);
                }
                break;
            }
        }
    }

private:
    // The machine prefers x over y, so greediness is nothing more than which of the two holds the
    // body.
    void set_split(size_t at, size_t body, size_t out, bool greedy) {
        code_[at].x = static_cast<int>(greedy ? body : out);
        code_[at].y = static_cast<int>(greedy ? out : body);
    }
    std::vector<murel_trigger_inst>& code_;
};

}  // namespace

std::shared_ptr<const murel_trigger_program> murel_trigger_program_compile(const std::string& pattern) {
    auto prog = std::make_shared<murel_trigger_program>();
    // For such a pattern feed neither starts threads at later positions nor records matches that
    // end before the end of the text.
    prog->whole = !pattern.empty() && pattern.front() == '^' && pattern.back() == '$';
    try {
        re_parser parser(pattern);
        re_node root = parser.parse(&prog->n_groups);
        re_compiler compiler(prog->code);
        // Threads start at index 0, so this SAVE records where their match begins.
        prog->code.push_back({murel_trigger_inst::SAVE, 0, 0, {}});
        compiler.emit(root);
        prog->code.push_back({murel_trigger_inst::SAVE, 1, 0, {}});
        prog->code.push_back({murel_trigger_inst::MATCH, 0, 0, {}});
        if (prog->code.size() > k_max_program) return nullptr;
    } catch (const unsupported&) {
        return nullptr;
    }
    return prog;
}

// ---- the thread machine ----

void murel_trigger_scan::add_thread(std::vector<thread>& list, int pc, std::vector<int> caps, size_t pos,
                                    bool at_end) {
    // explicit stack in priority order: the first alternative is expanded first
    std::vector<std::pair<int, std::vector<int>>> todo;
    // Follows instructions that consume no byte until it reaches ones that must wait. The caller
    // raises generation_ once per list, not per call: calls filling the same list share marks, so
    // the first and therefore preferred thread to reach an instruction keeps it. That also bounds
    // the list by the program's length.
    todo.emplace_back(pc, std::move(caps));
    while (!todo.empty()) {
        auto [p, c] = std::move(todo.back());
        todo.pop_back();
        if (mark_[static_cast<size_t>(p)] == generation_) continue;
        mark_[static_cast<size_t>(p)] = generation_;
        const murel_trigger_inst& in = prog_->code[static_cast<size_t>(p)];
        switch (in.op) {
            case murel_trigger_inst::JMP: todo.emplace_back(in.x, std::move(c)); break;
            case murel_trigger_inst::SPLIT:
                // Pushed first to be popped last: everything reachable through x enters the list
                // ahead of y.
                todo.emplace_back(in.y, c);
                todo.emplace_back(in.x, std::move(c));
                break;
            case murel_trigger_inst::SAVE:
                c[static_cast<size_t>(in.x)] = static_cast<int>(pos);
                todo.emplace_back(p + 1, std::move(c));
                break;
            case murel_trigger_inst::BOL:
                // Matches at the start of the text alone; a line break does not count.
                if (pos == 0) todo.emplace_back(p + 1, std::move(c));
                break;
            case murel_trigger_inst::EOL:
                if (at_end) {
                    todo.emplace_back(p + 1, std::move(c));
                } else {
                    list.push_back({p, std::move(c)});  // waits for the end check
                }
                break;
            case murel_trigger_inst::BYTES:
            case murel_trigger_inst::MATCH: list.push_back({p, std::move(c)}); break;
        }
    }
}

murel_trigger_scan::murel_trigger_scan(std::shared_ptr<const murel_trigger_program> prog)
    : prog_(std::move(prog)), mark_(prog_->code.size(), 0) {
    // Raised so that the initial zero marks do not read as visited. The initializers above read
    // prog_ to size mark_, so prog_ must be non-null and declared before mark_.
    generation_++;
    add_thread(threads_, 0, std::vector<int>(2 * (static_cast<size_t>(prog_->n_groups) + 1), -1), 0, false);
}

void murel_trigger_scan::feed(const std::string& bytes) {
    const size_t n_caps = 2 * (static_cast<size_t>(prog_->n_groups) + 1);
    for (char ch : bytes) {
        const unsigned char b = static_cast<unsigned char>(ch);
        std::vector<thread> next;
        generation_++;
        // Visited in priority order, which next inherits. A thread parked at EOL fits neither
        // branch and is dropped, because another byte has followed it.
        for (thread& t : threads_) {
            const murel_trigger_inst& in = prog_->code[static_cast<size_t>(t.pc)];
            if (in.op == murel_trigger_inst::BYTES) {
                if (in.set[b]) add_thread(next, t.pc + 1, std::move(t.caps), pos_ + 1, false);
            } else if (in.op == murel_trigger_inst::MATCH && !prog_->whole) {
                // a match ending here: lower-priority threads cannot win any more
                found_ = t.caps;
                break;
            }
        }
        pos_++;
        // Tries a match starting after this byte. Added last, it ranks below all earlier starts,
        // so the leftmost match wins: "ab" in "xab" is reported at 1. Once a match is found, later
        // starts could not beat it and are no longer added.
        if (!prog_->whole && found_.empty()) add_thread(next, 0, std::vector<int>(n_caps, -1), pos_, false);
        threads_ = std::move(next);
    }
}

size_t murel_trigger_scan::find() {
    // what a search of the buffer fed so far would report, the end being here
    std::vector<thread> at_end;
    generation_++;
    for (const thread& t : threads_) {
        const murel_trigger_inst& in = prog_->code[static_cast<size_t>(t.pc)];
        if (in.op == murel_trigger_inst::EOL) {
            // May add threads that still need a byte, hence the check for MATCH in the loop below.
            add_thread(at_end, t.pc + 1, t.caps, pos_, true);
        } else if (in.op == murel_trigger_inst::MATCH) {
            at_end.push_back(t);
        }
    }
    const std::vector<int>* caps = nullptr;
    for (const thread& t : at_end) {
        if (prog_->code[static_cast<size_t>(t.pc)].op == murel_trigger_inst::MATCH) {
            caps = &t.caps;
            break;
        }
    }
    // Threads still alive rank above the one that set found_, so a match ending here takes
    // precedence over the recorded one.
    if (!caps && !prog_->whole && !found_.empty()) caps = &found_;
    if (!caps) return std::string::npos;
    // Reports the start of the first group that captured something, else the start of the match.
    // For "(a)|b(c)" on "bc" group 1 is unset at -1 and group 2 spans 1 to 2, so the result is 1,
    // not 0.
    for (int g = 1; g <= prog_->n_groups; g++) {
        const int s = (*caps)[static_cast<size_t>(2 * g)];
        const int e = (*caps)[static_cast<size_t>(2 * g + 1)];
        if (s >= 0 && e > s) return static_cast<size_t>(s);
    }
    return static_cast<size_t>((*caps)[0]);
}
