// Recursive-descent parser from the token list to the syntax tree.
#include "jinja/jinja-runtime.h"

namespace jinja {

namespace {

// Stands in for every token past the end, so lookahead can return a reference without a bounds
// check at the call site. Its type is none, which matches no real token.
const token& end_marker() {
    static const token t{};
    return t;
}

// One method per precedence level, loosest first: conditional, or, and, not, comparison, additive,
// multiplicative, is-test, filter, unary sign, then member access and calls on a primary. Each
// method starts at index, consumes exactly what it recognises and returns an owned node. The token
// list is held by reference and must outlive the parser.
class parser {
public:
    parser(const std::vector<token>& t, const std::string& s) : toks(t), source(s) {}

    // The loop ends because parse_any either consumes at least one token or throws.
    program parse() {
        program prog;
        while (index < toks.size()) prog.body.push_back(parse_any());
        return prog;
    }

private:
    const std::vector<token>& toks;
    std::string source;
    size_t index = 0;
    int depth = 0;

    // Scope guard that counts recursion depth, so that a deeply nested template ends in a
    // parser_exception instead of exhausting the stack. Any method that can recurse without
    // passing through parse_any or parse_expression needs its own guard. If the constructor
    // throws, the destructor does not run and depth stays raised; that is harmless because the
    // exception ends the whole parse.
    struct level {
        parser& p;
        explicit level(parser& pp) : p(pp) {
            if (++p.depth > max_nesting)
                p.fail("Parser Error: template is nested more than " + std::to_string(max_nesting) + " levels deep",
                       p.peek().pos);
        }
        ~level() { --p.depth; }
    };

    [[noreturn]] void fail(const std::string& msg, size_t pos) const { throw parser_exception(msg, source, pos); }

    // Looks ahead without consuming, and yields the end marker when the offset runs past the list.
    const token& peek(size_t off = 0) const {
        return index + off < toks.size() ? toks[index + off] : end_marker();
    }

    // Returns a copy, so callers may alter the token or keep it after index has moved on. At the
    // end of input it throws, placing the error at the last real token; several loops call it just
    // for that.
    token next() {
        if (index >= toks.size()) fail("Parser Error: Unexpected EOF", toks.empty() ? 0 : toks.back().pos);
        return toks[index++];
    }

    token expect(int32_t type, const char* expectation) {
        if (peek().type == type) return next();
        fail(std::string("Parser Error: ") + expectation + " (Got " + peek().value + ")", peek().pos);
    }

    void expect_identifier(const char* word) {
        if (peek().type == token::identifier && peek().value == word) {
            next();
            return;
        }
        fail(std::string("Expected identifier: ") + word, peek().pos);
    }

    bool is_ident(const char* word, size_t off = 0) const {
        return peek(off).type == token::identifier && peek(off).value == word;
    }

    // Tests for an opening tag followed by one of the words and consumes neither token. A caller
    // that acts on a match must therefore call next() twice before reading what follows the
    // keyword.
    bool is_statement(std::initializer_list<const char*> words) const {
        if (peek().type != token::block_open || peek(1).type != token::identifier) return false;
        for (const char* w : words)
            if (peek(1).value == w) return true;
        return false;
    }

    template <class T>
    std::unique_ptr<T> node(size_t pos) {
        auto n = std::make_unique<T>();
        n->pos = pos;
        return n;
    }

    statement_ptr parse_any() {
        level lv(*this);
        // The reference stays valid after next(), because the token list is not modified during
        // parsing.
        const token& t = peek();
        switch (t.type) {
        case token::text: {
            auto n = std::make_unique<string_literal>(t.value);
            n->pos = t.pos;
            next();
            return n;
        }
        case token::block_open: return parse_statement();
        // No wrapper node is made: an output tag is represented by its bare expression in the body
        // list.
        case token::expr_open: {
            expect(token::expr_open, "Expected {{");
            statement_ptr e = parse_expression();
            expect(token::expr_close, "Expected }}");
            return e;
        }
        case token::comment: {
            auto n = node<comment_statement>(t.pos);
            n->text = t.value;
            next();
            return n;
        }
        // Also reached at the end of input, where peek() gives the end marker. This is what stops
        // parse_body when a block is never closed.
        default: throw std::runtime_error("Unexpected token type");
        }
    }

    // Stops in front of the tag that ends the block and leaves it for the caller, who may have to
    // tell "else" from "endif". Inner blocks consume their own end tags through parse_any, so in
    // nested ifs the inner "endif" is gone before the outer body looks for its stop word.
    statements parse_body(std::initializer_list<const char*> stops) {
        statements body;
        while (!is_statement(stops)) body.push_back(parse_any());
        return body;
    }

    void expect_end(const char* word) {
        expect(token::block_open, "Expected {%");
        expect_identifier(word);
        expect(token::block_close, "Expected %}");
    }

    statement_ptr parse_statement() {
        expect(token::block_open, "Expected {%");
        if (peek().type != token::identifier) throw std::runtime_error("Unknown statement");
        // Kept as a local copy since k refers to its value throughout. Its position, that of the
        // keyword and not of the opening tag, becomes the position of the node.
        token kw = next();
        const std::string& k = kw.value;
        if (k == "set") return parse_set(kw.pos);
        // The end tag is consumed here and not in parse_if, because that method calls itself for
        // each "elif" and the whole chain shares one "endif".
        if (k == "if") {
            auto n = parse_if(kw.pos);
            expect_end("endif");
            return n;
        }
        if (k == "macro") {
            auto n = node<macro_statement>(kw.pos);
            n->name = parse_primary();
            // Parameter lists are read by the same method as call arguments, but with "*" and "**"
            // refused. A default such as b=2 comes back as a keyword argument node.
            n->args = parse_args(false);
            expect(token::block_close, "Expected %}");
            n->body = parse_body({"endmacro"});
            expect_end("endmacro");
            return n;
        }
        if (k == "for") return parse_for(kw.pos);
        if (k == "break" || k == "continue") {
            expect(token::block_close, "Expected %}");
            if (k == "break") return node<break_statement>(kw.pos);
            return node<continue_statement>(kw.pos);
        }
        if (k == "call") {
            auto n = node<call_statement>(kw.pos);
            // Parentheses directly after the keyword are the parameters offered to the body; those
            // after the callee are its arguments. In "{% call(x) f(1) %}", x goes to caller_args
            // and 1 to the call.
            if (peek().type == token::lparen) n->caller_args = parse_args(false);
            statement_ptr callee = parse_primary();
            // The callee must be a bare name, and its argument list is mandatory, even if empty.
            if (!dynamic_cast<identifier*>(callee.get())) throw std::runtime_error("Expected identifier");
            auto call = node<call_expression>(kw.pos);
            call->callee = std::move(callee);
            call->args = parse_args(true);
            n->call = std::move(call);
            expect(token::block_close, "Expected %}");
            n->body = parse_body({"endcall"});
            expect_end("endcall");
            return n;
        }
        if (k == "filter") {
            auto n = node<filter_statement>(kw.pos);
            n->filter = parse_primary();
            // Both "{% filter upper %}" and "{% filter indent(4) %}" are accepted; the first
            // leaves an identifier in the node, the second a call expression.
            if (dynamic_cast<identifier*>(n->filter.get()) && peek().type == token::lparen)
                n->filter = parse_call(std::move(n->filter));
            expect(token::block_close, "Expected %}");
            n->body = parse_body({"endfilter"});
            expect_end("endfilter");
            return n;
        }
        // The two tags are not paired. Each becomes a no-op, and what lies between them is parsed
        // into the surrounding body. The next() call takes the closing tag.
        if (k == "generation" || k == "endgeneration") {
            auto n = node<noop_statement>(kw.pos);
            next();
            return n;
        }
        // A stray end tag, such as an "endif" with no open "if", ends up here too.
        throw std::runtime_error("Unknown statement: " + k);
    }

    // Reads two forms. "{% set a, b = 1, 2 %}" fills val, with a tuple on each side; "{% set x
    // %}...{% endset %}" has no "=" and fills body instead. The last expect closes the set tag in
    // the first form and the endset tag in the second.
    statement_ptr parse_set(size_t pos) {
        auto n = node<set_statement>(pos);
        n->assignee = parse_sequence(false);
        if (peek().type == token::assign) {
            next();
            n->val = parse_sequence(false);
        } else {
            expect(token::block_close, "Expected %}");
            n->body = parse_body({"endset"});
            expect(token::block_open, "Expected {%");
            expect_identifier("endset");
        }
        expect(token::block_close, "Expected %}");
        return n;
    }

    statement_ptr parse_if(size_t pos) {
        auto n = node<if_statement>(pos);
        n->test = parse_expression();
        expect(token::block_close, "Expected %}");
        n->body = parse_body({"elif", "else", "endif"});
        // An "elif" becomes a nested if_statement that is the only element of alternate, and any
        // later "elif" or "else" belongs to that nested node. The recursion bypasses parse_any,
        // hence the guard: each "elif" in a chain counts as one more nesting level.
        if (is_statement({"elif"})) {
            size_t p = peek().pos;
            next();
            next();
            level lv(*this);
            n->alternate.push_back(parse_if(p));
        } else if (is_statement({"else"})) {
            next();
            next();
            expect(token::block_close, "Expected %}");
            n->alternate = parse_body({"endif"});
        }
        return n;
    }

    statement_ptr parse_for(size_t pos) {
        auto n = node<for_statement>(pos);
        // Loop variables are read as primaries because parse_expression would take "x in xs" as a
        // membership test and swallow the "in".
        n->loopvar = parse_sequence(true);
        if (!is_ident("in")) throw std::runtime_error("Expected 'in'");
        next();
        // A loop filter needs no special handling: "xs if cond" without an else comes back from
        // parse_expression as a select_expression.
        n->iterable = parse_expression();
        expect(token::block_close, "Expected %}");
        n->body = parse_body({"endfor", "else"});
        // The else branch of a loop is stored in default_block, and the closing "endfor" is
        // expected after either body.
        if (is_statement({"else"})) {
            next();
            next();
            expect(token::block_close, "Expected %}");
            n->default_block = parse_body({"endfor"});
        }
        expect_end("endfor");
        return n;
    }

    // A single item is returned as it is; a tuple is made only once a comma is seen. With primary
    // set, items are limited to primaries, as loop variables require.
    statement_ptr parse_sequence(bool primary) {
        size_t pos = peek().pos;
        statement_ptr first = primary ? parse_primary() : parse_expression();
        if (peek().type != token::comma) return first;
        auto t = node<tuple_literal>(pos);
        t->elements.push_back(std::move(first));
        while (peek().type == token::comma) {
            next();
            t->elements.push_back(primary ? parse_primary() : parse_expression());
        }
        return t;
    }

    // The else part recurses, so "a if x else b if y else c" groups as a if x else (b if y else
    // c). The condition is read by parse_or, which leaves the following "else" to this method.
    // Parentheses, subscripts and arguments all nest through here, so this one guard bounds them.
    statement_ptr parse_expression() {
        level lv(*this);
        statement_ptr a = parse_or();
        if (!is_ident("if")) return a;
        size_t if_pos = next().pos;
        statement_ptr c = parse_or();
        if (is_ident("else")) {
            auto n = node<ternary_expression>(next().pos);
            n->false_expr = parse_expression();
            n->condition = std::move(c);
            n->true_expr = std::move(a);
            return n;
        }
        auto n = node<select_expression>(if_pos);
        n->lhs = std::move(a);
        n->test = std::move(c);
        return n;
    }

    statement_ptr binary(token op, statement_ptr l, statement_ptr r) {
        // op.pos has to be read before op is moved into the node.
        auto n = node<binary_expression>(op.pos);
        n->op = std::move(op);
        n->left = std::move(l);
        n->right = std::move(r);
        return n;
    }

    // This loop, like those for "and", additive and multiplicative operators, folds to the left:
    // each pass makes the tree so far the left operand. Thus a - b - c becomes (a - b) - c.
    statement_ptr parse_or() {
        statement_ptr l = parse_and();
        while (is_ident("or")) {
            token op = next();
            l = binary(op, std::move(l), parse_and());
        }
        return l;
    }

    statement_ptr parse_and() {
        statement_ptr l = parse_not();
        while (is_ident("and")) {
            token op = next();
            l = binary(op, std::move(l), parse_not());
        }
        return l;
    }

    // Binds looser than comparison, so "not a == b" negates the whole comparison. Repeated "not"
    // recurses directly and needs its own guard.
    statement_ptr parse_not() {
        if (is_ident("not")) {
            level lv(*this);
            token op = next();
            auto n = node<unary_expression>(op.pos);
            n->op = op;
            n->argument = parse_not();
            return n;
        }
        return parse_comparison();
    }

    // Gathers the whole run before choosing a node, keeping one more operand than operators. "a <
    // b" gives an ordinary binary node, while "1 < x < 5" gives a chain with three operands and
    // two operators.
    statement_ptr parse_comparison() {
        statements operands;
        std::vector<token> ops;
        operands.push_back(parse_additive());
        for (;;) {
            // The two words are merged into one operator token placed at "not". Without an "in"
            // behind it, "not" is left alone and the run ends.
            if (is_ident("not") && is_ident("in", 1)) {
                token t = next();
                next();
                t.value = "not in";
                ops.push_back(t);
            } else if (is_ident("in") || peek().type == token::comparison_op) {
                ops.push_back(next());
            } else {
                break;
            }
            operands.push_back(parse_additive());
        }
        if (ops.empty()) return std::move(operands[0]);
        if (ops.size() == 1) return binary(ops[0], std::move(operands[0]), std::move(operands[1]));
        // The position is taken from ops[0] before ops is moved into the node.
        auto n = node<comparison_chain_expression>(ops[0].pos);
        n->operands = std::move(operands);
        n->operators = std::move(ops);
        return n;
    }

    statement_ptr parse_additive() {
        statement_ptr l = parse_multiplicative();
        while (peek().type == token::additive_op) {
            token op = next();
            l = binary(op, std::move(l), parse_multiplicative());
        }
        return l;
    }

    // Operands come from parse_test, so tests and filters bind tighter than arithmetic: "a + b |
    // f" is a + (b | f).
    statement_ptr parse_multiplicative() {
        statement_ptr l = parse_test();
        while (peek().type == token::multiplicative_op) {
            token op = next();
            l = binary(op, std::move(l), parse_test());
        }
        return l;
    }

    // Tells whether the token after a test name begins an argument written without parentheses, as
    // in "x is divisibleby 3". The words "and", "or" and "else" are excluded so that in "x is
    // defined and y" the surrounding expression goes on.
    bool starts_bare_argument() const {
        const token& t = peek();
        if (t.type == token::number || t.type == token::string || t.type == token::lbracket ||
            t.type == token::lbrace)
            return true;
        return t.type == token::identifier && t.value != "and" && t.value != "or" && t.value != "else";
    }

    statement_ptr parse_test() {
        statement_ptr operand = parse_filter();
        while (is_ident("is")) {
            auto n = node<test_expression>(next().pos);
            if (is_ident("not")) {
                next();
                n->negate = true;
            }
            statement_ptr test = parse_primary();
            if (peek().type == token::lparen) {
                test = parse_call(std::move(test));
            } else if (starts_bare_argument()) {
                size_t apos = peek().pos;
                statement_ptr arg = parse_member_suffixes(parse_primary());
                if (peek().type == token::lparen) arg = parse_call(std::move(arg));
                // The bare argument is wrapped in a call, so "x is divisibleby 3" and "x is
                // divisibleby(3)" give the same shape of tree.
                auto call = node<call_expression>(apos);
                call->callee = std::move(test);
                call->args.push_back(std::move(arg));
                test = std::move(call);
            }
            n->operand = std::move(operand);
            n->test = std::move(test);
            operand = std::move(n);
        }
        return operand;
    }

    // Each filter wraps the result so far, so "a | f | g(1)" applies f first and g to its result.
    // A sign binds tighter: "-x | abs" filters the negated value.
    statement_ptr parse_filter() {
        statement_ptr operand = parse_unary();
        while (peek().type == token::pipe) {
            auto n = node<filter_expression>(next().pos);
            statement_ptr f = parse_primary();
            if (peek().type == token::lparen) f = parse_call(std::move(f));
            n->operand = std::move(operand);
            n->filter = std::move(f);
            operand = std::move(n);
        }
        return operand;
    }

    statement_ptr parse_unary() {
        // "~" shares the additive token type but exists only as a binary operator, so it is ruled
        // out as a prefix.
        if (peek().type == token::additive_op && peek().value != "~") {
            level lv(*this);
            token op = next();
            auto n = node<unary_expression>(op.pos);
            n->op = op;
            n->argument = parse_unary();
            return n;
        }
        statement_ptr e = parse_member_suffixes(parse_primary());
        if (peek().type == token::lparen) e = parse_call(std::move(e));
        return e;
    }

    // Expects "(" as the next token. Suffixes after the arguments apply to the result, and a
    // further "(" calls that result, so "f(1).b(2)" nests the first call inside the second.
    // Chained calls recurse directly, hence the guard.
    statement_ptr parse_call(statement_ptr callee) {
        auto n = node<call_expression>(peek().pos);
        n->args = parse_args(true);
        n->callee = std::move(callee);
        statement_ptr e = parse_member_suffixes(std::move(n));
        if (peek().type == token::lparen) {
            level lv(*this);
            return parse_call(std::move(e));
        }
        return e;
    }

    // Wraps obj once for each ".name" or "[...]", the innermost node being the leftmost access.
    // All nodes of one run carry the position of its first dot or bracket, so in "a.b.c" both
    // point at the first dot.
    statement_ptr parse_member_suffixes(statement_ptr obj) {
        size_t run_pos = peek().pos;
        bool first = true;
        while (peek().type == token::dot || peek().type == token::lbracket) {
            token t = next();
            if (first) run_pos = t.pos;
            first = false;
            auto n = node<member_expression>(run_pos);
            n->computed = t.type == token::lbracket;
            if (n->computed) {
                n->property = parse_subscript();
                expect(token::rbracket, "Expected ]");
            } else {
                n->property = parse_primary();
                // property_key is filled only for a dotted name; a computed subscript or a dotted
                // number leaves it as the node was created.
                if (auto* id = dynamic_cast<identifier*>(n->property.get())) n->property_key = id->name_value;
            }
            n->object = std::move(obj);
            obj = std::move(n);
        }
        return obj;
    }

    // Reads up to the closing bracket, which the caller consumes. A colon after an expression is
    // taken together with it as its separator; a colon on its own stands for an omitted bound and
    // adds a null part. So "[1:2]" gives {1, 2}, "[:2]" gives {null, 2} and "[::2]" gives {null,
    // null, 2}.
    statement_ptr parse_subscript() {
        size_t pos = peek().pos;
        statements parts;
        bool slice = false;
        while (peek().type != token::rbracket && peek().type != token::none) {
            if (peek().type == token::colon) {
                parts.push_back(nullptr);
                next();
                slice = true;
            } else {
                parts.push_back(parse_expression());
                if (peek().type == token::colon) {
                    next();
                    slice = true;
                }
            }
        }
        if (slice) {
            auto n = node<slice_expression>(pos);
            if (parts.size() > 0) n->start_expr = std::move(parts[0]);
            if (parts.size() > 1) n->stop_expr = std::move(parts[1]);
            if (parts.size() > 2) n->step_expr = std::move(parts[2]);
            return n;
        }
        // Empty brackets still yield a node, so the property of a computed member is not null
        // here.
        if (parts.empty()) return node<blank_expression>(pos);
        return std::move(parts[0]);
    }

    // Used for calls and for parameter lists; spreads says whether "*" and "**" are allowed. The
    // comma check after each item also accepts a trailing comma before ")".
    statements parse_args(bool spreads) {
        statements args;
        expect(token::lparen, "Expected (");
        while (peek().type != token::rparen) {
            if (peek().type == token::none) next();  // raises the end-of-input error
            const token& t = peek();
            // "**" has its own token type, but "*" shares one with "/", "//" and "%", so its value
            // must be checked as well.
            if (t.type == token::power_op || (t.type == token::multiplicative_op && t.value == "*")) {
                if (!spreads)
                    throw std::runtime_error("Unexpected token: " + t.value + " of type " + std::to_string(t.type));
                auto n = node<spread_expression>(t.pos);
                n->double_star = t.type == token::power_op;
                next();
                n->argument = parse_expression();
                args.push_back(std::move(n));
            } else {
                statement_ptr e = parse_expression();
                // Only after an expression has been read does "=" reveal a keyword argument, so
                // the key is stored as an expression node, not as a string.
                if (peek().type == token::assign) {
                    auto kw = node<keyword_argument_expression>(next().pos);
                    kw->key = std::move(e);
                    kw->val = parse_expression();
                    args.push_back(std::move(kw));
                } else {
                    args.push_back(std::move(e));
                }
            }
            if (peek().type == token::comma) next();
        }
        expect(token::rparen, "Expected )");
        return args;
    }

    // Handles literals, names, parentheses, arrays and dicts. Suffixes and calls are left to the
    // callers, which differ in what they allow after the name.
    statement_ptr parse_primary() {
        token t = next();
        switch (t.type) {
        case token::number: {
            statement_ptr n;
            // The presence of a dot decides between float and integer. An integer too large for
            // long long makes std::stoll throw std::out_of_range.
            if (t.value.find('.') != std::string::npos)
                n = std::make_unique<float_literal>(std::stod(t.value));
            else
                n = std::make_unique<integer_literal>(std::stoll(t.value));
            n->pos = t.pos;
            return n;
        }
        case token::string: {
            // Adjacent string literals are joined during parsing: 'a' 'b' becomes one literal
            // "ab", placed at the first.
            std::string v = t.value;
            while (peek().type == token::string) v += next().value;
            auto n = std::make_unique<string_literal>(v);
            n->pos = t.pos;
            return n;
        }
        case token::identifier: {
            auto n = std::make_unique<identifier>(t.value);
            n->pos = t.pos;
            return n;
        }
        case token::lparen: {
            // Parentheses leave no node of their own: "(a)" is just a, while "(a, b)" is a tuple.
            statement_ptr e = parse_sequence(false);
            expect(token::rparen, "Expected )");
            return e;
        }
        case token::lbracket: {
            auto n = node<array_literal>(t.pos);
            while (peek().type != token::rbracket) {
                // Without this the loop would not notice the end of input itself; next() throws
                // the end-of-input error. The dict loop below does the same.
                if (peek().type == token::none) next();
                n->elements.push_back(parse_expression());
                if (peek().type == token::comma) next();
            }
            next();
            return n;
        }
        case token::lbrace: {
            auto n = node<object_literal>(t.pos);
            while (peek().type != token::rbrace) {
                if (peek().type == token::none) next();
                // Keys are full expressions, so a bare name is stored as an identifier node, not
                // as a string. Pairs keep their source order, and duplicates are not merged here.
                statement_ptr k = parse_expression();
                expect(token::colon, "Expected :");
                statement_ptr v = parse_expression();
                n->pairs.emplace_back(std::move(k), std::move(v));
                if (peek().type == token::comma) next();
            }
            next();
            return n;
        }
        default: throw std::runtime_error("Unexpected token: " + t.value + " of type " + std::to_string(t.type));
        }
    }
};

}  // namespace

// The parser lives only for this call, so the references it holds into lexed need to last no
// longer. On any error the exception passes through and no partial program is returned.
program jinja_parse_program(const lexer_result& lexed) {
    parser p(lexed.tokens, lexed.source);
    return p.parse();
}

}  // namespace jinja
