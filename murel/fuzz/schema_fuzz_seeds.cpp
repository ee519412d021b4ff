// Writes a few JSON schemas as seed files for schema_fuzz.
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 1;
    }
    const char* seeds[] = {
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
    int i = 0;
    for (const char* s : seeds) {
        const std::string path = std::string(argv[1]) + "/seed" + std::to_string(i++) + ".json";
        FILE* f = fopen(path.c_str(), "wb");
        if (!f) return 1;
        fputs(s, f);
        fclose(f);
    }
    return 0;
}
