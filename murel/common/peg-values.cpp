// Ready-made value parsers: JSON values, Python literals, one JSON member and
// bracketed markers. Each value parser is one named rule a builder.
#include "peg-parser.h"

// json() reaches itself through objects and arrays, so the body is made in a lambda under a rule
// name; built directly here, the calls would never end. No white space is taken around a value,
// which is left to the enclosing sequence.
common_peg_parser common_peg_parser_builder::json() {
    return rule_lazy("json-value", [this] {
        return choice({json_object(), json_array(), json_string(), json_number(), json_bool(), json_null()});
    });
}

common_peg_parser common_peg_parser_builder::json_object() {
    return rule_lazy("json-object", [this] {
        // A handle is just an id and a builder pointer, so one space node can stand in several
        // places.
        const common_peg_parser s = space();
        const common_peg_parser member = sequence({json_string(), s, literal(":"), s, json()});
        // A comma must be followed by a member, so {"a":1,} does not match. When a repetition
        // finds no comma it gives back the white space it took, and the s after it takes that
        // again before the brace.
        return sequence({literal("{"), s,
                         choice({literal("}"),
                                 sequence({member, zero_or_more(sequence({s, literal(","), s, member})), s,
                                           literal("}")})})});
    });
}

common_peg_parser common_peg_parser_builder::json_array() {
    return rule_lazy("json-array", [this] {
        const common_peg_parser s = space();
        return sequence({literal("["), s,
                         choice({literal("]"),
                                 sequence({json(), zero_or_more(sequence({s, literal(","), s, json()})), s,
                                           literal("]")})})});
    });
}

common_peg_parser common_peg_parser_builder::quoted_string_rule(const std::string& name, char quote) {
    // The quotes are matched outside string_content, so the content can be told apart from its
    // delimiters. Each caller passes its own rule name, even where two bodies are alike.
    return rule_lazy(name, [this, quote] {
        const std::string q(1, quote);
        return sequence({literal(q), string_content(quote), literal(q)});
    });
}

common_peg_parser common_peg_parser_builder::json_string() { return quoted_string_rule("json-string", '"'); }
common_peg_parser common_peg_parser_builder::double_quoted_string() {
    return quoted_string_rule("double-quoted-string", '"');
}
common_peg_parser common_peg_parser_builder::single_quoted_string() {
    return quoted_string_rule("single-quoted-string", '\'');
}

common_peg_parser common_peg_parser_builder::json_number() {
    return rule_lazy("json-number", [this] {
        return sequence({
            optional(literal("-")),
            choice({literal("0"), sequence({chars("[1-9]", 1, 1), chars("[0-9]", 0, -1)})}),
            optional(sequence({literal("."), chars("[0-9]", 1, -1)})),
            optional(sequence({choice({literal("e"), literal("E")}), repeat(chars("[+-]", 1, 1), 0, 1),
                               chars("[0-9]", 1, -1)})),
            negate(chars("[0-9.eE+-]", 1, 1)),
        });
    });
}

common_peg_parser common_peg_parser_builder::json_bool() {
    // Just the word is matched, with no check on what follows it; that is for the enclosing
    // sequence.
    return rule_lazy("json-bool", [this] { return choice({literal("true"), literal("false")}); });
}

common_peg_parser common_peg_parser_builder::json_null() {
    return rule_lazy("json-null", [this] { return literal("null"); });
}

common_peg_parser common_peg_parser_builder::python_value() {
    // The dict and array rules call python_value() in their own bodies, so nesting goes through
    // the rule names as in json(). Numbers share the JSON rule and so its limits, such as no
    // leading zeros.
    return rule_lazy("python-value", [this] {
        const common_peg_parser dict = rule_lazy("python-dict", [this] {
            const common_peg_parser s = space();
            // A key must be a quoted string in either quote style; a number or a bare word as key
            // does not match.
            const common_peg_parser member = sequence({python_string(), s, literal(":"), s, python_value()});
            // Unlike json-object, the trailing s also takes the white space after the closing
            // brace.
            return sequence({literal("{"), s,
                             choice({literal("}"),
                                     sequence({member, zero_or_more(sequence({s, literal(","), s, member})), s,
                                               literal("}")})}),
                             s});
        });
        const common_peg_parser array = rule_lazy("python-array", [this] {
            const common_peg_parser s = space();
            return sequence({literal("["), s,
                             choice({literal("]"),
                                     sequence({python_value(), zero_or_more(sequence({literal(","), s, python_value()})),
                                               s, literal("]")})}),
                             s});
        });
        return choice({dict, array, python_string(), json_number(), python_bool(), python_none()});
    });
}

common_peg_parser common_peg_parser_builder::python_string() {
    return rule_lazy("python-string", [this] { return choice({double_quoted_string(), single_quoted_string()}); });
}

common_peg_parser common_peg_parser_builder::python_bool() {
    return rule_lazy("python-bool", [this] { return choice({literal("True"), literal("False")}); });
}

common_peg_parser common_peg_parser_builder::python_none() {
    return rule_lazy("python-none", [this] { return literal("None"); });
}

common_peg_parser common_peg_parser_builder::json_member(const std::string& key, const common_peg_parser& value) {
    return sequence({literal("\"" + key + "\""), space(), literal(":"), space(), value});
}

common_peg_parser common_peg_parser_builder::marker() {
    // until stops in front of the closer and the literal then takes it, so <a<b> ends at its first
    // closing bracket, with a<b inside.
    return choice({sequence({literal("<"), until(">"), literal(">")}), sequence({literal("["), until("]"), literal("]")})});
}
