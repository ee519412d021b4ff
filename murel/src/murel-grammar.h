// The obnf grammar engine: parser, rule preparation, matcher and lazy triggers.
#pragma once

#include "murel-sampler.h"

#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

// ORDER: the numbers are compared by the matcher and the rule preparation.
enum murel_gretype : int32_t {
    MUREL_GRETYPE_END = 0,             // end of a rule
    MUREL_GRETYPE_ALT = 1,             // start of the next alternative
    MUREL_GRETYPE_RULE_REF = 2,        // rule id
    MUREL_GRETYPE_CHAR = 3,            // code point; lead of a positive set
    MUREL_GRETYPE_CHAR_NOT = 4,        // code point; lead of a negated set
    MUREL_GRETYPE_CHAR_RNG_UPPER = 5,  // upper end of the range begun by the previous element
    MUREL_GRETYPE_CHAR_ALT = 6,        // further character of a set
    MUREL_GRETYPE_CHAR_ANY = 7,        // any character
    MUREL_GRETYPE_TOKEN = 8,           // token id; lead of a positive token set
    MUREL_GRETYPE_TOKEN_NOT = 9,       // token id; lead of a negated token set
    MUREL_GRETYPE_TOKEN_RNG_UPPER = 10,
    MUREL_GRETYPE_TOKEN_ALT = 11,
};

struct murel_grammar_element {
    murel_gretype type;
    uint32_t value;  // code point, rule id or token id
};

using murel_grammar_rule = std::vector<murel_grammar_element>;
using murel_grammar_rules = std::vector<murel_grammar_rule>;
// Top is the next element to match; below it the return positions.
using murel_grammar_stack = std::vector<const murel_grammar_element*>;
using murel_grammar_stacks = std::vector<murel_grammar_stack>;

struct murel_partial_utf8 {
    uint32_t value;  // bits collected of an unfinished sequence
    int n_remain;    // continuation bytes still missing; -1 marks invalid input
};

struct murel_grammar_candidate {
    size_t index;                // position in the caller's candidate array
    const uint32_t* code_points;  // zero-terminated
    murel_partial_utf8 partial_utf8;
    murel_token id;
    bool in_token_set;
};

class murel_grammar_parser {
public:
    murel_grammar_parser(const murel_vocab_ops* ops, const murel_vocab* vocab) : ops_(ops), vocab_(vocab) {}

    // Parses and validates; on an error reports it, empties the table and returns false.
    bool parse(const char* src);
    std::vector<const murel_grammar_element*> c_rules() const;

    std::map<std::string, uint32_t> symbol_ids;
    murel_grammar_rules rules;

private:
    uint32_t get_symbol_id(const char* src, size_t len);
    uint32_t generate_symbol_id(const std::string& base_name);
    void add_rule(uint32_t rule_id, const murel_grammar_rule& rule);
    const char* parse_rule(const char* src);
    const char* parse_alternates(const char* src, const std::string& rule_name, uint32_t rule_id, bool is_nested,
                                 int depth);
    const char* parse_sequence(const char* src, const std::string& rule_name, murel_grammar_rule& out,
                               bool is_nested, int depth);
    const char* parse_token(const char* src, murel_gretype type, murel_grammar_rule& out);

    const murel_vocab_ops* ops_;
    const murel_vocab* vocab_;
};

// A trigger pattern compiled for incremental search (murel-grammar-trigger.cpp).
struct murel_trigger_inst {
    enum op_t { BYTES, SPLIT, JMP, SAVE, BOL, EOL, MATCH } op;
    int x;  // SPLIT: preferred target; JMP: target; SAVE: capture slot
    int y;  // SPLIT: other target
    std::bitset<256> set;  // BYTES: the bytes matched
};

struct murel_trigger_program {
    std::vector<murel_trigger_inst> code;
    int n_groups = 0;
    bool whole = false;  // written as ^...$: must match the whole text
};

// Null when the pattern is outside the subset the incremental search covers.
std::shared_ptr<const murel_trigger_program> murel_trigger_program_compile(const std::string& pattern);

// The search state of one pattern over a growing text.
class murel_trigger_scan {
public:
    murel_trigger_scan() = default;
    explicit murel_trigger_scan(std::shared_ptr<const murel_trigger_program> prog);

    bool active() const { return prog_ != nullptr; }
    void feed(const std::string& bytes);
    // Where constrained text begins in all that was fed, or npos.
    size_t find();

private:
    struct thread {
        int pc;
        std::vector<int> caps;
    };
    void add_thread(std::vector<thread>& list, int pc, std::vector<int> caps, size_t pos, bool at_end);

    std::shared_ptr<const murel_trigger_program> prog_;
    std::vector<uint32_t> mark_;
    uint32_t generation_ = 0;
    std::vector<thread> threads_;  // in priority order
    size_t pos_ = 0;
    std::vector<int> found_;  // captures of a match already certain
};

// Finds where constrained text begins in the text a lazy grammar buffered.
struct murel_grammar_trigger_pattern {
    std::string pattern;
    std::shared_ptr<const std::regex> regex;
    std::shared_ptr<const murel_trigger_program> program;  // null: search the whole text

    size_t find(const std::string& text) const;
};

struct murel_grammar_trigger_position {
    murel_token token;
    size_t start;
    size_t end;
};

struct murel_grammar {
    const murel_vocab* vocab;
    const murel_vocab_ops* ops;
    std::shared_ptr<const murel_grammar_rules> rules;
    murel_grammar_stacks stacks;
    murel_partial_utf8 partial_utf8;
    bool lazy;
    bool awaiting_trigger;
    std::string trigger_buffer;
    std::vector<murel_grammar_trigger_position> trigger_buffer_positions;
    std::vector<murel_token> trigger_tokens;
    std::vector<murel_grammar_trigger_pattern> trigger_patterns;
    std::vector<murel_trigger_scan> trigger_scans;  // one per pattern, active when it has a program
    std::vector<std::pair<uint32_t, uint32_t>> token_ranges;
};

// Null when the text does not parse or validate (the reason is logged); an
// invalid trigger pattern throws std::regex_error.
murel_grammar* murel_grammar_init_impl(const murel_vocab_ops* ops, const murel_vocab* vocab, const char* text,
                                       const char* root, bool lazy, const char** trigger_patterns,
                                       size_t n_trigger_patterns, const murel_token* trigger_tokens,
                                       size_t n_trigger_tokens);
murel_grammar* murel_grammar_init(const murel_vocab* vocab, const char* text, const char* root, bool lazy,
                                  const char** trigger_patterns, size_t n_trigger_patterns,
                                  const murel_token* trigger_tokens, size_t n_trigger_tokens);
void murel_grammar_free(murel_grammar* grammar);
murel_grammar* murel_grammar_clone(const murel_grammar* grammar);
void murel_grammar_apply(murel_grammar* grammar, murel_token_data_array* cur_p);
// Throws std::runtime_error when the token cannot be accepted.
void murel_grammar_accept(murel_grammar* grammar, murel_token token);
void murel_grammar_accept_token(murel_grammar& grammar, murel_token token, const std::string& piece);

// Internals, reachable for tests.
void murel_grammar_advance_stack(const murel_grammar_rules& rules, const murel_grammar_stack& stack,
                                 murel_grammar_stacks& new_stacks);
std::pair<std::vector<uint32_t>, murel_partial_utf8> murel_grammar_decode_utf8(const std::string& src,
                                                                               murel_partial_utf8 partial_start);
// The candidates no stack admits. A candidate whose accept would pass a limit
// of one token is among them, and *limit_hit receives that limit's message
// (empty when none was reached); *work receives the stack entries the whole
// call examined. Past the limit of one apply it throws std::runtime_error.
std::vector<murel_grammar_candidate> murel_grammar_reject_candidates(
    const murel_grammar_rules& rules, const murel_grammar_stacks& stacks,
    const std::vector<murel_grammar_candidate>& candidates, std::string* limit_hit = nullptr,
    size_t* work = nullptr);
void murel_grammar_factor_rules(murel_grammar_rules& rules);
// Rules that the start rule reaches and that lie on a cycle of leftmost
// references (through `nullable` rules, empty also only through other rules)
// that grows the parse stacks on every turn.
std::vector<bool> murel_grammar_growing_cycles(const murel_grammar_rules& rules, const std::vector<bool>& nullable,
                                               size_t start);
// True when rule i reaches itself, or a rule on the current path, through
// leftmost references, each behind references to rules with an empty
// alternative (marked in `may_be_empty` as they are examined), or reaches a
// rule of `growing` that way. `below` keeps, for each rule examined to its end,
// how many levels of leftmost references lie beneath it, so that the depth
// limit holds also where a chain runs through rules examined before.
bool murel_grammar_detect_left_recursion(const murel_grammar_rules& rules, size_t i, std::vector<bool>* visited,
                                         std::vector<bool>* in_progress, std::vector<bool>* may_be_empty,
                                         std::vector<int>* below, const std::vector<bool>& growing, int depth);
std::vector<std::pair<uint32_t, uint32_t>> murel_grammar_collect_token_ranges(const murel_grammar_rules& rules);
