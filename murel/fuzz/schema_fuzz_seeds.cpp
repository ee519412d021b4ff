// Writes a few JSON schemas as seed files for schema_fuzz.
#include "seed_files.h"

// Hands seven fixed JSON texts to write_seed_files, which checks the command line and writes
// seed0.json to seed6.json in array order.
int main(int argc, char** argv) {
    // Raw literals keep backslashes as typed, so the escapes reach the files for the JSON parser
    // to decode.
    const char* const seeds[] = {
        R"({"type": "object", "properties": {"name": {"type": "string", "minLength": 1}, "age": {"type": "integer",
            "minimum": 0, "maximum": 150}}, "required": ["name"], "additionalProperties": false})",
        R"({"type": "array", "items": {"anyOf": [{"type": "number"}, {"type": "null"}]}, "maxItems": 4})",
        R"({"type": "string", "pattern": "^(a|b\\.)+[^x-z]{2,3}\\u00e9?$"})",
        R"({"$ref": "#/$defs/n", "$defs": {"n": {"type": "object", "properties": {"k": {"$ref": "#/$defs/n"}},
            "additionalProperties": {"enum": [1, "two", null]}}}})",
        R"({"allOf": [{"type": "integer", "exclusiveMinimum": -7}, {"type": "integer", "maximum": 1e3}]})",
        R"({"prefixItems": [{"const": {"a": [true]}}, {"type": ["string", "boolean"], "format": "date"}]})",
        R"([[[{"a": 1.5e3, "b": "\u00e9\n"}]], -0, 18446744073709551615])",
    };
    // The array's length is deduced from its type, so a new text needs no count changed.
    return write_seed_files(argc, argv, seeds, ".json");
}
