// Writes a few texts as seed files for peg_fuzz.
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 1;
    }
    const char* seeds[] = {
        "{\"a\": [1, -2.5e+3, true, null], \"b\": \"x\\u00e9\\n\"}",
        "{'k': [True, None, 'it\\'s', 1e5]}",
        "<think>plan</think>Some text<call> {\"x\": [1, 2]} </call>[call] {} </call>tail",
        "[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]",
        "\"\xc3\xa9\xff\xfe\"",
    };
    int i = 0;
    for (const char* s : seeds) {
        const std::string path = std::string(argv[1]) + "/seed" + std::to_string(i++) + ".txt";
        FILE* f = fopen(path.c_str(), "wb");
        if (!f) return 1;
        fputs(s, f);
        fclose(f);
    }
    return 0;
}
