// The schema reader and the walks over a finished schema tree.
#include "json-schema.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// Throws std::invalid_argument, while schema_reader::fail throws std::runtime_error, so a caller
// can tell the depth limit from a schema error. The reader and the walks over a finished tree
// share it.
[[noreturn]] void throw_nesting() {
    throw std::invalid_argument("JSON schema is nested more than " + std::to_string(COMMON_CHAT_SCHEMA_MAX_DEPTH) +
                                " levels deep");
}

// Reads one document into a node tree by recursive descent. References are read into refs by their
// text and their nodes noted in ref_nodes, but target stays unset here; schema_document_from_json
// links them once reading is over. The reader keeps a reference to the document, which must
// outlive it.
struct schema_reader {
    const common_json& root;
    std::map<std::string, common_chat_schema_ptr> refs;  // entries are empty while their target is read
    // Non-owning: the nodes belong to the tree under construction. Moving a unique_ptr leaves the
    // node where it is, so these pointers hold while the tree is passed up.
    std::vector<common_chat_schema_ref*> ref_nodes;
    int32_t depth = 0;
    // Subschemas still to be read. A type list reads the whole schema once
    // for each of its types, so nested lists whose branches share a
    // subschema (allOf under "object" and "string") would double the work
    // at each level; a budget from the document's own size keeps the
    // reading linear in it.
    size_t reads_left = 0;

    // The budget is fixed before reading starts. For {"type":"string"}, which holds two values
    // (the object and the string), it is 8 * 2 + 1024 = 1040 reads; the constant part leaves room
    // for small documents.
    explicit schema_reader(const common_json& r) : root(r), reads_left(k_reads_per_value * count_values(r) + 1024) {}

    static constexpr size_t k_reads_per_value = 8;

    // Counts the value itself and each value below it, member names excluded. It runs before any
    // depth check has taken place, so it keeps its own stack of pointers; recursion here would let
    // a deeply nested document exhaust the call stack.
    static size_t count_values(const common_json& v) {
        size_t n = 0;
        std::vector<const common_json*> todo{&v};
        while (!todo.empty()) {
            const common_json* at = todo.back();
            todo.pop_back();
            n++;
            if (at->is_array() || at->is_object()) {
                for (const common_json_item& it : *at) todo.push_back(it.value);
            }
        }
        return n;
    }

    [[noreturn]] static void fail(const std::string& location, const std::string& text) {
        throw std::runtime_error("JSON schema error at " + location + ": " + text);
    }

    // Every nested read passes through here.
    common_chat_schema_ptr read_nested(const common_json& value, const std::string& location) {
        // The destructor gives the level back on a normal return and when a nested read throws, so
        // depth matches the reads in progress.
        struct depth_scope {
            int32_t& d;
            explicit depth_scope(int32_t& d) : d(d) { ++d; }
            ~depth_scope() { --d; }
        } scope(depth);
        // The root also comes through read_nested and counts as level 1, so exactly
        // COMMON_CHAT_SCHEMA_MAX_DEPTH levels are accepted. The target of a reference counts from
        // the level of the reference that first reached it.
        if (depth > COMMON_CHAT_SCHEMA_MAX_DEPTH) throw_nesting();
        if (reads_left == 0) {
            fail(location, "its type lists expand the schema past " + std::to_string(k_reads_per_value) +
                               " subschemas for each value it holds");
        }
        // Charged before the read, and the count is not given back afterwards: unlike depth, it
        // bounds the total work and not the nesting.
        reads_left--;
        return read(value, location);
    }

    // Fills the schemas of a node the caller made, so anyOf, oneOf and allOf share one loop. Each
    // entry is read under its index, as in "#/anyOf/0".
    template <typename T>
    std::unique_ptr<T> read_list(std::unique_ptr<T> node, const common_json& list, const std::string& location) {
        if (!list.is_array()) fail(location, "must be an array of schemas");
        if (list.empty()) fail(location, "must not be empty");
        for (size_t i = 0; i < list.size(); i++) {
            node->schemas.push_back(read_nested(list.at(i), location + "/" + std::to_string(i)));
        }
        return node;
    }

    // The node remembers where its list stands, because conflicts between the parts come to light
    // when they are merged, long after reading, and are reported at that place.
    std::unique_ptr<common_chat_schema_all_of> read_all_of(const common_json& list, const std::string& location) {
        auto node = read_list(std::make_unique<common_chat_schema_all_of>(), list, location);
        node->location = location;
        return node;
    }

    // Lenient: a "required" that is not an array gives no names and entries that are not strings
    // are skipped. Order and duplicates are kept; read_object removes the duplicates where they
    // matter.
    static std::vector<std::string> required_names(const common_json& s) {
        std::vector<std::string> names;
        if (s.contains("required") && s.at("required").is_array()) {
            for (const common_json_item& it : s.at("required")) {
                if (it.value->is_string()) names.push_back(it.value->get_string());
            }
        }
        return names;
    }

    // The tests run in order of precedence and the first match decides the node, so moving one
    // changes what a schema means. With {"$ref":"#/a","type":"string"} the result is the reference
    // and the type beside it is not read.
    common_chat_schema_ptr read(const common_json& s, const std::string& location) {
        if (s.is_boolean()) {
            if (!s.get_bool()) fail(location, "false schema is not supported");
            return std::make_unique<common_chat_schema_any>();
        }
        if (!s.is_object()) fail(location, "schema must be an object");
        if (s.contains("$ref")) return read_ref(s.at("$ref"), location);
        // oneOf becomes the same node as anyOf: a value is admitted when some branch admits it,
        // and that no second branch may do so is not recorded.
        if (s.contains("oneOf")) {
            return read_list(std::make_unique<common_chat_schema_any_of>(), s.at("oneOf"), location + "/oneOf");
        }
        if (s.contains("anyOf")) {
            return read_list(std::make_unique<common_chat_schema_any_of>(), s.at("anyOf"), location + "/anyOf");
        }
        const bool has_type = s.contains("type");
        // Each type reads the whole schema again with "type" replaced, and the results become
        // alternatives. {"type":["string","null"],"minLength":2} gives a string of at least 2
        // characters or null. References inside a branch still resolve against root, so the branch
        // need not outlive its iteration.
        if (has_type && s.at("type").is_array()) {
            const common_json& types = s.at("type");
            if (types.empty()) fail(location, "type must not be empty");
            auto node = std::make_unique<common_chat_schema_any_of>();
            for (size_t i = 0; i < types.size(); i++) {
                common_json branch = s;
                branch["type"] = types.at(i);
                node->schemas.push_back(read_nested(branch, location + "/type/" + std::to_string(i)));
            }
            return node;
        }
        // const and enum are tested before a single type, since the listed values settle what may
        // appear. A type list has been split by now, so its branches arrive here one at a time.
        if (s.contains("const")) {
            auto node = std::make_unique<common_chat_schema_const>();
            node->value = s.at("const");
            return node;
        }
        if (s.contains("enum")) {
            const common_json& values = s.at("enum");
            if (!values.is_array() || values.empty()) fail(location, "enum must be a non-empty array");
            auto node = std::make_unique<common_chat_schema_enum>();
            for (size_t i = 0; i < values.size(); i++) node->values.push_back(values.at(i));
            return node;
        }
        // Stays empty when "type" is missing or null; the kind is then inferred from the other
        // keywords further down.
        std::string type;
        if (has_type) {
            const common_json& t = s.at("type");
            if (t.is_string()) {
                type = t.get_string();
            } else if (!t.is_null()) {
                fail(location, "type must be a string or an array of strings");
            }
        }
        // "additionalProperties": true restricts nothing, so without "properties" it does not turn
        // an untyped schema into an object.
        const bool object_like = s.contains("properties") ||
                                 (s.contains("additionalProperties") && s.at("additionalProperties") != true);
        if (type == "object") {
            // With no members of its own the object adds nothing to its allOf, so the parts alone
            // stand for it. Otherwise the object node is built and the parts are attached to it.
            if (!object_like && s.contains("allOf")) {
                return read_all_of(s.at("allOf"), location + "/allOf");
            }
            return read_object_with_all_of(s, location);
        }
        if (type == "string") {
            if (s.contains("allOf")) {
                return read_all_of(s.at("allOf"), location + "/allOf");
            }
            return read_string(s, location);
        }
        if (type == "array") return read_array(s, location);
        if (type == "integer") return read_integer(s, location);
        if (type == "number") return std::make_unique<common_chat_schema_number>();
        if (type == "boolean") return std::make_unique<common_chat_schema_boolean>();
        if (type == "null") return std::make_unique<common_chat_schema_null>();
        // The second test refuses a "type" written as an empty string, which would otherwise pass
        // for a missing one.
        if (!type.empty() || (has_type && s.at("type").is_string())) fail(location, "unrecognized type " + type);
        // From here on there is no type, and the keywords decide in this order: object members,
        // allOf, array items, string limits, a known format.
        if (object_like) return read_object_with_all_of(s, location);
        if (s.contains("allOf")) {
            return read_all_of(s.at("allOf"), location + "/allOf");
        }
        if (s.contains("items") || s.contains("prefixItems")) return read_array(s, location);
        if (s.contains("pattern") || s.contains("minLength") || s.contains("maxLength")) {
            return read_string(s, location);
        }
        // A format implies a string only when format_of knows it: {"format":"date"} is read as a
        // string, while an untyped schema with an unknown format falls through to any. With
        // "type":"string" an unknown format is merely dropped.
        if (s.contains("format")) {
            const common_json& f = s.at("format");
            if (!f.is_string()) fail(location, "format must be a string");
            if (format_of(f.get_string()) != common_chat_schema_format::none) return read_string(s, location);
        }
        // A schema such as {"required":["a"]} fixes no type, yet its names are kept on the node so
        // that they are not lost when it stands as a part beside others.
        auto any = std::make_unique<common_chat_schema_any>();
        any->required = required_names(s);
        return any;
    }

    // Accepts "uuid" and "uuid1" to "uuid5", all as the same format. The size test comes first so
    // that f[4] is the last character: "uuid4" matches, "uuid7" and "uuid44" give none.
    static common_chat_schema_format format_of(const std::string& f) {
        if (f == "date") return common_chat_schema_format::date;
        if (f == "time") return common_chat_schema_format::time;
        if (f == "date-time") return common_chat_schema_format::date_time;
        if (f == "uuid" || (f.size() == 5 && f.compare(0, 4, "uuid") == 0 && f[4] >= '1' && f[4] <= '5')) {
            return common_chat_schema_format::uuid;
        }
        return common_chat_schema_format::none;
    }

    // A count: a JSON integer from 0 to the largest 32-bit int.
    static int32_t read_count(const common_json& s, const char* key, int32_t def, const std::string& location) {
        // The default is returned for an absent key only. Since negative numbers are refused
        // below, the -1 that callers pass for a maximum cannot come from the document and can
        // stand for "no maximum".
        if (!s.contains(key)) return def;
        const common_json& v = s.at(key);
        if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get_int64() < 0)) {
            fail(location, std::string(key) + " must be a non-negative integer");
        }
        // An unsigned value above INT64_MAX comes out of get_int64 as a negative number, so it is
        // cast back before comparing: 18446744073709551615 reads as -1 and would otherwise slip
        // under the limit. The sign test above leaves unsigned values out for the same reason.
        if (v.is_number_unsigned() ? static_cast<uint64_t>(v.get_int64()) > INT32_MAX : v.get_int64() > INT32_MAX) {
            fail(location, std::string(key) + " must not exceed " + std::to_string(INT32_MAX));
        }
        return static_cast<int32_t>(v.get_int64());
    }

    // An integer bound, rounded toward the inside of the range, then moved by
    // adjust (an exclusive bound); it must fit in 64 bits.
    static int64_t read_bound(const common_json& v, const char* key, bool lower, int adjust,
                              const std::string& location) {
        if (!v.is_number()) fail(location, std::string(key) + " must be a number");
        // 128 bits hold the full unsigned 64-bit range and leave room for adjust, so neither the
        // conversion nor the addition can overflow before the final range check.
        __int128 value;
        if (v.is_number_float()) {
            double d = v.get_double();
            // Inclusive bounds round inward and exclusive ones outward, because adjust then steps
            // back in. minimum 2.5 gives 3; exclusiveMinimum 2.5 gives floor 2, plus 1, again 3,
            // and 3.0 gives 4. maximum 2.5 gives 2; exclusiveMaximum 2.5 gives ceil 3, minus 1,
            // again 2.
            d = lower == (adjust == 0) ? std::ceil(d) : std::floor(d);
            // every double of this range is exact in 128 bits
            if (!(d >= -1.8446744073709552e19 && d <= 1.8446744073709552e19)) {
                // The condition is written as a negation so that NaN, which fails both
                // comparisons, ends here too and never reaches the cast, which would be undefined
                // for it.
                fail(location, std::string(key) + " is outside the 64-bit integer range");
            }
            value = static_cast<__int128>(d);
        } else if (v.is_number_unsigned()) {
            value = static_cast<__int128>(static_cast<uint64_t>(v.get_int64()));
        } else {
            value = v.get_int64();
        }
        value += adjust;
        // Tested after adjust: exclusiveMinimum 9223372036854775807 becomes 2^63 and is refused
        // instead of wrapping to the lowest integer.
        if (value < INT64_MIN || value > INT64_MAX) {
            fail(location, std::string(key) + " is outside the 64-bit integer range");
        }
        return static_cast<int64_t>(value);
    }

    // On each side the inclusive keyword is read first and the exclusive one only in its absence.
    // A side with neither keeps the node's default.
    common_chat_schema_ptr read_integer(const common_json& s, const std::string& location) {
        auto node = std::make_unique<common_chat_schema_integer>();
        if (s.contains("minimum")) {
            node->minimum = read_bound(s.at("minimum"), "minimum", true, 0, location);
        } else if (s.contains("exclusiveMinimum")) {
            node->minimum = read_bound(s.at("exclusiveMinimum"), "exclusiveMinimum", true, 1, location);
        }
        if (s.contains("maximum")) {
            node->maximum = read_bound(s.at("maximum"), "maximum", false, 0, location);
        } else if (s.contains("exclusiveMaximum")) {
            node->maximum = read_bound(s.at("exclusiveMaximum"), "exclusiveMaximum", false, -1, location);
        }
        return node;
    }

    // Pattern, format and length limits are recorded side by side; how they combine is left to the
    // code that uses the node.
    common_chat_schema_ptr read_string(const common_json& s, const std::string& location) {
        auto node = std::make_unique<common_chat_schema_string>();
        if (s.contains("pattern")) {
            if (!s.at("pattern").is_string()) fail(location, "pattern must be a string");
            node->pattern = s.at("pattern").get_string();
        }
        if (s.contains("format")) {
            if (!s.at("format").is_string()) fail(location, "format must be a string");
            node->format = format_of(s.at("format").get_string());
        }
        node->min_length = read_count(s, "minLength", 0, location);
        node->max_length = read_count(s, "maxLength", -1, location);
        return node;
    }

    common_chat_schema_ptr read_array(const common_json& s, const std::string& location) {
        // "items" goes before "prefixItems" when both are present. Whichever is chosen, a list of
        // schemas makes a tuple with one schema for each position, and a single schema makes an
        // array whose elements all share it.
        const char* key = s.contains("items") ? "items" : (s.contains("prefixItems") ? "prefixItems" : nullptr);
        if (key != nullptr && s.at(key).is_array()) {
            const common_json& list = s.at(key);
            auto node = std::make_unique<common_chat_schema_tuple>();
            for (size_t i = 0; i < list.size(); i++) {
                node->items.push_back(
                    read_nested(list.at(i), location + "/" + key + "/" + std::to_string(i)));
            }
            return node;
        }
        auto node = std::make_unique<common_chat_schema_array>();
        if (key != nullptr) {
            node->items = read_nested(s.at(key), location + "/" + key);
        } else {
            node->items = std::make_unique<common_chat_schema_any>();
        }
        // Item counts are read for arrays only; the length of a tuple comes from its list.
        node->min_items = read_count(s, "minItems", 0, location);
        node->max_items = read_count(s, "maxItems", -1, location);
        return node;
    }

    // An object whose schema has allOf beside its members keeps the parts too.
    common_chat_schema_ptr read_object_with_all_of(const common_json& s, const std::string& location) {
        common_chat_schema_ptr node = read_object(s, location);
        if (s.contains("allOf")) {
            // The cast relies on read_object always returning a common_chat_schema_object; it must
            // change if read_object ever returns another kind.
            static_cast<common_chat_schema_object&>(*node).all_of =
                read_all_of(s.at("allOf"), location + "/allOf");
        }
        return node;
    }

    common_chat_schema_ptr read_object(const common_json& s, const std::string& location) {
        auto node = std::make_unique<common_chat_schema_object>();
        const std::vector<std::string> listed = required_names(s);
        // The set serves the lookup for each property, while listed keeps the order in which the
        // schema names its required members.
        const std::set<std::string> required(listed.begin(), listed.end());
        const bool has_properties = s.contains("properties");
        if (has_properties) {
            const common_json& props = s.at("properties");
            if (!props.is_object()) fail(location, "properties must be an object");
            for (const common_json_item& it : props) {
                common_chat_schema_property p;
                p.name = it.key;
                p.schema = read_nested(*it.value, location + "/properties/" + it.key);
                p.required = required.count(it.key) > 0;
                node->properties.push_back(std::move(p));
            }
        }
        // Collects required names that "properties" does not declare, each once and in order:
        // required ["b","a","b"] with only "a" declared leaves ["b"]. Without this list such a
        // requirement would be lost, as there is no property to mark.
        for (const std::string& name : listed) {
            const bool declared = has_properties && s.at("properties").contains(name);
            if (!declared && std::find(node->required_undeclared.begin(), node->required_undeclared.end(), name) ==
                                 node->required_undeclared.end()) {
                node->required_undeclared.push_back(name);
            }
        }
        if (s.contains("additionalProperties")) {
            // Three outcomes must stay apart: a schema for further members, an explicit false
            // (additional_false set, no schema), and a missing keyword beside "properties" (no
            // schema, additional_false not set). A missing keyword without "properties" allows any
            // member, since the object would otherwise describe nothing.
            const common_json& ap = s.at("additionalProperties");
            if (ap.is_boolean()) {
                if (ap.get_bool()) node->additional_properties = std::make_unique<common_chat_schema_any>();
                node->additional_false = !ap.get_bool();
            } else if (ap.is_object()) {
                node->additional_properties = read_nested(ap, location + "/additionalProperties");
            } else {
                fail(location, "additionalProperties must be a boolean or a schema");
            }
        } else if (!has_properties) {
            node->additional_properties = std::make_unique<common_chat_schema_any>();
        }
        // Member counts are not constrained, but bounds that no object meets leave
        // nothing to generate.
        if (s.contains("minProperties") && s.contains("maxProperties")) {
            const common_json& lo = s.at("minProperties");
            const common_json& hi = s.at("maxProperties");
            // A maximum that reads as negative, whether written so or too large for a signed
            // 64-bit integer, skips the comparison. minProperties 3 with maxProperties 2 is
            // refused.
            if (lo.is_number_integer() && hi.is_number_integer() && hi.get_int64() >= 0 &&
                lo.get_int64() > hi.get_int64()) {
                fail(location, "object size range is empty: minProperties " + std::to_string(lo.get_int64()) +
                                   " is above maxProperties " + std::to_string(hi.get_int64()));
            }
        }
        return node;
    }

    // The fragment with its %XX escapes decoded (a malformed one is kept as written).
    static std::string percent_decoded(const std::string& text) {
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        std::string out;
        for (size_t i = 0; i < text.size(); i++) {
            // Both digits must lie inside the text, so a trailing "%4" is kept as it is. "a%20b"
            // becomes "a b"; bytes above 127 are copied out singly, so an escaped UTF-8 sequence
            // comes back whole.
            if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
                out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    }

    // A pointer part with "~1" read as "/" and "~0" as "~".
    static std::string pointer_unescaped(const std::string& part) {
        // One pass from left to right, so that decoded characters are not decoded again: "~01"
        // becomes "~1", where replacing "~0" first and "~1" afterwards would turn it into "/".
        std::string out;
        for (size_t i = 0; i < part.size(); i++) {
            if (part[i] == '~' && i + 1 < part.size() && (part[i + 1] == '0' || part[i + 1] == '1')) {
                out += part[i + 1] == '0' ? '~' : '/';
                i++;
            } else {
                out += part[i];
            }
        }
        return out;
    }

    // The value a "#" or "#/..." reference names: the fragment is URI-decoded,
    // then read as a JSON pointer.
    const common_json& resolve(const std::string& ref, const std::string& location) const {
        const common_json* cur = &root;
        // Decoding comes before splitting, so "%2F" acts as a separator; a member named "a/b" is
        // reached with "a~1b". The substr relies on read_ref having checked that ref begins with
        // "#".
        const std::string pointer = percent_decoded(ref.substr(1));
        // start is the position of the slash before the current part. "#" leaves an empty pointer,
        // skips the loop and names the whole document. For "/a/b" start is 0 and end 2, giving
        // "a"; then start is 2 with no further slash, giving "b".
        size_t start = pointer.empty() ? std::string::npos : 0;
        while (start != std::string::npos) {
            const size_t end = pointer.find('/', start + 1);
            const std::string part = pointer_unescaped(
                pointer.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1));
            if (cur->is_object() && cur->contains(part)) {
                cur = &cur->at(part);
            } else if (cur->is_array()) {
                uint64_t index = 0;
                size_t n = 0;
                bool overflow = false;
                while (n < part.size() && part[n] >= '0' && part[n] <= '9') {
                    // Tested before multiplying, with 9 set aside for the largest digit. The flag
                    // stays set, so a value that wraps on later digits is still refused.
                    if (index > (UINT64_MAX - 9) / 10) overflow = true;
                    index = index * 10 + static_cast<uint64_t>(part[n] - '0');
                    n++;
                }
                // n is 0 when the part does not begin with a digit, such as "-" or a member name
                // used on an array.
                if (n == 0 || overflow || index >= cur->size()) {
                    fail(location, "cannot resolve $ref " + ref + ", " + part + " is out of range");
                }
                cur = &cur->at(static_cast<size_t>(index));
            } else {
                fail(location, "cannot resolve $ref " + ref + ", " + part + " not found");
            }
            start = end;
        }
        return *cur;
    }

    // Each distinct reference text has its target read once; later uses just add a node with the
    // same text. Two spellings of one target count as two entries.
    common_chat_schema_ptr read_ref(const common_json& r, const std::string& location) {
        if (!r.is_string()) fail(location, "$ref must be a string");
        const std::string ref = r.get_string();
        if (ref != "#" && ref.compare(0, 2, "#/") != 0) {
            fail(location, "unsupported $ref " + ref + ", only references into the same document are supported");
        }
        if (refs.find(ref) == refs.end()) {
            // The empty entry must exist before the target is read: a reference back to the same
            // text then finds it and stops. With {"properties":{"next":{"$ref":"#"}}} the target
            // "#" is read once, and the "next" met inside it ends the recursion.
            refs[ref] = nullptr;
            const common_json& target = resolve(ref, location);
            // The reference text serves as the location, so errors inside the target point at
            // where it stands and not at the place that refers to it.
            common_chat_schema_ptr node = read_nested(target, ref);
            refs[ref] = std::move(node);
        }
        auto node = std::make_unique<common_chat_schema_ref>();
        node->ref = ref;
        // The target may still be half read at this point, as in a recursive schema, so the node
        // is queued for linking.
        ref_nodes.push_back(node.get());
        return node;
    }
};

// The walks below share a depth counter, the reference targets on the current
// path (a cycle contributes nothing) and the answers for targets already
// examined, so that shared targets are walked once.
template <typename R>
struct schema_walk {
    int32_t depth = 0;
    std::unordered_set<const common_chat_schema*> path;
    std::unordered_map<const common_chat_schema*, R> done;

    // Applies f one level deeper. The count is restored on each way out, the throwing ones
    // included, so the walk's state stays balanced.
    template <typename F>
    R nested(const common_chat_schema& n, F&& f) {
        if (++depth > COMMON_CHAT_SCHEMA_MAX_DEPTH) {
            --depth;
            throw_nesting();
        }
        R r;
        try {
            r = f(n);
        } catch (...) {
            --depth;
            throw;
        }
        --depth;
        return r;
    }

    // Answers for the target of ref, with cut standing in when it is unlinked or already on the
    // path. Results are keyed by target, so references sharing one share its answer. If T is anyOf
    // of T itself and a string, the inner reference yields cut and the string decides.
    template <typename F>
    R via_ref(const common_chat_schema_ref& ref, R cut, F&& f) {
        const common_chat_schema* t = ref.target;
        if (t == nullptr || path.count(t) > 0) return cut;
        auto hit = done.find(t);
        if (hit != done.end()) return hit->second;
        path.insert(t);
        R r;
        try {
            r = nested(*t, f);
        } catch (...) {
            path.erase(t);
            throw;
        }
        path.erase(t);
        // Stored only after the walk of the target has finished, so a walk that throws leaves no
        // entry behind.
        done[t] = r;
        return r;
    }
};

// One bit for each JSON type: 1 null, 2 boolean, 4 float, 8 integer, 16 string, 32 array and, by
// elimination, 64 object. type_mask uses the same bits, so the two must change together.
uint32_t json_type_bit(const common_json& v) {
    if (v.is_null()) return 1;
    if (v.is_boolean()) return 2;
    if (v.is_number_float()) return 4;
    if (v.is_number_integer()) return 8;
    if (v.is_string()) return 16;
    if (v.is_array()) return 32;
    return 64;
}

// Tells whether the schema explicitly allows a string. A node of kind any falls to the default and
// answers false, unlike in type_mask, where it has all bits set.
bool accepts_string(schema_walk<bool>& w, const common_chat_schema& n) {
    auto rec = [&w](const common_chat_schema& c) { return accepts_string(w, c); };
    switch (n.kind()) {
        case COMMON_CHAT_SCHEMA_STRING: return true;
        case COMMON_CHAT_SCHEMA_CONST: return static_cast<const common_chat_schema_const&>(n).value.is_string();
        case COMMON_CHAT_SCHEMA_ENUM:
            for (const common_json& v : static_cast<const common_chat_schema_enum&>(n).values) {
                if (v.is_string()) return true;
            }
            return false;
        case COMMON_CHAT_SCHEMA_ANY_OF:
            for (const auto& s : static_cast<const common_chat_schema_any_of&>(n).schemas) {
                if (w.nested(*s, rec)) return true;
            }
            return false;
        case COMMON_CHAT_SCHEMA_ALL_OF: {
            bool any_part = false;
            for (const auto& s : static_cast<const common_chat_schema_all_of&>(n).schemas) {
                // Parts that allow anything are passed over, because their own answer of false
                // would veto the rest. allOf of any and string gives true; allOf holding nothing
                // but any gives false, the same as any alone.
                if (s->kind() == COMMON_CHAT_SCHEMA_ANY) continue;
                any_part = true;
                if (!w.nested(*s, rec)) return false;
            }
            return any_part;
        }
        case COMMON_CHAT_SCHEMA_REF: return w.via_ref(static_cast<const common_chat_schema_ref&>(n), false, rec);
        default: return false;
    }
}

// Computes the set of JSON types a value of the schema may have, using the bits of json_type_bit.
// A number is 4 | 8 = 12 because it may be written as an integer; an enum of "a", 1 and null gives
// 16 | 8 | 1 = 25.
uint32_t type_mask(schema_walk<uint32_t>& w, const common_chat_schema& n) {
    auto rec = [&w](const common_chat_schema& c) { return type_mask(w, c); };
    switch (n.kind()) {
        case COMMON_CHAT_SCHEMA_ANY: return 127;
        case COMMON_CHAT_SCHEMA_NULL: return 1;
        case COMMON_CHAT_SCHEMA_BOOLEAN: return 2;
        case COMMON_CHAT_SCHEMA_NUMBER: return 12;
        case COMMON_CHAT_SCHEMA_INTEGER: return 8;
        case COMMON_CHAT_SCHEMA_STRING: return 16;
        case COMMON_CHAT_SCHEMA_ARRAY:
        case COMMON_CHAT_SCHEMA_TUPLE: return 32;
        case COMMON_CHAT_SCHEMA_OBJECT: return 64;
        case COMMON_CHAT_SCHEMA_CONST: return json_type_bit(static_cast<const common_chat_schema_const&>(n).value);
        case COMMON_CHAT_SCHEMA_ENUM: {
            uint32_t m = 0;
            for (const common_json& v : static_cast<const common_chat_schema_enum&>(n).values) m |= json_type_bit(v);
            return m;
        }
        case COMMON_CHAT_SCHEMA_ANY_OF: {
            uint32_t m = 0;
            for (const auto& s : static_cast<const common_chat_schema_any_of&>(n).schemas) m |= w.nested(*s, rec);
            return m;
        }
        case COMMON_CHAT_SCHEMA_ALL_OF: {
            // Starts from all seven bits and narrows: number with integer gives 12 & 8 = 8, while
            // string with integer gives 16 & 8 = 0, meaning no type fits both.
            uint32_t m = 127;
            for (const auto& s : static_cast<const common_chat_schema_all_of&>(n).schemas) m &= w.nested(*s, rec);
            return m;
        }
        case COMMON_CHAT_SCHEMA_REF: return w.via_ref(static_cast<const common_chat_schema_ref&>(n), 0u, rec);
        default: return 0;
    }
}

}  // namespace

// Linking waits until the whole tree is read and refs has moved into doc. The nodes stay at their
// addresses through that move, so the raw target pointers hold as long as the document owns them.
// at() finds each text because read_ref enters it before it queues the node.
common_chat_schema_document schema_document_from_json(const common_json& schema) {
    schema_reader reader(schema);
    common_chat_schema_document doc;
    doc.root = reader.read_nested(schema, "#");
    doc.refs = std::move(reader.refs);
    for (common_chat_schema_ref* r : reader.ref_nodes) r->target = doc.refs.at(r->ref).get();
    return doc;
}

const char* common_chat_schema_kind_name(int32_t kind) {
    // Indexed by the numeric kind, so the names must stand in the order of the kind constants; a
    // new kind needs its name at the matching position.
    static const char* const names[] = {"any",     "ref",    "anyOf",   "allOf",  "const", "enum",  "null",
                                        "boolean", "number", "integer", "string", "array", "tuple", "object"};
    if (kind < 0 || kind >= static_cast<int32_t>(sizeof(names) / sizeof(names[0]))) return "?";
    return names[kind];
}

// Each call starts a fresh walk, so cached answers do not outlive the call and cannot be mixed up
// with those of another tree.
bool common_chat_schema_accepts_string(const common_chat_schema& node) {
    schema_walk<bool> w;
    return accepts_string(w, node);
}

uint32_t common_chat_schema_type_mask(const common_chat_schema& node) {
    schema_walk<uint32_t> w;
    return type_mask(w, node);
}
