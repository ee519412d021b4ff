// The PEG arena, its builder, the delimiter analysis and the description
// printer. Matching is in peg-parse.cpp, the value parsers in peg-values.cpp.
#include "peg-parser.h"

#include "json-schema-to-grammar.h"
#include "murel.h"

#include <algorithm>

// ---- special tokens ----

int32_t common_peg_special_tokens::find(const std::string& text) const {
    // Returns -1 for text not in the table. token() relies on that negative value to fall back to
    // a plain literal.
    auto it = by_text.find(text);
    return it == by_text.end() ? -1 : it->second;
}

// Rebuilds both lookup tables from the vocabulary, keeping the tokens that carry at least one of
// the two masked attribute bits. Clearing first means a table reused for another vocabulary holds
// no stale ids.
void common_peg_special_tokens_from_vocab(const murel_vocab* vocab, common_peg_special_tokens& table) {
    table.by_id.clear();
    table.by_text.clear();
    const int32_t n = murel_vocab_n_tokens(vocab);
    for (int32_t id = 0; id < n; id++) {
        const int32_t attr = murel_vocab_get_attr(vocab, id);
        if ((attr & (0x08 | 0x10)) == 0) continue;
        const char* text = murel_vocab_get_text(vocab, id);
        // A null text becomes an empty string, because constructing std::string from a null
        // pointer is undefined.
        const std::string t = text == nullptr ? std::string() : std::string(text);
        // emplace does not overwrite, so when two tokens share one text the lowest id wins the
        // text lookup, while by_id still gets an entry for both.
        table.by_text.emplace(t, id);
        table.by_id.emplace(id, common_peg_special_tokens::entry{t, attr});
    }
}

// ---- arena ----

common_peg_arena::common_peg_arena(common_peg_special_tokens tokens) : special_tokens(std::move(tokens)) {}

// Resets the source explicitly. Copying root leaves the old value behind, and standard containers
// only promise a valid but unspecified state after a move, so without the clears the source could
// keep a root that points into an empty node list.
common_peg_arena::common_peg_arena(common_peg_arena&& other) noexcept
    : nodes(std::move(other.nodes)), rules(std::move(other.rules)), root(other.root),
      special_tokens(std::move(other.special_tokens)) {
    other.nodes.clear();
    other.rules.clear();
    other.special_tokens = {};
    other.root = COMMON_PEG_NONE;
}

common_peg_arena& common_peg_arena::operator=(common_peg_arena&& other) noexcept {
    // Without this check a self-assignment would clear the arena's own nodes and rules in the
    // lines below.
    if (this != &other) {
        nodes = std::move(other.nodes);
        rules = std::move(other.rules);
        root = other.root;
        special_tokens = std::move(other.special_tokens);
        other.nodes.clear();
        other.rules.clear();
        other.special_tokens = {};
        other.root = COMMON_PEG_NONE;
    }
    return *this;
}

// Maps a reference node to the id of the rule node registered under exactly the same text. An
// unknown name throws, so a reference to an undefined rule surfaces in build() at the latest.
uint64_t common_peg_arena::resolve_ref(const common_peg_node& ref) const {
    auto it = rules.find(ref.text);
    if (it == rules.end()) throw std::runtime_error("Rule not found: " + ref.text);
    return it->second;
}

// ---- delimiter analysis ----

std::set<uint64_t> delimiter_ends(common_peg_trie& trie, const common_peg_arena& arena,
                                  const std::set<uint64_t>& states, uint64_t id) {
    // Walks the trie along the delimiter expression, starting from each state in the given set,
    // and returns the states where a complete match can end. Start state 0 is the root, so a 0 in
    // the result means the expression can match nothing at all, which callers test for.
    const common_peg_node& n = arena.node(id);
    switch (n.kind) {
        case COMMON_PEG_LITERAL: {
            std::set<uint64_t> out;
            for (uint64_t s : states) {
                size_t pos = 0;
                // The trie is keyed by code point, not by byte, so a two-byte UTF-8 character adds
                // one step. An empty literal skips the loop and hands back its start state
                // unchanged.
                while (pos < n.text.size()) {
                    const common_peg_utf8_result r = common_peg_decode_utf8(n.text, pos);
                    if (r.status != 0) break;
                    s = trie.child(s, {0, r.code_point});
                    pos += r.length;
                }
                out.insert(s);
            }
            return out;
        }
        case COMMON_PEG_TOKEN: {
            std::set<uint64_t> out;
            // Symbols are pairs whose first part is 0 for a code point and 1 for a token id. This
            // keeps token 65 apart from the letter 'A', whose code point is also 65.
            for (uint64_t s : states) out.insert(trie.child(s, {1, static_cast<uint32_t>(n.token_id)}));
            return out;
        }
        case COMMON_PEG_SEQUENCE: {
            std::set<uint64_t> cur = states;
            // The ends of one child are the starts of the next. For the choice of "a" and "b"
            // followed by "c", the set goes from the root to the two states a and b, then to ac
            // and bc.
            for (uint64_t c : n.children) cur = delimiter_ends(trie, arena, cur, c);
            return cur;
        }
        case COMMON_PEG_CHOICE: {
            // Alternatives start from the same states and their ends are merged. A choice without
            // children yields an empty set, and a sequence containing it then has no ends either.
            std::set<uint64_t> out;
            for (uint64_t c : n.children) {
                const std::set<uint64_t> r = delimiter_ends(trie, arena, states, c);
                out.insert(r.begin(), r.end());
            }
            return out;
        }
        case COMMON_PEG_ATOMIC:
        case COMMON_PEG_TAG: return delimiter_ends(trie, arena, states, n.child);
        // Repetitions, character classes and references land here. A reference is refused even if
        // its rule is a simple literal, because this runs while building, before references are
        // resolved.
        default:
            throw std::invalid_argument(
                "a delimiter may only be a sequence of literals, tokens, and choices of them, possibly wrapped in "
                "tags and atomics");
    }
}

// ---- builder ----

uint64_t common_peg_parser_builder::add(common_peg_node node) {
    // A node's id is its index in the vector, so ids survive growth but references to nodes do
    // not. That is why the builder methods fill a local node and append it last, instead of
    // holding a reference into the arena across an add.
    arena_.nodes.push_back(std::move(node));
    return arena_.nodes.size() - 1;
}

namespace {

common_peg_node node_of(common_peg_node_kind kind) {
    common_peg_node n;
    n.kind = kind;
    return n;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One item of a class text at i: a byte or an escape.
uint32_t class_item(const std::string& s, size_t& i) {
    // A backslash that is the last character stands for itself, since no escape letter follows.
    // The cast through uint8_t keeps bytes from 0x80 up from being sign-extended into huge values.
    // The caller must ensure i is inside the text.
    if (s[i] != '\\' || i + 1 >= s.size()) return static_cast<uint8_t>(s[i++]);
    const char c = s[i + 1];
    switch (c) {
        case 'n': i += 2; return '\n';
        case 'r': i += 2; return '\r';
        case 't': i += 2; return '\t';
        case 'x':
        case 'u':
        case 'U': {
            const size_t digits = c == 'x' ? 2 : c == 'u' ? 4 : 8;
            bool ok = i + 2 + digits <= s.size();
            // The digits are checked by hand because std::stoul also accepts leading spaces and a
            // sign, so it would read "+1" as a number.
            for (size_t k = 0; ok && k < digits; k++) ok = is_hex_digit(s[i + 2 + k]);
            // An escape with too few or bad digits falls back to its letter: for "\xZ1" the result
            // is 'x', and "Z1" is left to be read as ordinary items.
            if (!ok) {
                i += 2;
                return static_cast<uint8_t>(c);
            }
            // At most eight hex digits are read, so the value fits in 32 bits. For "\x41" this
            // gives 65 and moves i forward by four characters.
            const uint32_t v = static_cast<uint32_t>(std::stoul(s.substr(i + 2, digits), nullptr, 16));
            i += 2 + digits;
            return v;
        }
        default: i += 2; return static_cast<uint8_t>(c);
    }
}

}  // namespace

common_peg_parser common_peg_parser_builder::eps() { return make(node_of(COMMON_PEG_EPSILON)); }
common_peg_parser common_peg_parser_builder::end() { return make(node_of(COMMON_PEG_END)); }
common_peg_parser common_peg_parser_builder::any() { return make(node_of(COMMON_PEG_ANY)); }
common_peg_parser common_peg_parser_builder::space() { return make(node_of(COMMON_PEG_SPACE)); }

common_peg_parser common_peg_parser_builder::literal(const std::string& text) {
    common_peg_node n = node_of(COMMON_PEG_LITERAL);
    n.text = text;
    return make(std::move(n));
}

// Gives a token node when the text is a known special token and a literal otherwise, so the same
// grammar code works with vocabularies that lack the token.
common_peg_parser common_peg_parser_builder::token(const std::string& text) {
    const int32_t id = arena_.special_tokens.find(text);
    if (id < 0) return literal(text);
    common_peg_node n = node_of(COMMON_PEG_TOKEN);
    n.token_id = id;
    n.text = text;
    return make(std::move(n));
}

// Parses a class such as "[^a-z_]" into code point ranges. The brackets are optional, and the node
// keeps the text as passed for the description, while the ranges come from a stripped copy. In
// this file's dump a max_count of -1 reads as unbounded.
common_peg_parser common_peg_parser_builder::chars(const std::string& cls, int32_t min_count, int32_t max_count) {
    common_peg_node n = node_of(COMMON_PEG_CHAR_REPEAT);
    n.text = cls;
    n.min_count = min_count;
    n.max_count = max_count;
    std::string s = cls;
    if (!s.empty() && s.front() == '[') s.erase(0, 1);
    if (!s.empty() && s.back() == ']') s.pop_back();
    // Tested after the opening bracket is gone, so that "[^a]" and "^a" both count as negated. An
    // escaped caret starts with a backslash and is therefore an ordinary item.
    if (!s.empty() && s.front() == '^') {
        n.negated = true;
        s.erase(0, 1);
    }
    size_t i = 0;
    while (i < s.size()) {
        const uint32_t first = class_item(s, i);
        // A dash forms a range only if something follows it. "[a-c-]" gives the range a to c, then
        // a single '-', because the last dash has no upper end.
        if (i + 1 < s.size() && s[i] == '-') {
            i++;
            n.ranges.push_back({first, class_item(s, i)});
        } else {
            n.ranges.push_back({first, first});
        }
    }
    return make(std::move(n));
}

common_peg_parser common_peg_parser_builder::string_content(char quote) {
    common_peg_node n = node_of(COMMON_PEG_STRING);
    n.quote = quote;
    return make(std::move(n));
}

// Splices the children of nested sequences into the new one, so a + b + c becomes one node with
// three children instead of a nested pair. References are not looked through, so a rule that is
// itself a sequence stays a single child.
common_peg_parser common_peg_parser_builder::sequence(const std::vector<common_peg_parser>& parts) {
    common_peg_node n = node_of(COMMON_PEG_SEQUENCE);
    for (const common_peg_parser& p : parts) {
        const common_peg_node& c = arena_.node(p.id);
        if (c.kind == COMMON_PEG_SEQUENCE) {
            n.children.insert(n.children.end(), c.children.begin(), c.children.end());
        } else {
            n.children.push_back(p.id);
        }
    }
    return make(std::move(n));
}

// Flattens nested choices in the same way, keeping the alternatives in the order they were given.
common_peg_parser common_peg_parser_builder::choice(const std::vector<common_peg_parser>& parts) {
    common_peg_node n = node_of(COMMON_PEG_CHOICE);
    for (const common_peg_parser& p : parts) {
        const common_peg_node& c = arena_.node(p.id);
        if (c.kind == COMMON_PEG_CHOICE) {
            n.children.insert(n.children.end(), c.children.begin(), c.children.end());
        } else {
            n.children.push_back(p.id);
        }
    }
    return make(std::move(n));
}

// A starting value for building alternatives in a loop with |=. Because choice() splices in its
// zero children, it leaves no trace once a real alternative is added.
common_peg_parser common_peg_parser_builder::choice_empty() { return make(node_of(COMMON_PEG_CHOICE)); }

common_peg_parser common_peg_parser_builder::repeat(const common_peg_parser& p, int32_t min_count, int32_t max_count) {
    common_peg_node n = node_of(COMMON_PEG_REPETITION);
    n.child = p.id;
    n.min_count = min_count;
    n.max_count = max_count;
    return make(std::move(n));
}

common_peg_parser common_peg_parser_builder::peek(const common_peg_parser& p) {
    common_peg_node n = node_of(COMMON_PEG_AND);
    n.child = p.id;
    return make(std::move(n));
}

common_peg_parser common_peg_parser_builder::negate(const common_peg_parser& p) {
    common_peg_node n = node_of(COMMON_PEG_NOT);
    n.child = p.id;
    return make(std::move(n));
}

// The wrapper also stops flattening: an atomic sequence put into another sequence remains one
// child, since sequence() looks only at the direct kind of each part.
common_peg_parser common_peg_parser_builder::atomic(const common_peg_parser& p) {
    common_peg_node n = node_of(COMMON_PEG_ATOMIC);
    n.child = p.id;
    return make(std::move(n));
}

common_peg_parser common_peg_parser_builder::tag(const std::string& tag, const common_peg_parser& p) {
    common_peg_node n = node_of(COMMON_PEG_TAG);
    n.child = p.id;
    n.text = tag;
    return make(std::move(n));
}

common_peg_parser common_peg_parser_builder::obnf(const common_peg_parser& p, const std::string& grammar) {
    common_peg_node n = node_of(COMMON_PEG_OBNF);
    n.child = p.id;
    n.text = grammar;
    return make(std::move(n));
}

// Enters the delimiters of an until node into its trie and marks each end state with the index of
// its branch. It must run after the branches are filled in and before the node is added to the
// arena.
void common_peg_parser_builder::build_until_trie(common_peg_node& node, bool check_shared) {
    for (size_t i = 0; i < node.branches.size(); i++) {
        const std::set<uint64_t> ends = delimiter_ends(node.trie, arena_, {0}, node.branches[i].delimiter);
        for (uint64_t e : ends) {
            // State 0 is the trie root, so reaching it means the delimiter can match without
            // consuming input.
            if (e == 0) throw std::invalid_argument("delimiter must not match the empty string");
            const int32_t existing = node.trie.nodes[e].pattern_id;
            // Only delimiters that end in the same state collide. "ab" and "abc" in two branches
            // are accepted, because one is a prefix of the other but they end in different states.
            if (check_shared && existing >= 0 && existing != static_cast<int32_t>(i)) {
                throw std::invalid_argument("until branches " + std::to_string(existing) + " and " +
                                            std::to_string(i) + " must not share a delimiter");
            }
            node.trie.set_pattern(e, static_cast<int32_t>(i));
        }
    }
}

common_peg_parser common_peg_parser_builder::until_one_of(const std::vector<std::string>& delimiters) {
    common_peg_node n = node_of(COMMON_PEG_UNTIL);
    for (const std::string& d : delimiters) n.branches.push_back({literal(d).id, COMMON_PEG_NONE});
    // Repeated delimiters are tolerated here, as no branch has a rest and it makes no difference
    // which of them is found.
    build_until_trie(n, false);
    return make(std::move(n));
}

common_peg_parser common_peg_parser_builder::until_parser(const common_peg_parser& delimiter) {
    common_peg_node n = node_of(COMMON_PEG_UNTIL);
    n.branches.push_back({delimiter.id, COMMON_PEG_NONE});
    build_until_trie(n, false);
    return make(std::move(n));
}

// Builds an until node that also holds a content parser and may have a different rest after each
// delimiter.
common_peg_parser common_peg_parser_builder::through(const common_peg_parser& content,
                                                     const std::vector<common_peg_until_branch>& branches,
                                                     bool optional) {
    if (branches.empty()) throw std::runtime_error("through requires at least one branch");
    common_peg_node n = node_of(COMMON_PEG_UNTIL);
    n.branches = branches;
    n.through = true;
    n.optional = optional;
    n.content = content.id;
    // Sharing is refused because the trie stores one branch index per end state. The same
    // delimiter in two branches would leave it unclear which rest applies.
    build_until_trie(n, true);
    return make(std::move(n));
}

common_peg_parser common_peg_parser_builder::through_one(const common_peg_parser& content,
                                                         const common_peg_parser& delimiter) {
    return through(content, {{delimiter.id, COMMON_PEG_NONE}}, false);
}

common_peg_parser common_peg_parser_builder::schema(const common_peg_parser& p, const std::string& name,
                                                    const common_json& schema, bool raw) {
    auto doc = std::make_shared<const common_chat_schema_document>(schema_document_from_json(schema));
    // The root pointer is taken before the document is moved. Reading it inside the call below
    // could find doc already empty, since the order in which arguments are initialized is not
    // fixed.
    const common_chat_schema* root = doc->root.get();
    return schema_node(p, name, std::move(doc), root, raw);
}

common_peg_parser common_peg_parser_builder::schema_node(const common_peg_parser& p, const std::string& name,
                                                         std::shared_ptr<const common_chat_schema_document> document,
                                                         const common_chat_schema* node, bool raw) {
    common_peg_node n = node_of(COMMON_PEG_SCHEMA);
    n.child = p.id;
    n.text = name;
    // The node shares ownership of the document because n.schema is a bare pointer. When that
    // pointer leads into the document, this keeps its target alive as long as the node.
    n.document = std::move(document);
    n.schema = node;
    n.raw = raw;
    return make(std::move(n));
}

// Refers to a rule by name, so the rule may be defined later, up to build(). The name is looked up
// as given, while rules are stored under their sanitized names, so callers must pass the sanitized
// form.
common_peg_parser common_peg_parser_builder::ref(const std::string& name) {
    common_peg_node n = node_of(COMMON_PEG_REF);
    n.text = name;
    return make(std::move(n));
}

// Registers the rule and returns a reference to it, not the rule node itself. Defining a name
// again points it at the new node, and earlier references follow, because they are resolved by
// name in build().
common_peg_parser common_peg_parser_builder::rule(const std::string& name, const common_peg_parser& p, bool trigger) {
    const std::string n = sanitize_rule_name(name);
    common_peg_node r = node_of(COMMON_PEG_RULE);
    r.text = n;
    r.child = p.id;
    r.trigger = trigger;
    arena_.rules[n] = add(std::move(r));
    return ref(n);
}

// Makes a trigger rule whose start and body stay available separately, next to the joined sequence
// that serves as its child.
common_peg_parser common_peg_parser_builder::trigger_rule_with_start(const std::string& name,
                                                                     const common_peg_parser& start,
                                                                     const common_peg_parser& body) {
    // The trie is thrown away. It is built only to check that the start consists of literals,
    // tokens and choices of them, which delimiter_ends enforces by throwing, and that it cannot be
    // empty.
    common_peg_trie probe;
    const std::set<uint64_t> ends = delimiter_ends(probe, arena_, {0}, start.id);
    if (ends.count(0) > 0) throw std::invalid_argument("trigger start must not match the empty string");
    const std::string n = sanitize_rule_name(name);
    const common_peg_parser s = start + body;
    common_peg_node r = node_of(COMMON_PEG_RULE);
    r.text = n;
    r.child = s.id;
    r.trigger = true;
    r.start = start.id;
    r.body = body.id;
    arena_.rules[n] = add(std::move(r));
    return ref(n);
}

// Allows recursive rules. The name is registered before make_body runs, so a nested call for the
// same name returns a reference instead of recursing forever. For a list whose items may be lists,
// the inner call ends at the lookup and the outer one supplies the real body.
common_peg_parser common_peg_parser_builder::rule_lazy(const std::string& name,
                                                       const std::function<common_peg_parser()>& make_body,
                                                       bool trigger) {
    const std::string n = sanitize_rule_name(name);
    // An existing rule wins: neither make_body nor the trigger flag of this call is used. rule()
    // behaves differently and replaces the entry.
    if (arena_.rules.count(n) > 0) return ref(n);
    // The provisional rule needs a child id that exists, because resolve_refs later visits it too,
    // even though the name no longer leads to it.
    const uint64_t placeholder = add(node_of(COMMON_PEG_ANY));
    common_peg_node first = node_of(COMMON_PEG_RULE);
    first.text = n;
    first.child = placeholder;
    first.trigger = trigger;
    arena_.rules[n] = add(std::move(first));
    const common_peg_parser body = make_body();
    common_peg_node r = node_of(COMMON_PEG_RULE);
    r.text = n;
    r.child = body.id;
    r.trigger = trigger;
    // Replaces the provisional entry. References made inside make_body hold only the name, so they
    // resolve to this final rule.
    arena_.rules[n] = add(std::move(r));
    return ref(n);
}

// Replaces child ids that point to reference nodes with the ids of the rules they name. After
// this, recursive rules form real cycles in the graph, so code that walks it needs its own guard
// against endless recursion.
static void resolve_refs(common_peg_arena& arena) {
    auto fix = [&arena](uint64_t& id) {
        const common_peg_node& target = arena.nodes.at(id);
        // One step is enough, since the rule table holds ids of rule nodes, never of further
        // references.
        if (target.kind == COMMON_PEG_REF) id = arena.resolve_ref(target);
    };
    // Visits the whole arena, not just what the root can reach. An undefined name inside a node
    // that ended up unused therefore still makes the build fail.
    for (common_peg_node& n : arena.nodes) {
        switch (n.kind) {
            case COMMON_PEG_SEQUENCE:
            case COMMON_PEG_CHOICE:
                for (uint64_t& c : n.children) fix(c);
                break;
            case COMMON_PEG_REPETITION:
            case COMMON_PEG_AND:
            case COMMON_PEG_NOT:
            case COMMON_PEG_SCHEMA:
            case COMMON_PEG_ATOMIC:
            case COMMON_PEG_TAG:
            case COMMON_PEG_OBNF: fix(n.child); break;
            case COMMON_PEG_UNTIL:
                if (n.content != COMMON_PEG_NONE) fix(n.content);
                for (common_peg_until_branch& b : n.branches) {
                    fix(b.delimiter);
                    if (b.rest != COMMON_PEG_NONE) fix(b.rest);
                }
                break;
            case COMMON_PEG_RULE:
                fix(n.child);
                // start and body are set together in trigger_rule_with_start, so testing one
                // covers both.
                if (n.start != COMMON_PEG_NONE) {
                    fix(n.start);
                    fix(n.body);
                }
                break;
            default: break;
        }
    }
    // The root can itself be a reference, as when the grammar's outermost parser comes straight
    // from rule().
    if (arena.root != COMMON_PEG_NONE) fix(arena.root);
}

// Ends the builder's work: the arena is moved out and the builder is left with an empty one.
// Parser handles obtained earlier hold ids into the moved arena and must not be combined further.
common_peg_arena common_peg_parser_builder::build() {
    resolve_refs(arena_);
    // The explicit move is needed because a class member, unlike a local variable, is not moved
    // implicitly on return.
    return std::move(arena_);
}

common_peg_arena build_peg_parser(const std::function<common_peg_parser(common_peg_parser_builder&)>& make) {
    common_peg_parser_builder b;
    b.set_root(make(b));
    return b.build();
}

// ---- operators ----

common_peg_parser operator+(const common_peg_parser& a, const common_peg_parser& b) {
    // The left operand's builder does the work. Both operands must come from the same builder, as
    // their ids are indices into its arena.
    return a.builder->sequence({a, b});
}
common_peg_parser operator+(const common_peg_parser& a, const std::string& b) { return a + a.builder->literal(b); }
common_peg_parser operator+(const std::string& a, const common_peg_parser& b) { return b.builder->literal(a) + b; }
common_peg_parser operator+(const common_peg_parser& a, const char* b) { return a + std::string(b); }
common_peg_parser operator+(const char* a, const common_peg_parser& b) { return std::string(a) + b; }

// Joins two parsers with a space node between them. C++ precedence applies: + binds tighter than
// <<, and << tighter than |, so a + b << c | d reads as ((a + b) << c) | d.
common_peg_parser operator<<(const common_peg_parser& a, const common_peg_parser& b) {
    return a.builder->sequence({a, a.builder->space(), b});
}
common_peg_parser operator<<(const common_peg_parser& a, const std::string& b) { return a << a.builder->literal(b); }
common_peg_parser operator<<(const std::string& a, const common_peg_parser& b) { return b.builder->literal(a) << b; }
common_peg_parser operator<<(const common_peg_parser& a, const char* b) { return a << std::string(b); }
common_peg_parser operator<<(const char* a, const common_peg_parser& b) { return std::string(a) << b; }

common_peg_parser operator|(const common_peg_parser& a, const common_peg_parser& b) {
    return a.builder->choice({a, b});
}
common_peg_parser operator|(const common_peg_parser& a, const std::string& b) { return a | a.builder->literal(b); }
common_peg_parser operator|(const std::string& a, const common_peg_parser& b) { return b.builder->literal(a) | b; }
common_peg_parser operator|(const common_peg_parser& a, const char* b) { return a | std::string(b); }
common_peg_parser operator|(const char* a, const common_peg_parser& b) { return std::string(a) | b; }

// Points this handle at a newly built sequence. The old node is left unchanged, so other handles
// or parents that use its id are unaffected.
common_peg_parser& common_peg_parser::operator+=(const common_peg_parser& other) {
    *this = *this + other;
    return *this;
}

common_peg_parser& common_peg_parser::operator|=(const common_peg_parser& other) {
    *this = *this | other;
    return *this;
}

// ---- description ----

static std::string dump_node(const common_peg_arena& arena, uint64_t id, std::set<uint64_t>& visited) {
    // Marking the node before descending is what ends the recursion on a built arena, where a
    // recursive rule leads back to itself.
    if (!visited.insert(id).second) return "[cycle]";
    const common_peg_node& n = arena.nodes.at(id);
    auto d = [&](uint64_t c) { return dump_node(arena, c, visited); };
    auto list = [&](const std::vector<uint64_t>& ids) {
        std::string out;
        for (size_t i = 0; i < ids.size(); i++) out += (i > 0 ? ", " : "") + d(ids[i]);
        return out;
    };
    auto count = [](int32_t max) { return max == -1 ? std::string("unbounded") : std::to_string(max); };
    switch (n.kind) {
        case COMMON_PEG_EPSILON: return "Epsilon";
        case COMMON_PEG_START: return "Start";
        case COMMON_PEG_END: return "End";
        case COMMON_PEG_ANY: return "Any";
        case COMMON_PEG_SPACE: return "Space";
        case COMMON_PEG_LITERAL: return "Literal(" + n.text + ")";
        case COMMON_PEG_TOKEN: return "Token(" + n.text + ", " + std::to_string(n.token_id) + ")";
        case COMMON_PEG_TOKEN_NOT: {
            std::string out = "TokenNot(";
            for (size_t i = 0; i < n.token_ids.size(); i++) out += (i > 0 ? ", " : "") + std::to_string(n.token_ids[i]);
            return out + ")";
        }
        case COMMON_PEG_SEQUENCE: return "Sequence(" + list(n.children) + ")";
        case COMMON_PEG_CHOICE: return "Choice(" + list(n.children) + ")";
        case COMMON_PEG_REPETITION:
            return "Repetition(" + d(n.child) + ", " + std::to_string(n.min_count) + ", " + count(n.max_count) + ")";
        case COMMON_PEG_AND: return "And(" + d(n.child) + ")";
        case COMMON_PEG_NOT: return "Not(" + d(n.child) + ")";
        case COMMON_PEG_ATOMIC: return "Atomic(" + d(n.child) + ")";
        case COMMON_PEG_CHAR_REPEAT:
            return "CharRepeat(" + n.text + ", " + std::to_string(n.min_count) + ", " + count(n.max_count) + ")";
        case COMMON_PEG_STRING: return std::string("String(") + n.quote + ")";
        case COMMON_PEG_UNTIL: {
            std::string branches;
            for (size_t i = 0; i < n.branches.size(); i++) {
                if (i > 0) branches += " | ";
                branches += d(n.branches[i].delimiter);
                if (n.branches[i].rest != COMMON_PEG_NONE) branches += " " + d(n.branches[i].rest);
            }
            // The content id is followed only for nodes made by through(). The plain until
            // builders never set it.
            if (!n.through) return "Until(" + branches + ")";
            const std::string content = d(n.content);
            return "Until(" + content + ", " + branches + (n.optional ? ", optional" : "") + ")";
        }
        case COMMON_PEG_SCHEMA:
            // The schema pointer may be null, in which case the word null is printed instead of a
            // kind.
            return "Schema(" + d(n.child) + ", " +
                   (n.schema != nullptr ? common_chat_schema_kind_name(n.schema->kind()) : "null") + ")";
        case COMMON_PEG_RULE: return "Rule(" + n.text + ", " + d(n.child) + ")";
        case COMMON_PEG_REF: return "Ref(" + n.text + ")";
        case COMMON_PEG_TAG: return "Tag(" + n.text + ", " + d(n.child) + ")";
        case COMMON_PEG_OBNF: return "Obnf(" + n.text + ", " + d(n.child) + ")";
    }
    // Reached only for a kind value without a case above. Leaving out a default label lets
    // compilers warn when a new kind is not handled here.
    return "?";
}

std::string common_peg_arena::dump(uint64_t id) const {
    // A fresh set for each call keeps one dump from affecting the next.
    std::set<uint64_t> visited;
    return dump_node(*this, id, visited);
}
