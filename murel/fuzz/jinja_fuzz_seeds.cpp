// Writes a few chat-style templates as seed files for jinja_fuzz.
#include "seed_files.h"

int main(int argc, char** argv) {
    // The target lexes and parses but does not render, so names like d, f or ns need no values
    // here. Doubled backslashes leave the escape in the template text: the lexer receives \x41 as
    // four characters, not the letter A. Parentheses mark literals that span lines as one seed.
    const char* const seeds[] = {
        ("{{ bos_token }}{% for m in messages %}{% if m.role == 'user' %}[U]{{ m.content | trim }}{% elif m.role == "
        "'assistant' %}[A]{{ m.content }}{{ eos_token }}{% endif %}\n{% endfor %}{% if add_generation_prompt %}[A]{% "
        "endif %}"),
        ("{%- set ns = namespace(x=0, y=[]) -%}\n{% for a, b in d.items() if b is not none %}{% set ns.x = ns.x + 1 %}"
        "{{ loop.index }}{% else %}none{% endfor %}{#- c -#}"),
        "{% macro m(a, b=2) %}{{ a ~ b }}{% endmacro %}{% call(v) m(1, *[2], **{'k': 3}) %}{{ caller(v) }}{% endcall %}",
        "{{ x[1:2] }}{{ x[::-1] }}{{ x[] }}{{ 'a\\x41\\n' 'b' }}{{ {'a': [1, 2.5, \"s\"]}}}{{ a if b else c if d }}",
        "{% filter upper %}{{ f(a)(b).c[0] | map('lower') | join(',') }}{% endfilter %}{% generation %}{% break %}",
        "{{ 1 < 2 < 3 and not x is divisibleby 3 or y not in z }}{{ -x | abs }}{{ a // b % c ~ d }}",
    };
    return write_seed_files(argc, argv, seeds, ".jinja");
}
