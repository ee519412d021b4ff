// Writes a few valid grammars as seed files for grammar_fuzz.
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 1;
    }
    const char* seeds[] = {
        "root ::= \"ab\" | \"a\" root\n",
        "root ::= \"{\" ws pair (\",\" ws pair)* ws \"}\"\npair ::= str ws \":\" ws str\n"
        "str ::= \"\\\"\" [^\"\\\\]* \"\\\"\"\nws ::= [ \\n]?\n",
        "root ::= [a-c\\u00e9]{2,5} \"\\xe2\\x82\\xac\"? <t> !<[0-3]>\n",
        "root ::= (x | y)+\nx ::= \"a\" | \"b\" | \"1\" | \",\"\ny ::= <end> | [^a]\n",
        "root ::= ((\"a\"?){3} . )* # comment\n",
    };
    int i = 0;
    for (const char* s : seeds) {
        const std::string path = std::string(argv[1]) + "/seed" + std::to_string(i++) + ".obnf";
        FILE* f = fopen(path.c_str(), "wb");
        if (!f) return 1;
        fputs(s, f);
        fclose(f);
    }
    return 0;
}
