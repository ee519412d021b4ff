// Lexes, parses and renders a template over JSON variables for the tests.
#pragma once

#include "common-json.h"
#include "jinja/jinja-runtime.h"

#include <string>

inline std::string render_template(const std::string& source, const common_json& vars) {
    jinja::lexer lx;
    jinja::lexer_result lexed = jinja::jinja_lexer_tokenize(lx, source);
    jinja::program prog = jinja::jinja_parse_program(lexed);
    jinja::context ctx(lexed.source);
    global_from_json(ctx, vars, false);
    jinja::runtime rt(ctx);
    return jinja::gather_string_parts(rt.execute(prog))->as_string().str();
}
