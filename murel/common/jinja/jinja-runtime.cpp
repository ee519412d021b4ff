// The interpreter: scopes, statements, expressions, calls and macros.
#include "jinja/jinja-runtime.h"

#include "common-json.h"

#include <chrono>
#include <cmath>

namespace jinja {

// ---- context --------------------------------------------------------------

namespace {

value scope_object() {
    auto o = std::make_shared<value_object_t>();
    o->has_builtins = false;
    return o;
}

}  // namespace

context::context(std::string src)
    : source(std::make_shared<std::string>(std::move(src))),
      start_time((int64_t)std::time(nullptr)),
      variables(scope_object()),
      budget(std::make_shared<render_budget>()) {
    set("true", make_bool(true));
    set("True", make_bool(true));
    set("false", make_bool(false));
    set("False", make_bool(false));
    set("none", make_none());
    set("None", make_none());
}

context::context(context* p)
    : source(p->source),
      start_time(p->start_time),
      record_usage(p->record_usage),
      call_depth(p->call_depth),
      parent(p),
      variables(scope_object()),
      budget(p->budget) {}

std::shared_ptr<context> context::snapshot(context& c) {
    auto s = std::make_shared<context>(&c);
    s->parent = nullptr;
    std::vector<context*> chain;
    for (context* k = &c; k; k = k->parent) chain.push_back(k);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        for (const auto& m : static_cast<value_object_t&>(*(*it)->variables).val) s->variables->insert(m.first, m.second);
    return s;
}

value context::lookup(const value& key) const {
    for (const context* k = this; k; k = k->parent)
        if (value v = k->variables->get(key)) return v;
    return nullptr;
}

void charge_text(context* ctx, size_t n) {
    check_text_size(n);
    if (!ctx || !ctx->budget) return;
    ctx->budget->text_bytes += n;
    if (ctx->budget->text_bytes > ctx->budget->max_text)
        throw std::runtime_error("render produced more than " + std::to_string(ctx->budget->max_text) +
                                 " bytes of text");
}

void charge_steps(context* ctx, int64_t n) {
    if (!ctx || !ctx->budget) return;
    ctx->budget->steps += n;
    if (ctx->budget->steps > ctx->budget->max_steps)
        throw std::runtime_error("template ran more than " + std::to_string(ctx->budget->max_steps) + " steps");
}

// ---- node basics ------------------------------------------------------------

std::string describe_position(const std::string& source, size_t offset) {
    size_t line = 1, col = 1;
    for (size_t i = 0; i < offset && i < source.size(); ++i) {
        if (source[i] == '\n') {
            ++line;
            col = 1;
        } else {
            ++col;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(col);
}

void statement::children(context& ctx) {
    child_list c = child_lists();
    bool leaf = c.empty();
    if (ctx.visitor) ctx.visitor(leaf, this, c);
}

value statement::execute_impl(context&) {
    throw std::runtime_error("cannot exec " + type());
}

// One unit of work against the render's step budget.
void tick(context& ctx) {
    if (render_budget* b = ctx.budget.get())
        if (++b->steps > b->max_steps)
            throw std::runtime_error("template ran more than " + std::to_string(b->max_steps) + " steps");
}

value statement::execute(context& ctx) {
    struct depth_guard {
        render_budget* b;
        explicit depth_guard(render_budget* bb) : b(bb) {
            if (b) ++b->exec_depth;
        }
        ~depth_guard() {
            if (b) --b->exec_depth;
        }
    } guard(ctx.budget.get());
    try {
        tick(ctx);
        if (render_budget* b = ctx.budget.get()) {
            if (b->exec_depth > max_exec_depth)
                throw std::runtime_error("template evaluation is nested more than " + std::to_string(max_exec_depth) +
                                         " levels deep");
        }
        return execute_impl(ctx);
    } catch (const break_statement::signal&) {
        throw;
    } catch (const continue_statement::signal&) {
        throw;
    } catch (const rethrown_exception&) {
        throw;
    } catch (const not_implemented_exception&) {
        throw;
    } catch (const std::exception& e) {
        const std::string& src = *ctx.source;
        if (!src.empty())
            throw rethrown_exception("\n------------\nWhile executing " + type() + " at " + describe_position(src, pos) +
                                     " in source:\n" + source_context(src, pos, 40) + "\nError: " + e.what());
        throw rethrown_exception("\nError executing " + type() + " at position " + std::to_string(pos) + ": " +
                                 e.what());
    }
}

value program::execute_impl(context&) {
    throw std::runtime_error("Cannot execute program directly, use jinja::runtime instead");
}

value runtime::execute(const program& prog) {
    value out = make_array();
    for (const auto& s : prog.body) {
        value v = s->execute(ctx);
        if (out->is_immutable()) throw std::runtime_error("Attempting to modify immutable type");
        out->as_array().push_back(v);
    }
    return out;
}

// ---- text of values ---------------------------------------------------------

void append_string_parts(const value& v, value_string_t& target, int depth) {
    if (!v) return;
    switch (v->type_code) {
    case TYPE_STRING: target.val.append(static_cast<value_string_t&>(*v).val); break;
    case TYPE_INT:
    case TYPE_FLOAT:
    case TYPE_BOOL: target.val.append(v->as_string()); break;
    case TYPE_ARRAY:
    case TYPE_TUPLE:
        if (depth >= max_nesting)
            throw std::runtime_error("value is nested more than " + std::to_string(max_nesting) + " levels deep");
        for (const auto& e : static_cast<value_array_t&>(*v).val) append_string_parts(e, target, depth + 1);
        break;
    default: break;
    }
    check_text_size(target.val.length());
}

value gather_string_parts(const value& result) {
    auto s = std::make_shared<value_string_t>(string());
    append_string_parts(result, *s, 0);
    std::vector<string_part> merged;
    for (auto& p : s->val.parts) {
        if (!merged.empty() && merged.back().is_input == p.is_input)
            merged.back().val += p.val;
        else
            merged.push_back(std::move(p));
    }
    s->val.parts = std::move(merged);
    return s;
}

namespace {

value text_of(const value_list& vals, context& ctx) {
    auto s = std::make_shared<value_string_t>(string());
    for (const auto& v : vals) append_string_parts(v, *s, 0);
    charge_text(&ctx, s->val.length());
    return s;
}

value copy_constant(const value& c) {
    value v;
    switch (c->type_code) {
    case TYPE_INT: v = make_int(c->as_int()); break;
    case TYPE_FLOAT: v = make_float(c->as_float()); break;
    default: v = make_string(c->as_string()); break;
    }
    v->used = c->used;
    v->ops = c->ops;
    return v;
}

value take_constant(context& ctx, const value& constant) {
    return ctx.record_usage ? copy_constant(constant) : constant;
}

bool is_seq(const value& v) {
    return v->type_code == TYPE_ARRAY || v->type_code == TYPE_TUPLE;
}

}  // namespace

value exec_statements(const statements& list, context& ctx) {
    value_list vals;
    for (const auto& s : list) vals.push_back(s->execute(ctx));
    return text_of(vals, ctx);
}

// ---- simple nodes -----------------------------------------------------------

value integer_literal::execute_impl(context& ctx) {
    return take_constant(ctx, constant);
}
value float_literal::execute_impl(context& ctx) {
    return take_constant(ctx, constant);
}
value string_literal::execute_impl(context& ctx) {
    return take_constant(ctx, constant);
}

value array_literal::execute_impl(context& ctx) {
    value a = make_array();
    for (const auto& e : elements) a->as_array().push_back(e->execute(ctx));
    return a;
}

value tuple_literal::execute_impl(context& ctx) {
    value_list l;
    for (const auto& e : elements) l.push_back(e->execute(ctx));
    return make_tuple(std::move(l));
}

value blank_expression::execute_impl(context&) {
    return make_undefined();
}
value noop_statement::execute_impl(context&) {
    return make_undefined();
}
value comment_statement::execute_impl(context&) {
    return make_undefined();
}
value break_statement::execute_impl(context&) {
    throw signal();
}
value continue_statement::execute_impl(context&) {
    throw signal();
}

value select_expression::execute_impl(context& ctx) {
    if (test->execute_impl(ctx)->as_bool()) return lhs->execute_impl(ctx);
    return make_undefined();
}

value ternary_expression::execute_impl(context& ctx) {
    if (condition->execute(ctx)->as_bool()) return true_expr->execute(ctx);
    return false_expr->execute(ctx);
}

value slice_expression::execute_impl(context&) {
    throw std::runtime_error("must be handled by MemberExpression");
}

child_list comparison_chain_expression::child_lists() {
    std::vector<statement*> v;
    for (auto& o : operands) v.push_back(o.get());
    return {{"operands", v}};
}

namespace {

std::vector<statement*> raw(const statements& s) {
    std::vector<statement*> v;
    for (auto& x : s) v.push_back(x.get());
    return v;
}

}  // namespace

child_list call_expression::child_lists() {
    return {{"callee", {callee.get()}}, {"args", raw(args)}};
}
child_list if_statement::child_lists() {
    return {{"test", {test.get()}}, {"body", raw(body)}, {"alternate", raw(alternate)}};
}
child_list for_statement::child_lists() {
    return {{"loopvar", {loopvar.get()}}, {"iterable", {iterable.get()}}, {"body", raw(body)},
            {"default_block", raw(default_block)}};
}
child_list set_statement::child_lists() {
    return {{"assignee", {assignee.get()}}, {"value", {val.get()}}, {"body", raw(body)}};
}
child_list macro_statement::child_lists() {
    return {{"name", {name.get()}}, {"args", raw(args)}, {"body", raw(body)}};
}
child_list filter_statement::child_lists() {
    return {{"filter", {filter.get()}}, {"body", raw(body)}};
}
child_list call_statement::child_lists() {
    return {{"call", {call.get()}}, {"caller_args", raw(caller_args)}, {"body", raw(body)}};
}

// ---- expressions ------------------------------------------------------------

value identifier::execute_impl(context& ctx) {
    value v = ctx.lookup(name_value);
    if (v && !v->is_undefined()) {
        if (ctx.record_usage) mark_used(v, false);
        return v;
    }
    const builtin_table& g = register_jinja_globals();
    auto it = g.find(name);
    if (it != g.end()) return std::make_shared<value_func_t>(name, it->second);
    return make_undefined(name);
}

value object_literal::execute_impl(context& ctx) {
    value o = make_object();
    for (const auto& p : pairs) {
        value k = p.first->execute(ctx);
        value v = p.second->execute(ctx);
        o->insert(k, v);
    }
    return o;
}

namespace {

value test_membership(const value& l, const value& r, context& ctx, bool negate) {
    func_args fa("", &ctx);
    fa.push_back(l);
    fa.push_back(r);
    bool b = register_jinja_globals().at("test_is_in")(fa)->as_bool();
    return make_bool(negate ? !b : b);
}

bool is_number(const value& v) {
    return v->type_code == TYPE_INT || v->type_code == TYPE_FLOAT;
}

value null_concat(const value& l, const value& r, bool& applies) {
    const value* s = nullptr;
    bool ln = l->is_none() || l->is_undefined(), rn = r->is_none() || r->is_undefined();
    if (ln && r->type_code == TYPE_STRING) s = &r;
    if (rn && l->type_code == TYPE_STRING) s = &l;
    applies = s != nullptr;
    return s ? make_string((*s)->as_string()) : nullptr;
}

[[noreturn]] void overflow(const std::string& op) {
    throw std::runtime_error("integer overflow in operation " + op);
}

value int_arith(const std::string& op, int64_t a, int64_t b) {
    int64_t r = 0;
    if (op == "+") {
        if (__builtin_add_overflow(a, b, &r)) overflow(op);
        return make_int(r);
    }
    if (op == "-") {
        if (__builtin_sub_overflow(a, b, &r)) overflow(op);
        return make_int(r);
    }
    if (op == "*") {
        if (__builtin_mul_overflow(a, b, &r)) overflow(op);
        return make_int(r);
    }
    if (op == "//") {
        if (b == 0) throw std::runtime_error("integer division by zero");
        if (b == -1) {
            if (a == INT64_MIN) overflow(op);
            return make_int(-a);
        }
        int64_t q = a / b;
        if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
        return make_int(q);
    }
    if (op == "%") {
        if (b == 0 || b == -1) return make_int(0);
        return make_int(a % b);
    }
    return nullptr;
}

}  // namespace

value apply_binary_op(const token& optok, const value& l, const value& r, context& ctx) {
    const std::string& op = optok.value;
    if (op == "==") return make_bool(l->equals(*r));
    if (op == "!=") return make_bool(!l->equals(*r));
    bool concat = op == "+" || op == "~";
    if (l->is_undefined() || r->is_undefined()) {
        if (r->is_undefined() && op == "in") return make_bool(false);
        if (r->is_undefined() && op == "not in") return make_bool(true);
        bool applies = false;
        if (concat) {
            value v = null_concat(l, r, applies);
            if (applies) return v;
        }
        throw std::runtime_error("Cannot perform operation " + op + " on undefined values");
    }
    if (l->is_none() || r->is_none()) {
        if (l->is_none() && !r->is_none() && (op == "in" || op == "not in"))
            return test_membership(l, r, ctx, op == "not in");
        bool applies = false;
        if (concat) {
            value v = null_concat(l, r, applies);
            if (applies) return v;
        }
        throw std::runtime_error("Cannot perform operation on null values");
    }
    if (is_number(l) && is_number(r)) {
        bool ints = l->type_code == TYPE_INT && r->type_code == TYPE_INT;
        if (ints) {
            int64_t a = l->as_int(), b = r->as_int();
            if (value v = int_arith(op, a, b)) return v;
            if (op == "<") return make_bool(a < b);
            if (op == ">") return make_bool(a > b);
            if (op == "<=") return make_bool(a <= b);
            if (op == ">=") return make_bool(a >= b);
        }
        double a = l->as_float(), b = r->as_float();
        if (op == "+") return make_float(a + b);
        if (op == "-") return make_float(a - b);
        if (op == "*") return make_float(a * b);
        if (op == "/") return make_float(a / b);
        if (op == "//") return make_float(std::floor(a / b));
        if (op == "%") return make_float(std::fmod(a, b));
        if (op == "<") return make_bool(a < b);
        if (op == ">") return make_bool(a > b);
        if (op == "<=") return make_bool(a <= b);
        if (op == ">=") return make_bool(a >= b);
    }
    if (is_seq(l) && is_seq(r) && op == "+") {
        value_list out = static_cast<value_array_t&>(*l).val;
        const auto& rv = static_cast<value_array_t&>(*r).val;
        out.insert(out.end(), rv.begin(), rv.end());
        return make_array(std::move(out));
    }
    if (is_seq(r) && !is_seq(l) && (op == "in" || op == "not in")) return test_membership(l, r, ctx, op == "not in");
    bool ls = l->type_code == TYPE_STRING, rs = r->type_code == TYPE_STRING;
    if (ls || rs) {
        if (concat) {
            string a = l->as_string(), b = r->as_string();
            charge_text(&ctx, a.length() + b.length());
            // Neighbouring parts of one mark are joined, so that repeated
            // concatenation keeps the part count bounded by the mark changes.
            string s;
            for (const string* src : {&a, &b})
                for (const auto& p : src->parts) {
                    if (!s.parts.empty() && s.parts.back().is_input == p.is_input)
                        s.parts.back().val += p.val;
                    else
                        s.parts.push_back(p);
                }
            return make_string(std::move(s));
        }
        if (op == "*" && ((ls && r->type_code == TYPE_INT) || (rs && l->type_code == TYPE_INT))) {
            const value& sv = ls ? l : r;
            int64_t n = ls ? r->as_int() : l->as_int();
            string src = sv->as_string(), out;
            if (n > 0) {
                size_t len = src.length();
                if (len > 0 && (uint64_t)n > max_text_bytes / len) check_text_size(max_text_bytes + 1);
                charge_text(&ctx, len * (size_t)n);
                for (int64_t i = 0; i < n; ++i) out.append(src);
            }
            return make_string(std::move(out));
        }
        if (ls && rs) {
            if (op == "in" || op == "not in") return test_membership(l, r, ctx, op == "not in");
            int c = l->as_string().str().compare(r->as_string().str());
            if (op == "<") return make_bool(c < 0);
            if (op == ">") return make_bool(c > 0);
            if (op == "<=") return make_bool(c <= 0);
            if (op == ">=") return make_bool(c >= 0);
        }
    }
    if (r->type_code == TYPE_OBJECT && (op == "in" || op == "not in"))
        return test_membership(l, r, ctx, op == "not in");
    throw std::runtime_error("Unknown operator \"" + op + "\" between " + l->type_name() + " and " + r->type_name());
}

value binary_expression::execute_impl(context& ctx) {
    value l = left->execute(ctx);
    if (op.value == "and") return l->as_bool() ? right->execute(ctx) : l;
    if (op.value == "or") return l->as_bool() ? l : right->execute(ctx);
    value r = right->execute(ctx);
    return apply_binary_op(op, l, r, ctx);
}

value comparison_chain_expression::execute_impl(context& ctx) {
    value prev = operands[0]->execute(ctx);
    value result;
    for (size_t k = 0; k < operators.size(); ++k) {
        value next = operands[k + 1]->execute(ctx);
        result = apply_binary_op(operators[k], prev, next, ctx);
        if (!result->as_bool()) break;
        prev = next;
    }
    return result;
}

value unary_expression::execute_impl(context& ctx) {
    value v = argument->execute(ctx);
    const std::string& o = op.value;
    if (o == "not") return make_bool(!v->as_bool());
    if (o == "-") {
        if (v->type_code == TYPE_INT) {
            if (v->as_int() == INT64_MIN) overflow("-");
            return make_int(-v->as_int());
        }
        if (v->type_code == TYPE_FLOAT) return make_float(-v->as_float());
        throw std::runtime_error("Unary - operator requires numeric operand");
    }
    if (o == "+") {
        if (is_number(v)) return v;
        throw std::runtime_error("Unary + operator requires numeric operand");
    }
    throw std::runtime_error("Unknown unary operator '" + o + "'");
}

namespace {

void eval_call_args(const statements& nodes, context& ctx, func_args& fa) {
    for (const auto& n : nodes) {
        if (auto* sp = dynamic_cast<spread_expression*>(n.get())) {
            value v = sp->argument->execute(ctx);
            if (sp->double_star) {
                if (v->type_code != TYPE_OBJECT)
                    throw std::runtime_error("Argument after ** must be an object, got " + v->type_name());
                for (const auto& m : static_cast<value_object_t&>(*v).val) {
                    if (m.first->type_code != TYPE_STRING)
                        throw std::runtime_error("Keyword argument key must be a string, got " +
                                                 m.first->type_name());
                    fa.push_back(std::make_shared<value_kwarg_t>(m.first->as_string().str(), m.second));
                }
            } else {
                if (!is_seq(v)) throw std::runtime_error("Argument after * must be an array, got " + v->type_name());
                for (const auto& e : static_cast<value_array_t&>(*v).val) fa.push_back(e);
            }
        } else {
            fa.push_back(n->execute(ctx));
        }
    }
}

const identifier* as_identifier(const statement_ptr& s) {
    return dynamic_cast<const identifier*>(s.get());
}

}  // namespace

value apply_filter_node(const statement_ptr& filter, const value& input, context& ctx) {
    if (const identifier* id = as_identifier(filter)) return apply_jinja_filter(&ctx, id->name, input, func_args("", &ctx));
    if (auto* call = dynamic_cast<call_expression*>(filter.get())) {
        const identifier* id = as_identifier(call->callee);
        if (!id) throw std::runtime_error("Filter callee must be an identifier");
        func_args fa("", &ctx);
        eval_call_args(call->args, ctx, fa);
        return apply_jinja_filter(&ctx, id->name, input, fa);
    }
    throw std::runtime_error("Invalid filter expression");
}

value filter_expression::execute_impl(context& ctx) {
    value v = operand->execute(ctx);
    return apply_filter_node(filter, v, ctx);
}

value test_expression::execute_impl(context& ctx) {
    value v = operand->execute(ctx);
    func_args fa("", &ctx);
    fa.push_back(v);
    std::string name;
    if (const identifier* id = as_identifier(test)) {
        name = id->name;
    } else if (auto* call = dynamic_cast<call_expression*>(test.get())) {
        const identifier* cid = as_identifier(call->callee);
        if (!cid) throw std::runtime_error("Test callee must be an identifier");
        name = cid->name;
        eval_call_args(call->args, ctx, fa);
    } else {
        throw std::runtime_error("Invalid test expression");
    }
    const builtin_table& g = register_jinja_globals();
    auto it = g.find("test_is_" + name);
    if (it == g.end()) throw std::runtime_error("Unknown test '" + name + "'");
    if (ctx.record_usage) {
        mark_used(v, false);
        v->ops.insert("test_is_" + name);
    }
    value r = it->second(fa);
    if (negate) return make_bool(!r->as_bool());
    return r;
}

value member_expression::execute_impl(context& ctx) {
    value o = object->execute(ctx);
    if (computed) {
        if (auto* sl = dynamic_cast<slice_expression*>(property.get())) {
            int64_t n = 0;
            if (is_seq(o)) n = (int64_t)static_cast<value_array_t&>(*o).val.size();
            if (o->type_code == TYPE_STRING) n = (int64_t)o->as_string().length();
            value step = sl->step_expr ? sl->step_expr->execute(ctx) : make_int(1);
            bool neg = step->as_int() < 0;
            value start = sl->start_expr ? sl->start_expr->execute(ctx) : make_int(neg ? n - 1 : 0);
            value stop = sl->stop_expr ? sl->stop_expr->execute(ctx) : make_int(neg ? -1 : n);
            value f = builtin_member(&ctx, "slice", o, true);
            func_args fa("", &ctx);
            fa.push_back(start);
            fa.push_back(stop);
            fa.push_back(step);
            return f->invoke(fa);
        }
    }
    value k;
    if (computed) {
        k = property->execute(ctx);
    } else if (auto* il = dynamic_cast<integer_literal*>(property.get())) {
        if (il->val < 0) throw std::runtime_error("Static member property cannot be negative");
        k = make_int(il->val);
    } else {
        if (!as_identifier(property)) throw std::runtime_error("Static member property must be an identifier");
        k = take_constant(ctx, property_key);
        if (value f = bind_builtin(&ctx, as_identifier(property)->name, o)) return f;
    }
    if (k->is_undefined()) return make_undefined("object_property");
    if (!k->is_hashable()) throw std::runtime_error("Type: " + k->type_name() + " is not allowed as object key");
    value r;
    int32_t kt = k->type_code;
    bool int_key = kt == TYPE_INT || kt == TYPE_BOOL;
    switch (o->type_code) {
    case TYPE_UNDEFINED: return make_undefined("object_property");
    case TYPE_OBJECT:
        r = o->get(k);
        if (!r || r->is_undefined()) r = builtin_member(&ctx, k->as_string().str(), o, true);
        break;
    case TYPE_ARRAY:
    case TYPE_TUPLE:
    case TYPE_STRING:
        if (int_key) {
            int64_t i = k->as_int();
            if (o->type_code == TYPE_STRING) {
                string s = o->as_string();
                if (i >= 0 && (size_t)i < s.length()) r = make_string(std::string(1, *s.char_at((size_t)i)));
            } else {
                int64_t n = (int64_t)static_cast<value_array_t&>(*o).val.size();
                if (i < 0 && -i <= n) r = static_cast<value_array_t&>(*o).val[(size_t)(i + n)];
                if (i >= 0 && i < n) r = static_cast<value_array_t&>(*o).val[(size_t)i];
            }
        } else if (kt == TYPE_STRING) {
            r = builtin_member(&ctx, k->as_string().str(), o, true);
        }
        break;
    default:
        if (kt != TYPE_STRING) throw std::runtime_error("Cannot access property with non-string: got " + k->type_name());
        r = builtin_member(&ctx, k->as_string().str(), o, true);
        break;
    }
    if (!r) r = make_undefined("object_property");
    if (ctx.record_usage) {
        mark_used(r, false);
        mark_used(o, false);
        mark_used(k, false);
        if (o->type_code == TYPE_OBJECT || kt == TYPE_STRING || kt == TYPE_FLOAT || kt == TYPE_ARRAY ||
            kt == TYPE_TUPLE || kt == TYPE_NONE)
            o->ops.insert("object_access");
        if (o->type_code != TYPE_OBJECT && int_key) o->ops.insert("array_access");
    }
    return r;
}

value keyword_argument_expression::execute_impl(context& ctx) {
    const identifier* id = as_identifier(key);
    if (!id) throw std::runtime_error("Keyword argument key must be identifiers");
    return std::make_shared<value_kwarg_t>(id->name, val->execute(ctx));
}

value call_expression::execute_impl(context& ctx) {
    func_args fa("", &ctx);
    eval_call_args(args, ctx, fa);
    value f = callee->execute(ctx);
    if (f->type_code != TYPE_FUNC) throw std::runtime_error("Callee is not a function: got " + f->type_name());
    return f->invoke(fa);
}

// ---- macros and call blocks ---------------------------------------------------

namespace {

void check_call_depth(const context* d) {
    if (d->call_depth > max_nesting - 1)
        throw std::runtime_error("macro calls are nested more than " + std::to_string(max_nesting) + " levels deep");
}

void bind_macro_args(const std::string& name, const statements& params, const func_args& p, context& m,
                     context& defaults_ctx) {
    size_t count = p.args.size();
    for (size_t i = 0; i < params.size(); ++i) {
        const statement* node = params[i].get();
        std::string pname;
        const keyword_argument_expression* kw = dynamic_cast<const keyword_argument_expression*>(node);
        if (kw) {
            const identifier* id = as_identifier(kw->key);
            if (!id) throw std::runtime_error("Keyword argument key must be an identifier in '" + name + "'");
            pname = id->name;
        } else if (auto* id = dynamic_cast<const identifier*>(node)) {
            pname = id->name;
        } else {
            throw std::runtime_error("Invalid parameter type in '" + name + "'");
        }
        value v = p.get_kwarg(pname, nullptr);
        if (!v && i < count && p.args[i]->type_code != TYPE_KWARG) v = p.args[i];
        if (!v) {
            // A parameter not given (also one whose place holds another keyword) takes its default.
            if (kw)
                v = kw->val->execute(defaults_ctx);
            else if (i < count)
                v = make_undefined(pname);
            else
                throw std::runtime_error("Not enough arguments provided to '" + name + "'");
        }
        m.set(pname, v);
    }
}

}  // namespace

value macro_statement::execute_impl(context& ctx) {
    const identifier* id = as_identifier(name);
    if (!id) throw std::runtime_error("Macro name must be an identifier");
    const macro_statement* self = this;
    std::string mname = id->name;
    func_handler fn = [self, mname](const func_args& p) -> value {
        context* d = p.ctx;
        check_call_depth(d);
        context m(d);
        m.call_depth = d->call_depth + 1;
        bind_macro_args(mname, self->args, p, m, *d);
        return exec_statements(self->body, m);
    };
    ctx.set(mname, std::make_shared<value_func_t>(mname, fn));
    return make_undefined();
}

value call_statement::execute_impl(context& ctx) {
    auto* ce = dynamic_cast<call_expression*>(call.get());
    if (!ce) throw std::runtime_error("Call statement requires a valid call expression");
    value f = ce->callee->execute(ctx);
    if (f->type_code != TYPE_FUNC) throw std::runtime_error("Callee is not a function: got " + f->type_name());
    std::shared_ptr<context> snap = context::snapshot(ctx);
    const call_statement* self = this;
    func_handler caller = [self, snap](const func_args& p) -> value {
        context* d = p.ctx;
        check_call_depth(d);
        context b(snap.get());
        b.call_depth = d->call_depth + 1;
        bind_macro_args("caller", self->caller_args, p, b, *d);
        return exec_statements(self->body, b);
    };
    context k(&ctx);
    k.set("caller", std::make_shared<value_func_t>("caller", caller));
    func_args fa("", &k);
    eval_call_args(ce->args, ctx, fa);
    return f->invoke(fa);
}

// ---- statements ---------------------------------------------------------------

value if_statement::execute_impl(context& ctx) {
    const statements& branch = test->execute(ctx)->as_bool() ? body : alternate;
    value_list vals;
    for (const auto& s : branch) vals.push_back(s->execute(ctx));
    return text_of(vals, ctx);
}

namespace {

// How one loop item binds to the loop variable(s).
struct binding {
    value item;       // the kept item
    value_list vals;  // one per target
};

void apply_binding(const statement* loopvar, const binding& b, context& scope) {
    if (auto* id = dynamic_cast<const identifier*>(loopvar)) {
        scope.set(id->name, b.vals[0]);
        return;
    }
    auto* tl = static_cast<const tuple_literal*>(loopvar);
    for (size_t k = 0; k < tl->elements.size(); ++k) {
        auto* id = dynamic_cast<const identifier*>(tl->elements[k].get());
        if (!id) throw std::runtime_error("Cannot unpack non-identifier type: " + tl->elements[k]->type());
        scope.set(id->name, b.vals[k]);
    }
}

}  // namespace

value for_statement::execute_impl(context& ctx) {
    context l(&ctx);
    const statement* seq_expr = iterable.get();
    const statement* filter_test = nullptr;
    if (auto* sel = dynamic_cast<select_expression*>(iterable.get())) {
        seq_expr = sel->lhs.get();
        filter_test = sel->test.get();
    }
    value seq = const_cast<statement*>(seq_expr)->execute(l);
    if (ctx.record_usage) {
        mark_used(seq, false);
        seq->ops.insert("array_access");
    }
    if (seq->is_undefined()) seq = make_array();
    value_list items;
    bool over_object = false;
    if (is_seq(seq)) {
        items = static_cast<value_array_t&>(*seq).val;
    } else if (seq->type_code == TYPE_OBJECT) {
        over_object = true;
        for (const auto& m : static_cast<value_object_t&>(*seq).val) items.push_back(make_tuple({m.first, m.second}));
        if (ctx.record_usage) seq->ops.insert("object_access");
    } else {
        throw std::runtime_error("Expected iterable or object type in for loop: got " + seq->type_name());
    }
    std::vector<binding> kept;
    for (const auto& item : items) {
        tick(ctx);
        binding b;
        if (dynamic_cast<identifier*>(loopvar.get())) {
            b.item = over_object ? static_cast<value_array_t&>(*item).val[0] : item;
            b.vals = {b.item};
        } else if (auto* tl = dynamic_cast<tuple_literal*>(loopvar.get())) {
            if (!is_seq(item)) throw std::runtime_error("Cannot unpack non-iterable type: " + item->type_name());
            const auto& el = static_cast<value_array_t&>(*item).val;
            if (el.size() < tl->elements.size()) throw std::runtime_error("Too few items to unpack");
            if (el.size() > tl->elements.size()) throw std::runtime_error("Too many items to unpack");
            b.item = item;
            b.vals = el;
        } else {
            throw std::runtime_error("Invalid loop variable(s): " + loopvar->type());
        }
        if (filter_test) {
            context t(&l);
            apply_binding(loopvar.get(), b, t);
            if (!const_cast<statement*>(filter_test)->execute(t)->as_bool()) continue;
        }
        kept.push_back(std::move(b));
    }
    value_list vals;
    bool run_else = true;
    int64_t n = (int64_t)kept.size();
    for (int64_t i = 0; i < n; ++i) {
        tick(ctx);
        context it(&l);
        auto loop = std::make_shared<value_object_t>();
        loop->has_builtins = false;
        loop->insert_key("index", make_int(i + 1));
        loop->insert_key("index0", make_int(i));
        loop->insert_key("revindex", make_int(n - i));
        loop->insert_key("revindex0", make_int(n - i - 1));
        loop->insert_key("first", make_bool(i == 0));
        loop->insert_key("last", make_bool(i + 1 == n));
        loop->insert_key("length", make_int(n));
        loop->insert_key("previtem", i > 0 ? kept[(size_t)i - 1].item : make_undefined("previtem"));
        loop->insert_key("nextitem", i + 1 < n ? kept[(size_t)i + 1].item : make_undefined("nextitem"));
        it.set("loop", loop);
        apply_binding(loopvar.get(), kept[(size_t)i], it);
        try {
            for (const auto& s : body) vals.push_back(s->execute(it));
            run_else = false;
        } catch (const continue_statement::signal&) {
            continue;
        } catch (const break_statement::signal&) {
            break;
        }
    }
    if (run_else)
        for (const auto& s : default_block) vals.push_back(s->execute(ctx));
    return text_of(vals, ctx);
}

value set_statement::execute_impl(context& ctx) {
    value v = val ? val->execute(ctx) : exec_statements(body, ctx);
    if (auto* id = dynamic_cast<identifier*>(assignee.get())) {
        ctx.set(id->name, v);
    } else if (auto* tl = dynamic_cast<tuple_literal*>(assignee.get())) {
        if (!is_seq(v)) throw std::runtime_error("Cannot unpack non-iterable type in set: " + v->type_name());
        const auto& el = static_cast<value_array_t&>(*v).val;
        if (el.size() < tl->elements.size()) throw std::runtime_error("Too few items to unpack in set");
        if (el.size() > tl->elements.size()) throw std::runtime_error("Too many items to unpack in set");
        for (size_t k = 0; k < tl->elements.size(); ++k) {
            auto* tid = dynamic_cast<identifier*>(tl->elements[k].get());
            if (!tid) throw std::runtime_error("Cannot unpack to non-identifier in set: " + tl->elements[k]->type());
            ctx.set(tid->name, el[k]);
        }
    } else if (auto* me = dynamic_cast<member_expression*>(assignee.get())) {
        if (me->computed) throw std::runtime_error("Cannot assign to computed member");
        if (!as_identifier(me->property))
            throw std::runtime_error("Cannot assign to member with non-identifier property");
        value o = me->object->execute(ctx);
        if (o->type_code != TYPE_OBJECT) throw std::runtime_error("Cannot assign to member of non-object");
        check_no_cycle(*o, v);
        o->insert(take_constant(ctx, me->property_key), v);
    } else {
        throw std::runtime_error("Invalid LHS inside assignment expression: " + assignee->type());
    }
    return make_undefined();
}

value filter_statement::execute_impl(context& ctx) {
    value text = exec_statements(body, ctx);
    value copy = make_string(text->as_string());
    return apply_filter_node(filter, copy, ctx);
}

}  // namespace jinja
