// Writes a few texts as seed files for peg_fuzz.
#include "seed_files.h"

int main(int argc, char** argv) {
    const char* const seeds[] = {
        "{\"a\": [1, -2.5e+3, true, null], \"b\": \"x\\u00e9\\n\"}",
        "{'k': [True, None, 'it\\'s', 1e5]}",
        "<think>plan</think>Some text<call> {\"x\": [1, 2]} </call>[call] {} </call>tail",
        "[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]",
        "\"\xc3\xa9\xff\xfe\"",
    };
    return write_seed_files(argc, argv, seeds, ".txt");
}
