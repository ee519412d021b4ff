// PEG arenas to obnf grammars: ordinary, lazy and lazy scanning. Scans up to
// a delimiter become one rule per state of a multi-pattern matcher, so that
// generated text holds a delimiter only where the grammar ends the scan.
#include "json-schema-to-grammar.h"
#include "peg-parser.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace {

// Symbols gathered for the steps out of one scan state. Characters and tokens are kept apart
// because the grammar writes them in different brackets, `[...]` and `<[...]>`, so one set can
// turn into two alternatives.
struct ac_symbols {
    std::vector<uint32_t> chars;
    std::vector<int32_t> tokens;

    void add(const common_peg_symbol& s) {
        if (s.kind == 0) {
            chars.push_back(s.value);
        } else {
            tokens.push_back(static_cast<int32_t>(s.value));
        }
    }
};

std::string class_char(uint32_t c) {
    if (c == '-' || c == '[' || c == ']' || c == '\\') return std::string("\\") + static_cast<char>(c);
    if (c == '\n') return "\\n";
    if (c == '\t') return "\\t";
    if (c == '\r') return "\\r";
    if (c >= 0x20 && c <= 0x7E) return std::string(1, static_cast<char>(c));
    char buf[16];
    if (c <= 0xFF) {
        snprintf(buf, sizeof(buf), "\\x%02X", c);
    } else if (c <= 0xFFFF) {
        snprintf(buf, sizeof(buf), "\\u%04X", c);
    } else {
        snprintf(buf, sizeof(buf), "\\U%08X", c);
    }
    return buf;
}

// Callers test for an empty list first, since it would give a class without members.
std::string char_class(const std::vector<uint32_t>& cps, bool negated) {
    std::string out = negated ? "[^" : "[";
    for (uint32_t c : cps) out += class_char(c);
    return out + "]";
}

// Folds runs of consecutive ids: {5, 6, 7, 9} becomes `<[5-7,9]>`, or `!<[5-7,9]>` when negated.
// Only neighbours in the given order are folded, so an unsorted list names the same set, just at
// greater length.
std::string token_set(const std::vector<int32_t>& ids, bool negated) {
    std::string out = negated ? "!<[" : "<[";
    for (size_t i = 0; i < ids.size();) {
        size_t j = i;
        while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) j++;
        if (i > 0) out += ",";
        out += std::to_string(ids[i]);
        if (j > i) out += "-" + std::to_string(ids[j]);
        i = j + 1;
    }
    return out + "]>";
}

// Yields no, one or two alternatives, each followed by `suffix`, the rule that continues the scan.
// An empty suffix adds no trailing space and means that nothing follows the symbol.
std::vector<std::string> alternatives(const ac_symbols& s, const std::string& suffix) {
    std::vector<std::string> out;
    const std::string tail = suffix.empty() ? std::string() : " " + suffix;
    if (!s.chars.empty()) out.push_back(char_class(s.chars, false) + tail);
    if (!s.tokens.empty()) out.push_back(token_set(s.tokens, false) + tail);
    return out;
}

// State 0 carries the bare prefix, so that the prefix names the rule where a scan begins. Others
// get at least two digits: state 3 of `until-7` is `until-7-03`, state 120 is `until-7-120`.
std::string scan_state_name(const std::string& prefix, uint64_t state) {
    if (state == 0) return prefix;
    char buf[32];
    snprintf(buf, sizeof(buf), "%02llu", static_cast<unsigned long long>(state));
    return prefix + "-" + buf;
}

// A maximum of -1 means unbounded. Examples: (0, -1) gives `*`, (2, -1) gives `{2,}`, (3, 3) gives
// `{3}`, (2, 5) gives `{2,5}`, and (1, 1) gives nothing, as a plain item already occurs once.
std::string quantifier(int32_t m, int32_t M) {
    if (m == 0 && M == 1) return "?";
    if (m == 0 && M == -1) return "*";
    if (m == 1 && M == -1) return "+";
    if (M == -1) return "{" + std::to_string(m) + ",}";
    if (m == M) return m == 1 ? "" : "{" + std::to_string(m) + "}";
    return "{" + std::to_string(m) + "," + std::to_string(M) + "}";
}

using state_body = std::function<std::string(const ac_symbols& match, const std::map<uint64_t, ac_symbols>& match_map,
                                             const std::map<uint64_t, ac_symbols>& partial_map,
                                             const std::string& free_text, const std::string& prefix,
                                             const common_peg_matcher& m)>;

// Turns arena nodes into grammar text and adds helper rules to the builder on the way. Call
// collect() for all starting points before the first to_obnf(): the scans written there read
// `known_tokens`, and tokens collected later would be missing from them. Arena and builder are
// held by reference and must outlive the exporter.
class exporter {
public:
    exporter(const common_peg_arena& a, const common_grammar_builder& b) : a_(a), b_(b) {}

    // Names of the rules met by collect(); build_grammar() emits no other arena rules.
    std::set<std::string> reachable;
    std::set<int32_t> known_tokens;

    // Starts with a fresh visited set, while `reachable` and `known_tokens` keep growing over
    // several calls.
    void collect(uint64_t id) {
        std::set<std::string> visited;
        collect(id, visited);
    }

    // Tells whether a schema node is written from its JSON schema. A raw node whose schema accepts
    // a string is written from its child parser instead, because its text is then not JSON.
    static bool by_schema(const common_peg_node& n) {
        return n.schema != nullptr && (!n.raw || !common_chat_schema_accepts_string(*n.schema));
    }

    // Skips wrappers that add no text of their own, to find the node whose text is really written.
    // The callers use its kind to decide on parentheses: a tag around a choice needs them just as
    // the bare choice does.
    const common_peg_node& effective(uint64_t id) const {
        const common_peg_node* n = &a_.node(id);
        while (n->kind == COMMON_PEG_TAG || n->kind == COMMON_PEG_ATOMIC ||
               (n->kind == COMMON_PEG_SCHEMA && !by_schema(*n))) {
            n = &a_.node(n->child);
        }
        return *n;
    }

    // Returns the expression for a node, without outer parentheses; the enclosing node adds them
    // where precedence asks for it. Rules and references yield just a name, which also keeps
    // recursive rules from being expanded without end.
    std::string to_obnf(uint64_t id) {
        const common_peg_node& n = a_.node(id);
        switch (n.kind) {
            // Anchors and lookaheads consume no text and are dropped, so the grammar can allow
            // text that the parser later refuses because of a lookahead.
            case COMMON_PEG_EPSILON:
            case COMMON_PEG_START:
            case COMMON_PEG_END:
            case COMMON_PEG_AND:
            case COMMON_PEG_NOT: return "";
            case COMMON_PEG_LITERAL: return obnf_format_literal(n.text);
            case COMMON_PEG_TOKEN: return "<[" + std::to_string(n.token_id) + "]>";
            case COMMON_PEG_TOKEN_NOT: return token_set(n.token_ids, true);
            case COMMON_PEG_SEQUENCE: {
                std::string out;
                for (uint64_t c : n.children) {
                    std::string t = to_obnf(c);
                    // Nodes without text, such as lookaheads, must not leave a stray space or an
                    // empty pair of parentheses.
                    if (t.empty()) continue;
                    const int32_t k = effective(c).kind;
                    if (k == COMMON_PEG_SEQUENCE || k == COMMON_PEG_CHOICE) t = "(" + t + ")";
                    if (!out.empty()) out += " ";
                    out += t;
                }
                return out;
            }
            case COMMON_PEG_CHOICE: {
                std::string out;
                for (uint64_t c : n.children) {
                    // Unlike in a sequence, an empty text is kept here: it is an alternative that
                    // matches nothing.
                    std::string t = to_obnf(c);
                    if (!out.empty()) out += " | ";
                    // A sequence needs no parentheses here, since `|` binds more loosely than
                    // juxtaposition.
                    if (effective(c).kind == COMMON_PEG_CHOICE) t = "(" + t + ")";
                    out += t;
                }
                return out;
            }
            case COMMON_PEG_REPETITION: {
                std::string t = to_obnf(n.child);
                const int32_t k = effective(n.child).kind;
                // Without parentheses the quantifier would apply to the last item only: `"a" "b"*`
                // instead of `("a" "b")*`.
                if (k == COMMON_PEG_SEQUENCE || k == COMMON_PEG_CHOICE) t = "(" + t + ")";
                return t + quantifier(n.min_count, n.max_count);
            }
            case COMMON_PEG_ANY: return ".";
            case COMMON_PEG_SPACE: return "space";
            case COMMON_PEG_CHAR_REPEAT: return n.text + quantifier(n.min_count, n.max_count);
            case COMMON_PEG_STRING: {
                // the same strings the parser's String node accepts, raw control characters included
                const std::string q = n.quote == '"' ? "\"" : std::string(1, n.quote);
                // Covers the body only, without the closing quote. Four backslashes in the source
                // are two in the grammar, which stand for one in the text.
                return "( [^" + q + "\\\\] | \"\\\\\" ( [" + q + "\\\\/bfnrt] | \"u\" [0-9a-fA-F]{4} ) )*";
            }
            case COMMON_PEG_UNTIL: return until(id, n);
            case COMMON_PEG_SCHEMA:
                if (by_schema(n)) return b_.add_schema(n.text, *n.schema);
                return to_obnf(n.child);
            case COMMON_PEG_RULE:
            case COMMON_PEG_REF: return n.text;
            case COMMON_PEG_ATOMIC:
            case COMMON_PEG_TAG: return to_obnf(n.child);
            case COMMON_PEG_OBNF: return n.text;
        }
        return "";
    }

    // Adds one rule for each matcher state in which no delimiter has just ended, and returns the
    // name of the start state's rule. `body` writes the rule from the state's steps. With the
    // delimiter "ab", state 0 moves to state 1 on `a` and has the free text `[^a]`; state 1 stays
    // on `a`, completes the delimiter on `b`, and goes back to state 0 on `[^ab]`.
    std::string scan_rules(const std::string& prefix, const common_peg_trie& trie, const state_body& body) {
        const common_peg_matcher m(trie);
        bool token_mode = true;
        // If the delimiters consist of tokens alone, free text can be written as a negated token
        // set; a single character among them forces character classes.
        for (const common_peg_symbol& s : m.alphabet) token_mode = token_mode && s.kind == 1;
        for (uint64_t s = 0; s < m.trie.nodes.size(); s++) {
            // A delimiter ends in this state, so the scan is over and there is no rule to write.
            if (m.out[s] >= 0) continue;
            ac_symbols match, leaving;
            std::map<uint64_t, ac_symbols> match_map, partial_map;
            for (const common_peg_symbol& x : m.alphabet) {
                const uint64_t t = m.advance(s, x);
                if (m.out[t] >= 0) {
                    match.add(x);
                    match_map[t].add(x);
                    leaving.add(x);
                } else if (t != 0) {
                    // The symbol leaves part of a delimiter matched. Symbols that lead back to
                    // state 0 are not recorded, as the free text covers them.
                    partial_map[t].add(x);
                    leaving.add(x);
                }
            }
            std::string free_text;
            if (token_mode) {
                free_text = token_set(leaving.tokens, true);
            } else {
                // Symbols in `leaving` have alternatives of their own. If free text took them too,
                // the scan could pass over a delimiter unnoticed.
                free_text = leaving.chars.empty() ? "." : char_class(leaving.chars, true);
                std::vector<int32_t> extra;
                for (int32_t t : known_tokens) {
                    // Tokens named elsewhere in the grammar that do not advance a delimiter here
                    // are listed by id beside the class, so that the scan can step over them as
                    // well.
                    if (std::find(leaving.tokens.begin(), leaving.tokens.end(), t) == leaving.tokens.end()) {
                        extra.push_back(t);
                    }
                }
                if (!extra.empty()) free_text = "(" + free_text + " | " + token_set(extra, false) + ")";
            }
            // Free text matches no beginning of a delimiter, so the scan resumes in state 0.
            free_text += " " + prefix;
            b_.add_rule(scan_state_name(prefix, s), body(match, match_map, partial_map, free_text, prefix, m));
        }
        return prefix;
    }

    // Writes a scan that consumes the delimiter and goes on with that delimiter's rule. `rest` is
    // indexed by pattern id, and an empty name means that nothing follows. With `optional`, every
    // state also has an empty alternative, so the text may end without a delimiter.
    std::string through_rules(const std::string& prefix, const common_peg_trie& trie,
                              const std::vector<std::string>& rest, bool optional) {
        return scan_rules(prefix, trie,
                          [&rest, optional](const ac_symbols&, const std::map<uint64_t, ac_symbols>& match_map,
                                            const std::map<uint64_t, ac_symbols>& partial_map,
                                            const std::string& free_text, const std::string& p,
                                            const common_peg_matcher& m) {
                              std::vector<std::string> l;
                              ac_symbols ends;
                              for (const auto& e : match_map) {
                                  std::vector<std::string> names;
                                  bool ending = false;
                                  // Several delimiters can end at the same place: after "xab",
                                  // both "xab" and "ab" are complete. The failure links lead from
                                  // the longest to its shorter suffixes, so each one's
                                  // continuation is offered.
                                  for (uint64_t u = e.first; u != 0; u = m.fail[u]) {
                                      const int32_t pid = m.trie.nodes[u].pattern_id;
                                      if (pid < 0) continue;
                                      const std::string& r = rest.at(static_cast<size_t>(pid));
                                      if (r.empty()) {
                                          ending = true;
                                      } else if (std::find(names.begin(), names.end(), r) == names.end()) {
                                          names.push_back(r);
                                      }
                                  }
                                  if (!names.empty()) {
                                      std::string suffix = names[0];
                                      if (names.size() > 1) {
                                          suffix = "(";
                                          for (size_t i = 0; i < names.size(); i++) suffix += (i > 0 ? " | " : "") + names[i];
                                          suffix += ")";
                                      }
                                      for (const std::string& alt : alternatives(e.second, suffix)) l.push_back(alt);
                                  }
                                  if (ending) {
                                      // Endings without a continuation are pooled over all target
                                      // states into one class. A symbol leads from this state to
                                      // just one target, so it cannot appear twice.
                                      ends.chars.insert(ends.chars.end(), e.second.chars.begin(), e.second.chars.end());
                                      ends.tokens.insert(ends.tokens.end(), e.second.tokens.begin(), e.second.tokens.end());
                                  }
                              }
                              for (const std::string& alt : alternatives(ends, "")) l.push_back(alt);
                              for (const auto& e : partial_map) {
                                  for (const std::string& alt : alternatives(e.second, scan_state_name(p, e.first))) {
                                      l.push_back(alt);
                                  }
                              }
                              l.push_back(free_text);
                              std::string out = optional ? "| " : "";
                              for (size_t i = 0; i < l.size(); i++) out += (i > 0 ? " | " : "") + l[i];
                              return out;
                          });
    }

private:
    void collect(uint64_t id, std::set<std::string>& visited) {
        const common_peg_node& n = a_.node(id);
        switch (n.kind) {
            case COMMON_PEG_TOKEN: known_tokens.insert(n.token_id); break;
            case COMMON_PEG_TOKEN_NOT: known_tokens.insert(n.token_ids.begin(), n.token_ids.end()); break;
            case COMMON_PEG_SEQUENCE:
            case COMMON_PEG_CHOICE:
                for (uint64_t c : n.children) collect(c, visited);
                break;
            case COMMON_PEG_REPETITION:
            case COMMON_PEG_AND:
            case COMMON_PEG_NOT:
            case COMMON_PEG_SCHEMA:
            case COMMON_PEG_ATOMIC:
            case COMMON_PEG_TAG:
            // The child is walked even where to_obnf() writes the node's own text, so that rules
            // and tokens below it are still collected.
            case COMMON_PEG_OBNF: collect(n.child, visited); break;
            case COMMON_PEG_UNTIL:
                if (n.content != COMMON_PEG_NONE) collect(n.content, visited);
                for (const common_peg_until_branch& br : n.branches) {
                    collect(br.delimiter, visited);
                    if (br.rest != COMMON_PEG_NONE) collect(br.rest, visited);
                }
                break;
            case COMMON_PEG_RULE:
                // The name is marked before descending, which is what ends the walk on recursive
                // rules.
                if (visited.insert(n.text).second) {
                    reachable.insert(n.text);
                    collect(n.child, visited);
                }
                break;
            case COMMON_PEG_REF: collect(a_.resolve_ref(n), visited); break;
            default: break;
        }
    }

    // The node id in the prefix keeps the rules of different scans apart.
    std::string until(uint64_t id, const common_peg_node& n) {
        const std::string prefix = "until-" + std::to_string(id);
        if (!n.through) {
            // Without delimiters there is nothing to avoid.
            if (n.branches.empty()) return ".*";
            return scan_rules(prefix, n.trie,
                              [](const ac_symbols&, const std::map<uint64_t, ac_symbols>&,
                                 const std::map<uint64_t, ac_symbols>& partial_map, const std::string& free_text,
                                 const std::string& p, const common_peg_matcher&) {
                                  // The leading bar is an empty alternative: the scan can stop in
                                  // any state. Steps that would complete a delimiter are left out,
                                  // so the delimiter has to come from whatever follows. For "ab"
                                  // and node 7, the first rule reads `| [a] until-7-01 | [^a]
                                  // until-7`.
                                  std::string out = "|";
                                  for (const auto& e : partial_map) {
                                      for (const std::string& alt : alternatives(e.second, scan_state_name(p, e.first))) {
                                          out += " " + alt + " |";
                                      }
                                  }
                                  return out + " " + free_text;
                              });
        }
        std::vector<std::string> rest;
        for (size_t i = 0; i < n.branches.size(); i++) {
            if (n.branches[i].rest == COMMON_PEG_NONE) {
                // Keeps `rest` aligned with the branch numbers, which serve as pattern ids.
                rest.emplace_back();
            } else {
                const std::string body = to_obnf(n.branches[i].rest);
                rest.push_back(b_.add_rule(prefix + "-rest-" + std::to_string(i), body));
            }
        }
        return through_rules(prefix, n.trie, rest, n.optional);
    }

    const common_peg_arena& a_;
    const common_grammar_builder& b_;
};

}  // namespace

// Collects first, then emits the reachable rules, then `root`. An ordinary grammar starts at the
// arena's root, a lazy one at its trigger rules, and a scanning one at free text that runs up to a
// trigger's start.
void common_peg_arena::build_grammar(const common_grammar_builder& builder, bool lazy) const {
    std::vector<const common_peg_node*> triggers;
    for (const auto& r : rules) {
        const common_peg_node& n = node(r.second);
        if (n.kind == COMMON_PEG_RULE && n.trigger) triggers.push_back(&n);
    }
    // Sorting by name makes the order independent of how `rules` iterates; it decides the
    // alternatives of `root` and the pattern number of each trigger.
    std::sort(triggers.begin(), triggers.end(),
              [](const common_peg_node* x, const common_peg_node* y) { return x->text < y->text; });
    bool scanning = false;
    for (const common_peg_node* t : triggers) scanning = scanning || t->start != COMMON_PEG_NONE;
    if (scanning) {
        for (const common_peg_node* t : triggers) {
            // One trigger with a start makes the whole grammar scan, and a trigger without one
            // could then never be entered.
            if (t->start == COMMON_PEG_NONE) {
                throw std::runtime_error("trigger rule without a start in a scanning grammar: " + t->text);
            }
        }
    }

    exporter ex(*this, builder);
    if (!lazy) {
        if (root != COMMON_PEG_NONE) ex.collect(root);
    } else {
        for (const common_peg_node* t : triggers) {
            if (scanning) {
                // Start and body are collected separately because the trigger's own rule is not
                // used here: the scan matches the start, and a `-rest` rule holds the body.
                ex.collect(t->start);
                ex.collect(t->body);
            } else {
                ex.collect(rules.at(t->text));
            }
        }
    }
    for (const auto& r : rules) {
        const common_peg_node& n = node(r.second);
        if (ex.reachable.count(r.first) > 0 && n.kind == COMMON_PEG_RULE) builder.add_rule(n.text, ex.to_obnf(n.child));
    }
    if (!lazy) {
        if (root != COMMON_PEG_NONE) builder.add_rule("root", ex.to_obnf(root));
        return;
    }
    if (!scanning) {
        std::string body;
        for (size_t i = 0; i < triggers.size(); i++) body += (i > 0 ? " | " : "") + triggers[i]->text;
        builder.add_rule("root", body);
        return;
    }
    common_peg_trie trie;
    std::vector<std::string> rest;
    for (size_t i = 0; i < triggers.size(); i++) {
        const common_peg_node& t = *triggers[i];
        rest.push_back(builder.add_rule(t.text + "-rest", ex.to_obnf(t.body)));
        const std::set<uint64_t> ends = delimiter_ends(trie, *this, {0}, t.start);
        for (uint64_t e : ends) {
            // Trigger i owns pattern i and `rest[i]`. A different number coming back means that an
            // earlier trigger already ends at this trie node, so the start would not tell which
            // body follows.
            const int32_t j = trie.set_pattern(e, static_cast<int32_t>(i));
            if (j != static_cast<int32_t>(i)) {
                throw std::runtime_error("trigger rules " + triggers[static_cast<size_t>(j)]->text + " and " + t.text +
                                         " must not share a start");
            }
        }
    }
    // Being optional, the scan also accepts output in which no trigger ever starts.
    ex.through_rules("trigger", trie, rest, true);
    builder.add_rule("root", "trigger");
}
