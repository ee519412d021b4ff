// Writes a few valid grammars as seed files for grammar_fuzz.
#include "seed_files.h"

int main(int argc, char** argv) {
    // The target looks up "root" as the start rule, so each seed defines it. Literals such as
    // "ab", "1" and <end> equal entries of the target's piece table, which gives its token walk
    // something to follow.
    const char* const seeds[] = {
        "root ::= \"ab\" | \"a\" root\n",
        ("root ::= \"{\" ws pair (\",\" ws pair)* ws \"}\"\npair ::= str ws \":\" ws str\n"
        "str ::= \"\\\"\" [^\"\\\\]* \"\\\"\"\nws ::= [ \\n]?\n"),
        "root ::= [a-c\\u00e9]{2,5} \"\\xe2\\x82\\xac\"? <t> !<[0-3]>\n",
        "root ::= (x | y)+\nx ::= \"a\" | \"b\" | \"1\" | \",\"\ny ::= <end> | [^a]\n",
        "root ::= ((\"a\"?){3} . )* # comment\n",
    };
    return write_seed_files(argc, argv, seeds, ".obnf");
}
