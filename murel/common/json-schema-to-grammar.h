// JSON schemas to obnf grammars: the converter with its rule store, the
// grammar builder handed to grammar-writing callbacks, and the schema entry
// points. Generated grammars admit white space only where the object and
// array rules place `space` (after an opening bracket, ":" and ",", before a
// closing bracket and after a declared member's name), none around the
// whole text, and every string they admit is a valid JSON string.
//
// Limits (schemas are outside input):
// - conversions nest at most 128 levels (visits, allOf references, pattern
//   groups, the code points of a member name an object must avoid);
// - integers with only a lower bound have at most 16 digits, or as many as the
//   bound when it is longer; with only an upper bound, negative integers have
//   at most 16 digits; unbounded integers use the 16-digit `integer` rule;
// - lengths, item counts and pattern repetitions are written as bounded
//   repetitions; the grammar engine refuses repetitions of more than 2000 and
//   treats upper bounds above 2000 as unbounded, so larger bounds are written
//   as repetitions of blocks of 1000 in rules of their own;
// - objects with many optional members are written as balanced trees of
//   rules, so rule chains stay shallow;
// - a reference that reaches itself outside any object or array has no
//   grammar and is refused.
#pragma once

#include "common-json.h"
#include "json-schema.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// Keeps ASCII letters, digits and "-"; every other run of bytes becomes one "-".
std::string sanitize_rule_name(const std::string& text);
// The text as an obnf string literal, quotes included.
std::string obnf_format_literal(const std::string& text);

struct builtin_rule {
    std::string content;            // rule body
    std::vector<std::string> deps;  // rules the body refers to, defined with it
};

class common_chat_schema_converter {
public:
    class unsupported_pattern : public std::runtime_error {
    public:
        explicit unsupported_pattern(const std::string& what) : std::runtime_error(what) {}
    };
    class invalid_pattern : public std::runtime_error {
    public:
        explicit invalid_pattern(const std::string& what) : std::runtime_error(what) {}
    };

    using property_list = std::vector<std::pair<std::string, const common_chat_schema*>>;

    explicit common_chat_schema_converter(bool dotall);

    // Stores body under the sanitised name, or under name0, name1, ... when the
    // name holds another body; returns the name used.
    std::string add_rule(const std::string& name, const std::string& body);
    std::string add_primitive(const std::string& name, const builtin_rule& rule);
    std::string add_primitive_rule(const std::string& rule_name, const std::string& primitive);

    // What a rule body must contain to refer to the node ("" when the node
    // could not be converted; an error is recorded then).
    std::string visit(const common_chat_schema& node, const std::string& name);
    std::string resolve_ref(const common_chat_schema_ref& node);
    std::string generate_union_rule(const std::string& name, const std::vector<common_chat_schema_ptr>& alternatives);
    std::string generate_union_rule(const std::string& name,
                                    const std::vector<const common_chat_schema*>& alternatives);
    static std::string generate_constant_rule(const common_json& value);
    // max 2147483647: no upper bound.
    static std::string build_repetition(const std::string& item, int32_t min, int32_t max,
                                        const std::string& separator);
    // build_repetition where the grammar engine takes it; past the engine's
    // limits the same count written with blocks in rules of their own, the
    // rules named after item or base.
    std::string repetition(const std::string& item, int32_t min, int32_t max, const std::string& separator,
                           const std::string& base);

    std::string build_object_rule(const property_list& properties, const std::set<std::string>& required,
                                  const std::string& name, const common_chat_schema* additional);
    // A quoted member name that is none of names.
    std::string not_strings(const std::vector<std::string>& names);
    std::string visit_all_of(const common_chat_schema_all_of& node, const std::string& name,
                             const std::string& rule_name);
    // A pattern it does not read is any string, or any string of the length
    // bounds when they are given.
    std::string visit_pattern(const std::string& pattern, const std::string& rule_name,
                              const common_chat_schema_string* bounds = nullptr);
    // The decimal integers from min to max (INT64_MIN, INT64_MAX: unbounded
    // on that side) as alternatives of digit classes.
    static void build_min_max_int(int64_t min, int64_t max, std::ostream& out, int32_t decimals_left = 16,
                                  bool top_level = true);

    // Records that the reference refers to itself with no text in between,
    // which no grammar can hold.
    void refuse_cycle(const std::string& ref);
    // Whether the reference is being resolved or followed with no object or
    // array opened since.
    bool refers_to_itself(const std::string& ref) const;

    // Recorded errors throw std::invalid_argument; warnings go to stderr.
    void check_errors() const;
    std::string format_grammar() const;

private:
    std::string merge_all_of(const std::vector<const common_chat_schema*>& parts, const std::string& location,
                             const std::string& name, const std::string& rule_name);
    // Each combination of the alternatives merged with the parts beside them;
    // the combinations no value meets are left out.
    std::string merge_alternatives(const std::vector<const common_chat_schema*>& parts,
                                   const std::vector<std::vector<const common_chat_schema*>>& choices,
                                   const std::string& location, const std::string& name,
                                   const std::string& rule_name);
    // Records a merge error at the allOf's location; no_value: no value meets the parts.
    void refuse_merge(const std::string& location, const std::string& text, bool no_value);
    static std::string alternative_parts_text();
    // A string schema with a pattern and length bounds.
    std::string visit_bounded_pattern(const common_chat_schema_string& node, const std::string& rule_name);
    // Exactly n, or from 0 to n, repetitions of the rule named item.
    std::string repeat_exactly(const std::string& item, int32_t n);
    std::string repeat_up_to(const std::string& item, int32_t n);

    bool dotall_;
    std::map<std::string, std::string> rules_;
    // $ref texts whose targets are being converted, each with the number of
    // objects and arrays around the conversion when it began.
    std::unordered_map<std::string, int32_t> refs_being_resolved_;
    // The caches below are keyed by schema nodes: the nodes visited must live
    // as long as the converter (callers hold their documents through it).
    // Each reference (its text and its target) with the rule name it was
    // given, and the rule it was stored under once converted.
    std::map<std::pair<std::string, const common_chat_schema*>, std::string> ref_names_;
    std::map<std::pair<std::string, const common_chat_schema*>, std::string> ref_rules_;
    std::set<std::string> ref_names_taken_;
    // allOf nodes made for members that several parts declare, each with
    // those declarations, and anyOf nodes for members that only several
    // anyOf alternatives declare, each with theirs.
    std::unordered_map<const common_chat_schema*, std::vector<const common_chat_schema*>> merged_parts_;
    std::vector<std::unique_ptr<common_chat_schema>> merged_nodes_;
    // The rule made for each list of allOf parts.
    std::map<std::vector<const common_chat_schema*>, std::string> all_of_rules_;
    // While a pattern is converted: the rules stored since it began, dropped
    // again when the pattern is refused.
    std::vector<std::string>* added_ = nullptr;
    // The same for references an allOf followed to reach its parts.
    std::unordered_map<std::string, int32_t> refs_followed_;
    // Objects and arrays around the visits in progress: a reference met again
    // inside none more than when it began refers to itself before any text.
    int32_t containers_ = 0;
    std::vector<std::string> errors_;
    std::vector<std::string> warnings_;
    int32_t depth_ = 0;
    // Set by a merge that no value meets, so that a combination of
    // alternatives can be left out.
    bool merge_found_no_value_ = false;
    // Combinations of allOf alternatives the conversion may still merge: each
    // is a rule of its own.
    static constexpr int64_t k_alternative_merges = 16384;
    int64_t alternative_merges_left_ = k_alternative_merges;
    // The parts those merges may reach in all: each combination walks the
    // other parts again, beside the bound on one merge's parts. Counted while
    // alternatives_open_ is above 0.
    static constexpr int64_t k_alternative_parts = 1 << 20;
    int64_t alternative_parts_left_ = k_alternative_parts;
    int32_t alternatives_open_ = 0;
};

// Handed to grammar-writing callbacks; valid only during the callback.
struct common_grammar_builder {
    std::function<std::string(const std::string&, const std::string&)> add_rule;
    // The name "root" makes the schema the rule root itself.
    std::function<std::string(const std::string&, const common_chat_schema&)> add_schema;
};

struct common_grammar_options {
    bool dotall = false;  // whether "." in patterns also matches line breaks
};

std::string build_grammar(const std::function<void(const common_grammar_builder&)>& callback,
                          const common_grammar_options& options = {});
std::string json_schema_to_grammar(const common_chat_schema_document& document);
// Failures are std::invalid_argument: "JSON schema conversion failed:\n" + the
// reason for a refused schema or a recorded error; the nesting and numeric
// limits keep their own messages.
std::string json_schema_to_grammar_entry(const common_json& schema);
