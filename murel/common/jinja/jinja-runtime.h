// The Jinja syntax tree, its parser, the execution context and the interpreter
// entry points, probe rendering and capability probing.
#pragma once

#include "jinja/jinja-lexer.h"
#include "jinja/jinja-value.h"

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A forward declaration is enough, as the type appears below just as the return type of
// std::function parameters. Code that builds or calls those functions needs the full definition.
class common_json;

namespace jinja {

// Declared ahead of its definition so that the aliases below can name it. A statement_ptr owns its
// node, while a child_list holds bare pointers grouped under a field name, so such a list must not
// outlive the tree it was taken from.
struct statement;
using statement_ptr = std::unique_ptr<statement>;
using statements = std::vector<statement_ptr>;
using child_list = std::vector<std::pair<std::string, std::vector<statement*>>>;

// The step and text limits are defaults that a budget can override through its own fields. The
// depth limit has no such field, so it is the same for all budgets.
constexpr int64_t max_render_steps = 5000000;
// The shift gives 256 * 1048576 = 268435456 bytes, computed in size_t from the start.
constexpr size_t max_render_text = size_t(256) << 20;
constexpr int max_exec_depth = 1500;

// What one render may spend, shared by every scope of the render. Several
// renders may share one budget (with limits of its own) to bound them together.
struct render_budget {
    int64_t steps = 0;       // node evaluations so far
    size_t text_bytes = 0;   // bytes of rendered text gathered so far
    int exec_depth = 0;      // nested node evaluations open right now
    int64_t max_steps = max_render_steps;
    size_t max_text = max_render_text;

    // Both tests are strict, so spending exactly the limit is still allowed: with the default,
    // 5000000 steps pass and step 5000001 exhausts the budget. exec_depth plays no part here and
    // has to be tested separately. The two totals are never reset by this struct, so renders that
    // share a budget add up.
    bool exhausted() const { return steps > max_steps || text_bytes > max_text; }
};

// One scope of a template run.
class context {
public:
    std::shared_ptr<std::string> source;
    int64_t start_time = 0;
    // Turns on usage tracking: bind_builtin then marks the values it is given as used and adds the
    // requested name to their ops, and func_args::recording reports the flag to built-ins.
    bool record_usage = false;
    int call_depth = 0;
    std::function<void(bool, statement*, const child_list&)> visitor;
    // A bare, non-owning pointer, so the parent scope has to stay alive for as long as this one is
    // in use. It stays null unless a constructor sets it.
    context* parent = nullptr;
    value variables;  // an object without built-ins
    // Held by shared pointer so that several scopes, or several renders, can count against the
    // same totals. Giving a scope a budget of its own would let its work escape the common limit.
    std::shared_ptr<render_budget> budget;

    // A root scope; the text is moved in (the caller's string is left empty).
    explicit context(std::string src = "");
    // A child scope of p.
    explicit context(context* p);
    // A parentless scope holding every variable visible in c.
    static std::shared_ptr<context> snapshot(context& c);

    // Writes to this scope's own object and leaves the parent untouched, so a name set here hides
    // a parent's variable instead of changing it. A name that already exists here keeps its place
    // in the object and gets the new value.
    void set(const std::string& name, const value& v) { variables->insert_key(name, v); }
    value lookup(const value& key) const;
};

// ---- syntax tree ----------------------------------------------------------

struct statement {
    size_t pos = 0;
    // Nodes are destroyed through statement_ptr, a pointer to this base, so the destructor has to
    // be virtual for the derived members, and with them the subtrees, to be released.
    virtual ~statement() = default;
    virtual std::string type() const = 0;
    // A node type that does not override this reports no children. The array, tuple and object
    // literals are among those, so a walk over child_lists does not go down into their elements.
    virtual child_list child_lists() { return {}; }
    void children(context& ctx);
    // Not pure virtual, since a node type may leave it out: spread_expression does, and so gets
    // this base version when it is executed.
    virtual value execute_impl(context& ctx);
    // Runs execute_impl; errors gain the node's name and place in the template.
    value execute(context& ctx);
};

// Adds no members. It separates the nodes that stand for a value from plain statements in the type
// hierarchy, so a dynamic_cast can tell them apart.
struct expression : statement {};

struct program : statement {
    statements body;
    std::string type() const override { return "Program"; }
    value execute_impl(context& ctx) override;
};

struct identifier : expression {
    std::string name;
    // The name as a ready-made key, the form context::lookup takes, so a lookup does not need to
    // build a new string value.
    value name_value;
    // Members are initialised in declaration order, so name is filled from n before name_value
    // copies it. With the two fields swapped, name_value would read a string that is not yet
    // constructed.
    explicit identifier(std::string n) : name(std::move(n)), name_value(make_string(name)) {}
    std::string type() const override { return "Identifier"; }
    value execute_impl(context& ctx) override;
};

struct integer_literal : expression {
    int64_t val;
    // Built together with the node, so evaluations can share one value object instead of
    // allocating a new one for each loop pass.
    value constant;
    explicit integer_literal(int64_t v) : val(v), constant(make_int(v)) {}
    std::string type() const override { return "IntegerLiteral"; }
    value execute_impl(context& ctx) override;
};

struct float_literal : expression {
    double val;
    value constant;
    explicit float_literal(double v) : val(v), constant(make_float(v)) {}
    std::string type() const override { return "FloatLiteral"; }
    value execute_impl(context& ctx) override;
};

struct string_literal : expression {
    std::string val;
    value constant;
    // As in identifier, the order of the fields matters: val takes over the text first and
    // constant is then built from val, because v has been moved from by that point.
    explicit string_literal(std::string v) : val(std::move(v)), constant(make_string(val)) {}
    std::string type() const override { return "StringLiteral"; }
    value execute_impl(context& ctx) override;
};

struct array_literal : expression {
    statements elements;
    std::string type() const override { return "ArrayLiteral"; }
    value execute_impl(context& ctx) override;
};

struct tuple_literal : expression {
    statements elements;
    std::string type() const override { return "TupleLiteral"; }
    value execute_impl(context& ctx) override;
};

struct object_literal : expression {
    std::vector<std::pair<statement_ptr, statement_ptr>> pairs;
    std::string type() const override { return "ObjectLiteral"; }
    value execute_impl(context& ctx) override;
};

struct blank_expression : expression {
    std::string type() const override { return "BlankExpression"; }
    value execute_impl(context& ctx) override;
};

struct binary_expression : expression {
    token op;
    statement_ptr left, right;
    std::string type() const override { return "BinaryExpression"; }
    child_list child_lists() override { return {{"left", {left.get()}}, {"right", {right.get()}}}; }
    value execute_impl(context& ctx) override;
};

struct comparison_chain_expression : expression {
    statements operands;
    std::vector<token> operators;
    std::string type() const override { return "ComparisonChainExpression"; }
    child_list child_lists() override;
    value execute_impl(context& ctx) override;
};

struct unary_expression : expression {
    token op;
    statement_ptr argument;
    std::string type() const override { return "UnaryExpression"; }
    child_list child_lists() override { return {{"argument", {argument.get()}}}; }
    value execute_impl(context& ctx) override;
};

struct ternary_expression : expression {
    statement_ptr condition, true_expr, false_expr;
    std::string type() const override { return "Ternary"; }
    // The lists carry whatever get() returns, which is null for a part that was not set, so code
    // that follows these pointers has to test them first.
    child_list child_lists() override {
        return {{"condition", {condition.get()}}, {"true_expr", {true_expr.get()}}, {"false_expr", {false_expr.get()}}};
    }
    value execute_impl(context& ctx) override;
};

struct select_expression : expression {
    statement_ptr lhs, test;
    std::string type() const override { return "SelectExpression"; }
    child_list child_lists() override { return {{"lhs", {lhs.get()}}, {"test", {test.get()}}}; }
    value execute_impl(context& ctx) override;
};

struct filter_expression : expression {
    statement_ptr operand, filter;
    std::string type() const override { return "FilterExpression"; }
    child_list child_lists() override { return {{"operand", {operand.get()}}, {"filter", {filter.get()}}}; }
    value execute_impl(context& ctx) override;
};

struct test_expression : expression {
    statement_ptr operand;
    bool negate = false;
    statement_ptr test;
    std::string type() const override { return "TestExpression"; }
    child_list child_lists() override { return {{"operand", {operand.get()}}, {"test", {test.get()}}}; }
    value execute_impl(context& ctx) override;
};

struct slice_expression : expression {
    statement_ptr start_expr, stop_expr, step_expr;
    std::string type() const override { return "SliceExpression"; }
    // The three entries are present whether or not the bounds were set; an unset bound appears as
    // a null pointer under its field name.
    child_list child_lists() override {
        return {{"start_expr", {start_expr.get()}}, {"stop_expr", {stop_expr.get()}}, {"step_expr", {step_expr.get()}}};
    }
    value execute_impl(context& ctx) override;
};

struct member_expression : expression {
    statement_ptr object, property;
    bool computed = false;
    // Starts out null, unlike name_value in identifier, which its constructor fills. Readers have
    // to allow for a node where it was not set.
    value property_key;
    std::string type() const override { return "MemberExpression"; }
    child_list child_lists() override { return {{"object", {object.get()}}, {"property", {property.get()}}}; }
    value execute_impl(context& ctx) override;
};

struct call_expression : expression {
    statement_ptr callee;
    statements args;
    std::string type() const override { return "CallExpression"; }
    child_list child_lists() override;
    value execute_impl(context& ctx) override;
};

struct keyword_argument_expression : expression {
    statement_ptr key, val;
    std::string type() const override { return "KeywordArgumentExpression"; }
    child_list child_lists() override { return {{"key", {key.get()}}, {"val", {val.get()}}}; }
    value execute_impl(context& ctx) override;
};

// Has no execute_impl of its own, so executing it directly runs the version inherited from
// statement.
struct spread_expression : expression {
    statement_ptr argument;
    bool double_star = false;
    std::string type() const override { return "SpreadExpression"; }
    child_list child_lists() override { return {{"argument", {argument.get()}}}; }
};

struct if_statement : statement {
    statement_ptr test;
    statements body, alternate;
    std::string type() const override { return "If"; }
    child_list child_lists() override;
    value execute_impl(context& ctx) override;
};

struct for_statement : statement {
    statement_ptr loopvar, iterable;
    statements body, default_block;
    std::string type() const override { return "For"; }
    child_list child_lists() override;
    value execute_impl(context& ctx) override;
};

struct break_statement : statement {
    // Derives from std::exception, so a handler for that type would also catch it. Code that adds
    // context to errors has to let this signal through first, or a break would turn into an error
    // report.
    struct signal : std::exception {
        const char* what() const noexcept override { return "Break statement executed"; }
    };
    std::string type() const override { return "Break"; }
    value execute_impl(context& ctx) override;
};

struct continue_statement : statement {
    // A type separate from the break signal, though both carry no data, so that a handler can tell
    // by type alone whether to leave the loop or go on with the next pass.
    struct signal : std::exception {
        const char* what() const noexcept override { return "Continue statement executed"; }
    };
    std::string type() const override { return "Continue"; }
    value execute_impl(context& ctx) override;
};

struct noop_statement : statement {
    std::string type() const override { return "Noop"; }
    value execute_impl(context& ctx) override;
};

struct set_statement : statement {
    statement_ptr assignee, val;
    statements body;
    std::string type() const override { return "Set"; }
    child_list child_lists() override;
    value execute_impl(context& ctx) override;
};

struct macro_statement : statement {
    statement_ptr name;
    statements args, body;
    std::string type() const override { return "Macro"; }
    child_list child_lists() override;
    value execute_impl(context& ctx) override;
};

struct comment_statement : statement {
    std::string text;
    std::string type() const override { return "Comment"; }
    value execute_impl(context& ctx) override;
};

struct filter_statement : statement {
    statement_ptr filter;
    statements body;
    std::string type() const override { return "FilterStatement"; }
    child_list child_lists() override;
    value execute_impl(context& ctx) override;
};

struct call_statement : statement {
    statement_ptr call;
    statements caller_args, body;
    std::string type() const override { return "CallStatement"; }
    child_list child_lists() override;
    value execute_impl(context& ctx) override;
};

// ---- errors ---------------------------------------------------------------

class parser_exception : public std::runtime_error {
public:
    // The full message is composed here, while the source text is at hand, and runtime_error keeps
    // its own copy. The exception therefore stays valid after the source is gone.
    parser_exception(const std::string& msg, const std::string& source, size_t pos)
        : std::runtime_error(error_with_context("parser", msg, source, pos)) {}
};

// An error that already names the failing node and its place.
class rethrown_exception : public std::exception {
public:
    explicit rethrown_exception(std::string msg) : msg_(std::move(msg)) {}
    // The pointer belongs to msg_ and is valid just as long as the exception object itself.
    const char* what() const noexcept override { return msg_.c_str(); }

private:
    std::string msg_;
};

// ---- entry points ---------------------------------------------------------

program jinja_parse_program(const lexer_result& lexed);

// Keeps a reference to the context, not a copy, so the context has to outlive the runtime, and
// changes made to it between calls are seen by the next one.
class runtime {
public:
    explicit runtime(context& c) : ctx(c) {}
    value execute(const program& prog);
    context& ctx;
};

value apply_binary_op(const token& op, const value& l, const value& r, context& ctx);
value apply_filter_node(const statement_ptr& filter, const value& input, context& ctx);
std::string describe_position(const std::string& source, size_t offset);
value exec_statements(const statements& list, context& ctx);
// Appends to target and leaves what is already there. The depth starts at 0 for an outside caller;
// nested calls have to pass a higher one for the nesting to be counted.
void append_string_parts(const value& v, value_string_t& target, int depth = 0);
value gather_string_parts(const value& result);

// ---- probing --------------------------------------------------------------

using probe_analysis = std::function<void(context&, bool, value&, value&, const std::string&)>;

void render_probe(const program& prog, const std::function<common_json()>& messages,
                  const std::function<void(context&)>& hook, const std::function<common_json()>& tools,
                  const probe_analysis& analysis, const std::shared_ptr<render_budget>& budget = nullptr);
value lookup_variable(const context& ctx, const std::string& name);
bool value_has_op(const value& v, const std::string& name);

void set_thinking_history_kwargs(context& ctx, bool keep);
void set_reasoning_effort_kwargs(context& ctx, const std::string& level);

// The defaults are more than placeholders: a probe that could not run because the budget was spent
// leaves them as its answer. Tools, tool calls, the system role, parallel calls and string content
// are then reported as supported, and the rest as not. Check unanswered_probes before treating a
// flag as a tested result.
struct caps {
    bool supports_tools = true;
    bool supports_tool_calls = true;
    bool supports_system_role = true;
    bool supports_parallel_tool_calls = true;
    bool supports_preserve_reasoning = false;
    bool supports_reasoning_effort = false;
    std::vector<std::string> reasoning_effort_levels;
    std::vector<std::string> failed_reasoning_effort_levels;
    bool supports_string_content = true;
    bool supports_typed_content = false;
    bool supports_object_arguments = false;
    // Probes whose render the spent shared budget failed, in probe order: their answers are the defaults.
    std::vector<std::string> unanswered_probes;
};

// A given budget is shared by all the probe renders: once it is spent, the
// remaining probes fail (and answer no) at once.
caps run_capability_checks(const program& prog, const std::shared_ptr<render_budget>& budget = nullptr);

}  // namespace jinja
