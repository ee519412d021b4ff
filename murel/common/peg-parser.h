// PEG parsers: an arena of typed nodes made by a builder, run over complete
// or still-arriving text, leaving a tree of rule and tag matches for callers
// to walk.
//
// Limits (input is outside data): one rule body may be active at most 64
// times at once; matching recurses once per nested node, so the stack is
// bounded by the arena's size times that limit, never by the input's length.
#pragma once

#include "json-schema.h"
#include "peg-trie.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

struct murel_vocab;
struct common_grammar_builder;

constexpr uint64_t COMMON_PEG_NONE = UINT64_MAX;  // no node

// ORDER: the kind numbers are the tags of common_peg_node.
enum common_peg_node_kind : int32_t {
    COMMON_PEG_EPSILON = 0,
    COMMON_PEG_START = 1,
    COMMON_PEG_END = 2,
    COMMON_PEG_LITERAL = 3,
    COMMON_PEG_TOKEN = 4,
    COMMON_PEG_TOKEN_NOT = 5,
    COMMON_PEG_SEQUENCE = 6,
    COMMON_PEG_CHOICE = 7,
    COMMON_PEG_REPETITION = 8,
    COMMON_PEG_AND = 9,
    COMMON_PEG_NOT = 10,
    COMMON_PEG_ANY = 11,
    COMMON_PEG_SPACE = 12,
    COMMON_PEG_CHAR_REPEAT = 13,
    COMMON_PEG_STRING = 14,
    COMMON_PEG_UNTIL = 15,
    COMMON_PEG_SCHEMA = 16,
    COMMON_PEG_RULE = 17,
    COMMON_PEG_REF = 18,
    COMMON_PEG_ATOMIC = 19,
    COMMON_PEG_TAG = 20,
    COMMON_PEG_OBNF = 21,
};

struct common_peg_char_range {
    uint32_t first;
    uint32_t last;
};

struct common_peg_until_branch {
    uint64_t delimiter;
    uint64_t rest = COMMON_PEG_NONE;
};

// One node; only the fields of its kind are meaningful.
struct common_peg_node {
    common_peg_node_kind kind = COMMON_PEG_EPSILON;
    std::string text;  // Literal and Token text, CharRepeat pattern, Schema/Rule/Ref name, Tag tag, Obnf grammar
    int32_t token_id = -1;               // Token
    std::vector<int32_t> token_ids;      // TokenNot
    std::vector<uint64_t> children;      // Sequence, Choice
    uint64_t child = COMMON_PEG_NONE;    // Repetition, And, Not, Schema, Rule, Atomic, Tag, Obnf
    int32_t min_count = 0;               // Repetition, CharRepeat
    int32_t max_count = -1;              // Repetition, CharRepeat; -1 unbounded
    std::vector<common_peg_char_range> ranges;  // CharRepeat
    bool negated = false;                       // CharRepeat
    char quote = '"';                           // String
    std::vector<common_peg_until_branch> branches;  // Until
    bool through = false;                           // Until
    bool optional = false;                          // Until
    uint64_t content = COMMON_PEG_NONE;             // Until, through form
    common_peg_trie trie;                           // Until: delimiter paths, pattern id = branch index
    std::shared_ptr<const common_chat_schema_document> document;  // Schema
    const common_chat_schema* schema = nullptr;                   // Schema
    bool raw = false;                                             // Schema
    bool trigger = false;                                         // Rule
    uint64_t start = COMMON_PEG_NONE;                             // Rule made with a start
    uint64_t body = COMMON_PEG_NONE;
};

struct common_peg_special_tokens {
    struct entry {
        std::string text;
        int32_t attributes = 0;
    };
    std::unordered_map<int32_t, entry> by_id;
    std::unordered_map<std::string, int32_t> by_text;

    int32_t find(const std::string& text) const;
};

// The tokens whose attributes have bit 0x08 or 0x10 set.
void common_peg_special_tokens_from_vocab(const murel_vocab* vocab, common_peg_special_tokens& table);

enum common_peg_parse_status : int32_t {
    COMMON_PEG_PARSE_FAIL = 0,
    COMMON_PEG_PARSE_SUCCESS = 1,
    COMMON_PEG_PARSE_NEED_MORE_INPUT = 2,
};
const char* common_peg_parse_status_name(int32_t status);

enum common_peg_parse_flags : int32_t {
    COMMON_PEG_PARSE_PARTIAL = 1,  // the input may continue
    COMMON_PEG_PARSE_DEBUG = 2,    // print the parse trace
    COMMON_PEG_PARSE_UNTIL_PARTIAL_DELIMITER_AS_CONTENT = 4,
};

struct common_peg_span {
    uint64_t offset;
    uint64_t length;
};

struct common_peg_ast_node {
    int64_t id = 0;
    std::string rule;  // Rule nodes
    std::string tag;   // Tag nodes
    uint64_t start = 0;
    uint64_t end = 0;
    const char* text_data = nullptr;  // view into the context's input
    size_t text_size = 0;
    std::vector<uint64_t> children;
    bool is_partial = false;
    std::vector<common_peg_span> malformed_spans;

    std::string text() const { return std::string(text_data == nullptr ? "" : text_data, text_size); }
};

struct common_peg_parse_result {
    common_peg_parse_status status = COMMON_PEG_PARSE_FAIL;
    uint64_t start = 0;
    uint64_t end = 0;
    std::vector<uint64_t> nodes;  // top-level tree nodes of the match
    std::vector<common_peg_span> malformed_spans;

    bool success() const { return status == COMMON_PEG_PARSE_SUCCESS; }
};

struct common_peg_ast_arena {
    std::vector<common_peg_ast_node> nodes;

    uint64_t add(common_peg_ast_node node);
    // Pre-order, depth first, over the trees of the result's nodes.
    void visit(const common_peg_parse_result& result,
               const std::function<void(const common_peg_ast_node&)>& visitor) const;
};

struct common_peg_parse_context {
    std::string input;
    std::vector<int32_t> token_alignment;  // per input byte: a special token starting there, or -1
    int32_t flags = 0;
    int32_t reserved = 0;
    common_peg_ast_arena ast;
    int32_t depth = 0;              // trace indentation
    std::vector<int32_t> counters;  // open activations of each node as a rule body
    // When set, every node visit and every input byte scanned spends one unit;
    // a parse that would go below zero throws common_peg_work_exceeded.
    int64_t* work_left = nullptr;

    common_peg_parse_context() = default;
    explicit common_peg_parse_context(std::string in, int32_t f = 0) : input(std::move(in)), flags(f) {}
};

class common_peg_recursion_error : public std::invalid_argument {
public:
    explicit common_peg_recursion_error(const std::string& what) : std::invalid_argument(what) {}
};

class common_peg_work_exceeded : public std::runtime_error {
public:
    explicit common_peg_work_exceeded(const std::string& what) : std::runtime_error(what) {}
};

std::string common_peg_input_preview(const common_peg_parse_context& ctx, size_t offset, size_t n);

class common_peg_arena {
public:
    common_peg_arena() = default;
    explicit common_peg_arena(common_peg_special_tokens tokens);
    common_peg_arena(const common_peg_arena&) = default;
    common_peg_arena& operator=(const common_peg_arena&) = default;
    common_peg_arena(common_peg_arena&& other) noexcept;
    common_peg_arena& operator=(common_peg_arena&& other) noexcept;

    const common_peg_node& node(uint64_t id) const { return nodes.at(id); }
    uint64_t resolve_ref(const common_peg_node& ref) const;

    common_peg_parse_result parse(common_peg_parse_context& ctx, size_t start = 0) const;
    common_peg_parse_result parse_at(uint64_t id, common_peg_parse_context& ctx, size_t pos) const;

    // One line describing the parser, for diagnostics.
    std::string dump(uint64_t id) const;

    // Adds the parser's obnf rules to a grammar being built: root is the root
    // parser, or with lazy the choice of the trigger rules (a scanner over
    // free text when trigger rules have start parsers).
    void build_grammar(const common_grammar_builder& builder, bool lazy) const;

    std::vector<common_peg_node> nodes;
    std::unordered_map<std::string, uint64_t> rules;
    uint64_t root = COMMON_PEG_NONE;
    common_peg_special_tokens special_tokens;
};

class common_peg_parser_builder;

// A handle on one node of a builder.
struct common_peg_parser {
    uint64_t id;
    common_peg_parser_builder* builder;

    common_peg_parser& operator+=(const common_peg_parser& other);
    common_peg_parser& operator|=(const common_peg_parser& other);
};

common_peg_parser operator+(const common_peg_parser& a, const common_peg_parser& b);
common_peg_parser operator+(const common_peg_parser& a, const std::string& b);
common_peg_parser operator+(const std::string& a, const common_peg_parser& b);
common_peg_parser operator+(const common_peg_parser& a, const char* b);
common_peg_parser operator+(const char* a, const common_peg_parser& b);
// Optional white space between the two.
common_peg_parser operator<<(const common_peg_parser& a, const common_peg_parser& b);
common_peg_parser operator<<(const common_peg_parser& a, const std::string& b);
common_peg_parser operator<<(const std::string& a, const common_peg_parser& b);
common_peg_parser operator<<(const common_peg_parser& a, const char* b);
common_peg_parser operator<<(const char* a, const common_peg_parser& b);
common_peg_parser operator|(const common_peg_parser& a, const common_peg_parser& b);
common_peg_parser operator|(const common_peg_parser& a, const std::string& b);
common_peg_parser operator|(const std::string& a, const common_peg_parser& b);
common_peg_parser operator|(const common_peg_parser& a, const char* b);
common_peg_parser operator|(const char* a, const common_peg_parser& b);

class common_peg_parser_builder {
public:
    common_peg_parser_builder() = default;
    explicit common_peg_parser_builder(common_peg_special_tokens tokens) : arena_(std::move(tokens)) {}
    virtual ~common_peg_parser_builder() = default;

    uint64_t add(common_peg_node node);
    const common_peg_arena& arena() const { return arena_; }

    common_peg_parser eps();
    common_peg_parser end();
    common_peg_parser any();
    common_peg_parser space();
    common_peg_parser literal(const std::string& text);
    common_peg_parser token(const std::string& text);
    common_peg_parser chars(const std::string& cls, int32_t min_count = 1, int32_t max_count = -1);
    common_peg_parser string_content(char quote);
    common_peg_parser sequence(const std::vector<common_peg_parser>& parts);
    common_peg_parser sequence(std::initializer_list<common_peg_parser> parts) {
        return sequence(std::vector<common_peg_parser>(parts));
    }
    common_peg_parser choice(const std::vector<common_peg_parser>& parts);
    common_peg_parser choice(std::initializer_list<common_peg_parser> parts) {
        return choice(std::vector<common_peg_parser>(parts));
    }
    common_peg_parser choice_empty();
    common_peg_parser repeat(const common_peg_parser& p, int32_t min_count, int32_t max_count);
    common_peg_parser optional(const common_peg_parser& p) { return repeat(p, 0, 1); }
    common_peg_parser zero_or_more(const common_peg_parser& p) { return repeat(p, 0, -1); }
    common_peg_parser one_or_more(const common_peg_parser& p) { return repeat(p, 1, -1); }
    common_peg_parser peek(const common_peg_parser& p);
    common_peg_parser negate(const common_peg_parser& p);
    common_peg_parser atomic(const common_peg_parser& p);
    common_peg_parser tag(const std::string& tag, const common_peg_parser& p);
    common_peg_parser obnf(const common_peg_parser& p, const std::string& grammar);
    common_peg_parser until(const std::string& delimiter) { return until_one_of({delimiter}); }
    common_peg_parser until_one_of(const std::vector<std::string>& delimiters);
    common_peg_parser rest() { return until_one_of({}); }
    common_peg_parser until_parser(const common_peg_parser& delimiter);
    // Each branch: a delimiter parser's id and the id of the parser after it, or COMMON_PEG_NONE.
    common_peg_parser through(const common_peg_parser& content, const std::vector<common_peg_until_branch>& branches,
                              bool optional);
    common_peg_parser through_one(const common_peg_parser& content, const common_peg_parser& delimiter);
    common_peg_parser schema(const common_peg_parser& p, const std::string& name, const common_json& schema,
                             bool raw = false);
    common_peg_parser schema_node(const common_peg_parser& p, const std::string& name,
                                  std::shared_ptr<const common_chat_schema_document> document,
                                  const common_chat_schema* node, bool raw = false);
    common_peg_parser ref(const std::string& name);
    common_peg_parser rule(const std::string& name, const common_peg_parser& p, bool trigger = false);
    common_peg_parser trigger_rule(const std::string& name, const common_peg_parser& p) { return rule(name, p, true); }
    common_peg_parser trigger_rule_with_start(const std::string& name, const common_peg_parser& start,
                                              const common_peg_parser& body);
    common_peg_parser rule_lazy(const std::string& name, const std::function<common_peg_parser()>& make,
                                bool trigger = false);
    void set_root(const common_peg_parser& p) { arena_.root = p.id; }
    common_peg_arena build();

    // Value parsers, each one named rule a builder.
    common_peg_parser json();
    common_peg_parser json_object();
    common_peg_parser json_array();
    common_peg_parser json_string();
    common_peg_parser json_number();
    common_peg_parser json_bool();
    common_peg_parser json_null();
    common_peg_parser python_value();
    common_peg_parser python_string();
    common_peg_parser python_number() { return json_number(); }
    common_peg_parser python_bool();
    common_peg_parser python_none();
    common_peg_parser double_quoted_string();
    common_peg_parser single_quoted_string();
    common_peg_parser json_member(const std::string& key, const common_peg_parser& value);
    common_peg_parser marker();

private:
    common_peg_parser handle(uint64_t id) { return {id, this}; }
    common_peg_parser make(common_peg_node node) { return handle(add(std::move(node))); }
    common_peg_parser quoted_string_rule(const std::string& name, char quote);
    void build_until_trie(common_peg_node& node, bool check_shared);

    common_peg_arena arena_;
};

// Makes a builder, lets make() build the root parser, and returns the arena.
common_peg_arena build_peg_parser(const std::function<common_peg_parser(common_peg_parser_builder&)>& make);

// The trie states reached by entering, from each of states, every string the
// node can match; throws std::invalid_argument for other than literals,
// tokens, sequences and choices of them, tags and atomics.
std::set<uint64_t> delimiter_ends(common_peg_trie& trie, const common_peg_arena& arena,
                                  const std::set<uint64_t>& states, uint64_t node);
