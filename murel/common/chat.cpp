/*
 * Converts chat messages between request JSON, the message structs and the JSON that templates
 * read, and holds the text, date and tool helpers used around rendering. Request JSON is checked
 * strictly on the way in by common_chat_msgs_parse_json. On the way out, to_json writes one
 * message and adapt_content_to_caps then fits the content to what the template accepts, a string
 * or typed parts. The remaining message functions edit a message list in place, for instance to
 * merge a system prompt or parse tool arguments. Nothing here keeps state between calls.
 */
#include "chat.h"

#include "common-log.h"
#include "ovra.h"
#include "ovra-platform.h"

#include <cctype>
#include <ctime>
#include <stdexcept>

#define CHAT_WRN(...) common_log_msg(2, OVRA_LOG_LEVEL_WARN, __VA_ARGS__)
#define CHAT_DBG(...) common_log_msg(5, OVRA_LOG_LEVEL_DEBUG, __VA_ARGS__)

// ---- rendered text and small helpers ---------------------------------------

std::string chat_parts_join(const std::vector<chat_text_part>& parts) {
    // A single part is returned directly; otherwise the sizes are summed first so the result is
    // allocated once. No parts give an empty string.
    if (parts.size() == 1) return parts[0].text;
    size_t total = 0;
    for (const chat_text_part& p : parts) total += p.text.size();
    std::string out;
    out.reserve(total);
    for (const chat_text_part& p : parts) out += p.text;
    return out;
}

void chat_parts_replace_last(std::vector<chat_text_part>& parts, const std::string& needle,
                             const std::string& replacement) {
    // Walks from the last part to the first and skips input, so message text that contains the
    // needle is never altered. A needle split across two parts is not found, and without a match
    // the parts stay unchanged.
    for (size_t i = parts.size(); i-- > 0;) {
        chat_text_part& p = parts[i];
        if (p.is_input) continue;
        // An empty needle matches at the end of the last template-side part, which turns the
        // replacement into an append.
        const size_t at = needle.empty() ? p.text.size() : p.text.rfind(needle);
        if (at == std::string::npos) continue;
        p.text.replace(at, needle.size(), replacement);
        return;
    }
}

// The cast is needed because isspace is undefined for negative values, which bytes of UTF-8 text
// become where char is signed.
static bool is_ws(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string trim_whitespace(const std::string& text) {
    size_t b = 0;
    while (b < text.size() && is_ws(text[b])) b++;
    // The end never moves below b, so a text of nothing but whitespace gives an empty string and
    // the length cannot wrap.
    size_t e = text.size();
    while (e > b && is_ws(text[e - 1])) e--;
    return text.substr(b, e - b);
}

std::string trim_leading_whitespace(const std::string& text) {
    size_t b = 0;
    while (b < text.size() && is_ws(text[b])) b++;
    return text.substr(b);
}

std::string format_local_time(std::chrono::system_clock::time_point t, const std::string& format) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    ovra_plat_localtime(secs, &local);
    char buf[256];
    // strftime returns 0 when the result and its terminator do not fit into the 256 bytes, and the
    // buffer is then unspecified. Building the string from n gives an empty text in that case.
    const size_t n = std::strftime(buf, sizeof(buf), format.c_str(), &local);
    return std::string(buf, n);
}

common_json chat_template_date_context() {
    // The clock is read once, so both strings name the same day even around midnight.
    const auto now = std::chrono::system_clock::now();
    common_json out = common_json::object();
    out["datetime"] = format_local_time(now, "%b %d %Y");
    out["date_string"] = format_local_time(now, "%d %b %Y");
    return out;
}

// The lenient counterpart of opt_string: a missing member, a value of another type or a non-object
// all give an empty string instead of an exception.
static std::string member_string(const common_json& obj, const char* key) {
    if (!obj.is_object() || !obj.contains(key)) return "";
    const common_json& v = obj.at(key);
    return v.is_string() ? v.get_string() : std::string();
}

// Neighbouring texts are separated by a newline, but nothing is put on either side of a media
// marker. The texts "a" and "b", a marker "M" and the text "c" give "a", a newline, then "bMc".
std::string chat_content_parts_text(const common_json& parts) {
    std::string out;
    bool after_marker = false;
    for (const common_json_item it : parts) {
        const common_json& part = *it.value;
        const std::string type = member_string(part, "type");
        if (type == "text") {
            if (!after_marker && !out.empty()) out += '\n';
            out += member_string(part, "text");
            after_marker = false;
        } else if (type == "media_marker") {
            out += member_string(part, "text");
            after_marker = true;
        } else {
            // A skipped part leaves after_marker as it was, so a text behind it is joined as if
            // the part were not there.
            CHAT_WRN("Ignoring content part type: %s\n", type.c_str());
        }
    }
    return out;
}

void chat_foreach_allowed_tool(const common_json& tools, const chat_tool_filter& filter,
                               const std::function<void(int64_t, const common_json&)>& fn) {
    for (size_t i = 0; i < tools.size(); i++) {
        const common_json& tool = tools.at(i);
        // The name is read before the filter is looked at, so each tool needs function.name even
        // when the choice is NONE.
        const std::string name = tool.at("function").at("name").get_string();
        if (filter.tool_choice == CHAT_TOOL_CHOICE_NONE) continue;
        bool allowed = filter.allowed_tools.empty();
        for (const std::string& a : filter.allowed_tools) allowed = allowed || a == name;
        // The callback gets the position in the full tools array, not a count of the allowed ones.
        // If only the third tool is allowed, it is called once with index 2.
        if (allowed) fn(static_cast<int64_t>(i), tool);
    }
}

// Missing, null and {} parameters all become an object schema without properties, so callers need
// no special case for tools without arguments. Anything else is returned unchecked.
common_json normalize_tool_parameters(const common_json& function) {
    if (function.is_object() && function.contains("parameters")) {
        const common_json& p = function.at("parameters");
        if (!p.is_null() && !(p.is_object() && p.empty())) return p;
    }
    return common_json::object_of({{"type", "object"}, {"properties", common_json::object()}});
}

// ---- messages --------------------------------------------------------------

static void refuse_both(const common_chat_msg& m) {
    // Content has one source per message. With both filled, there would be no rule for which one
    // the template should see.
    if (!m.content.empty() && !m.content_parts.empty())
        throw std::runtime_error("Cannot specify both content and content_parts");
}

bool common_chat_msg::has_media_marker() const {
    for (const auto& p : content_parts)
        if (p.type == "media_marker") return true;
    return false;
}

// Content is always written, as an empty string if need be, while the other optional members
// appear only when filled. Tool arguments stay JSON text here; parse_tool_call_arguments can turn
// them into values afterwards.
common_json common_chat_msg::to_json(bool concat_parts) const {
    refuse_both(*this);
    common_json j = common_json::object();
    j["role"] = role;
    if (!content.empty()) {
        j["content"] = content;
    } else if (content_parts.empty()) {
        j["content"] = "";
    } else if (concat_parts || has_media_marker()) {
        // Joins by the same rule as chat_content_parts_text, so a change to the separators belongs
        // in both places.
        std::string text;
        bool prev_marker = false;
        for (const auto& p : content_parts) {
            if (p.type == "text") {
                if (!text.empty() && !prev_marker) text += '\n';
                text += p.text;
                prev_marker = false;
            } else if (p.type == "media_marker") {
                text += p.text;
                prev_marker = true;
            } else {
                CHAT_WRN("Ignoring content part type: %s\n", p.type.c_str());
            }
        }
        j["content"] = text;
    } else {
        common_json arr = common_json::array();
        for (const auto& p : content_parts) {
            // A tool reference carries its value in name, so writing text for it would lose the
            // tool it points to.
            if (p.type == "tool_reference") arr.push_back({{"type", p.type}, {"name", p.name}});
            else arr.push_back({{"type", p.type}, {"text", p.text}});
        }
        j["content"] = arr;
    }
    if (!reasoning_content.empty()) j["reasoning_content"] = reasoning_content;
    if (!tool_name.empty()) j["name"] = tool_name;
    if (!tool_call_id.empty()) j["tool_call_id"] = tool_call_id;
    if (!tool_calls.empty()) {
        common_json calls = common_json::array();
        for (const auto& c : tool_calls) {
            common_json call = common_json::object();
            call["type"] = "function";
            call["function"] = common_json::object_of({{"name", c.name}, {"arguments", c.arguments}});
            if (!c.id.empty()) call["id"] = c.id;
            calls.push_back(call);
        }
        j["tool_calls"] = calls;
    }
    return j;
}

std::string common_chat_msg::content_text(const std::string& separator) const {
    if (!content.empty()) {
        refuse_both(*this);
        return content;
    }
    std::string out;
    // A flag is used because out may still be empty after the first text part: with the separator
    // ", ", the parts "" and "b" give ", b".
    bool first = true;
    for (const auto& p : content_parts) {
        if (p.type != "text") continue;
        if (!first) out += separator;
        out += p.text;
        first = false;
    }
    return out;
}

common_json adapt_content_to_caps(const jinja::caps& caps, const common_json& messages) {
    // Equal flags mean the template takes both forms or neither, so there is nothing to convert.
    // Past this line exactly one flag is true.
    if (!messages.is_array() || caps.supports_string_content == caps.supports_typed_content) return messages;
    common_json out = common_json::array();
    for (const common_json_item it : messages) {
        common_json msg = *it.value;
        if (msg.is_object() && msg.contains("content")) {
            // This reference points into msg, so both branches finish reading it before they
            // assign the new content. Content that is neither an array nor a string, such as null,
            // is left alone.
            const common_json& c = msg.at("content");
            if (caps.supports_string_content && c.is_array()) {
                msg["content"] = chat_content_parts_text(c);
            } else if (caps.supports_typed_content && c.is_string()) {
                common_json arr = common_json::array();
                arr.push_back({{"type", "text"}, {"text", c.get_string()}});
                msg["content"] = arr;
            }
        }
        out.push_back(msg);
    }
    return out;
}

common_json render_message_to_json(const std::vector<common_chat_msg>& msgs, const jinja::caps& caps) {
    if (!caps.supports_string_content && !caps.supports_typed_content) {
        CHAT_WRN("%s: Neither string content nor typed content is supported by the template. This is unexpected "
                 "and may lead to issues.\n",
                 "render_message_to_json");
    }
    common_json arr = common_json::array();
    // Asks for unjoined parts, so the choice between string and typed content is left to the
    // adaptation below. Messages with a media marker are still joined by to_json.
    for (const auto& m : msgs) arr.push_back(m.to_json(false));
    return adapt_content_to_caps(caps, arr);
}

common_json messages_to_json_with_extras(const std::vector<common_chat_msg>& msgs, const jinja::caps& caps) {
    common_json arr = common_json::array();
    for (const auto& m : msgs) {
        common_json j;
        if (m.has_media_marker() && m.content.empty()) {
            common_chat_msg copy = m;
            // Relabelling the parts makes has_media_marker() false, so to_json writes a typed
            // array instead of one joined string. It is done on a copy, so the caller's message
            // keeps its part types.
            for (auto& p : copy.content_parts) p.type = "text";
            j = copy.to_json(false);
        } else {
            j = m.to_json(false);
        }
        if (!m.extra_json.empty()) {
            const common_json extra = common_json::parse(m.extra_json);
            for (const common_json_item e : extra) {
                // This key is not copied into the message. Its entries belong to the tool calls by
                // position, and without tool calls they are dropped.
                if (e.key == "__tool_call_extras") {
                    if (!j.contains("tool_calls")) continue;
                    common_json& calls = j["tool_calls"];
                    const common_json& extras = *e.value;
                    // Stops at the shorter list: with 2 calls and 3 extras, the third extra is
                    // ignored.
                    for (size_t i = 0; i < calls.size() && i < extras.size(); i++) {
                        for (const common_json_item f : extras.at(i)) {
                            if (f.key == "function") {
                                // Members of function are merged one by one; assigning the whole
                                // object would lose the name and arguments already there. Unlike
                                // the top-level extras below, these values overwrite existing
                                // ones.
                                for (const common_json_item g : *f.value) calls[i]["function"][g.key] = *g.value;
                            } else {
                                calls[i][f.key] = *f.value;
                            }
                        }
                    }
                } else if (!j.contains(e.key)) {
                    j[e.key] = *e.value;
                }
            }
        }
        arr.push_back(j);
    }
    return adapt_content_to_caps(caps, arr);
}

// Replaces argument text with the parsed value, so the text {"a":1} becomes an object with a
// member a. Arguments that are not strings and calls without a function object are passed over.
void parse_tool_call_arguments(common_json& messages) {
    OVRA_ASSERT(messages.is_array());
    for (size_t i = 0; i < messages.size(); i++) {
        common_json& msg = messages[i];
        if (!msg.is_object() || !msg.contains("tool_calls")) continue;
        common_json& calls = msg["tool_calls"];
        for (size_t k = 0; k < calls.size(); k++) {
            common_json& call = calls[k];
            if (!call.is_object() || !call.contains("function")) continue;
            common_json& fn = call["function"];
            if (!fn.is_object() || !fn.contains("arguments") || !fn.at("arguments").is_string()) continue;
            try {
                fn["arguments"] = common_json::parse(fn.at("arguments").get_string());
            } catch (const common_json_error& e) {
                // The list is edited in place, so calls before the failing one are already
                // converted when this is thrown.
                throw std::runtime_error(std::string("Failed to parse tool call arguments as JSON: ") + e.what());
            }
        }
    }
}

void map_developer_role_to_system(common_json& messages) {
    for (size_t i = 0; i < messages.size(); i++) {
        common_json& msg = messages[i];
        if (msg.is_object() && msg.contains("role") && msg.at("role").is_string() &&
            msg.at("role").get_string() == "developer")
            msg["role"] = "system";
    }
}

void fill_empty_tool_call_content(common_json& messages) {
    OVRA_ASSERT(messages.is_array());
    for (size_t i = 0; i < messages.size(); i++) {
        common_json& msg = messages[i];
        // Only an absent member is filled; a content that is present but null stays null.
        if (msg.is_object() && msg.contains("tool_calls") && !msg.contains("content")) msg["content"] = "";
    }
}

// Acts only on a system message at the very start. "Be brief" followed by a user message "Hi"
// leaves one user message holding "Be brief", a newline and "Hi"; the next message keeps its role,
// whatever it is.
void merge_system_prompt(common_json& messages) {
    if (!messages.is_array() || messages.empty()) return;
    const common_json& first = messages.at(size_t(0));
    if (!first.is_object() || !first.contains("role") || first.at("role") != common_json("system")) return;
    if (messages.size() >= 2) {
        CHAT_DBG("Merging system prompt into next message\n");
        // Both contents are read as strings, so this expects string content and not typed parts.
        // The joined text is a separate copy, built before anything in the list changes.
        const std::string merged =
            first.at("content").get_string() + "\n" + messages.at(size_t(1)).at("content").get_string();
        messages[size_t(1)]["content"] = merged;
    } else {
        CHAT_WRN("Removing system prompt due to template not supporting system role\n");
    }
    // Erasing comes last because it moves the next message from index 1 to 0 and ends the life of
    // the element that first refers to.
    messages.erase(size_t(0));
}

void trim_messages(std::vector<common_chat_msg>& msgs) {
    for (auto& m : msgs) {
        m.content = trim_whitespace(m.content);
        m.reasoning_content = trim_whitespace(m.reasoning_content);
        // Only text parts are trimmed; the text of media markers and other parts stays exactly as
        // given, as do tool arguments.
        for (auto& p : m.content_parts)
            if (p.type == "text") p.text = trim_whitespace(p.text);
    }
}

// ---- messages from request JSON ----------------------------------------------

static std::string opt_string(const common_json& obj, const char* key, const std::string& where) {
    // Absent and null are treated alike and give an empty string. Any other type throws with the
    // full path, for example "messages[2].name must be a string, not ...".
    if (!obj.contains(key) || obj.at(key).is_null()) return "";
    const common_json& v = obj.at(key);
    if (!v.is_string())
        throw std::invalid_argument(where + "." + key + " must be a string, not " + v.type_name());
    return v.get_string();
}

// Checks and converts one message at a time and returns nothing unless all of them pass. Members
// not read here are dropped, and extra_json stays empty.
std::vector<common_chat_msg> common_chat_msgs_parse_json(const common_json& messages) {
    if (!messages.is_array())
        throw std::invalid_argument(std::string("messages must be an array, not ") + messages.type_name());
    std::vector<common_chat_msg> out;
    for (size_t i = 0; i < messages.size(); i++) {
        const std::string where = "messages[" + std::to_string(i) + "]";
        const common_json& m = messages.at(i);
        if (!m.is_object()) throw std::invalid_argument(where + " must be an object, not " + m.type_name());
        common_chat_msg msg;
        if (!m.contains("role") || !m.at("role").is_string())
            throw std::invalid_argument(where + ".role must be a string");
        msg.role = m.at("role").get_string();
        if (m.contains("content")) {
            const common_json& c = m.at("content");
            if (c.is_string()) {
                msg.content = c.get_string();
            } else if (c.is_array()) {
                for (size_t k = 0; k < c.size(); k++) {
                    const std::string pw = where + ".content[" + std::to_string(k) + "]";
                    const common_json& p = c.at(k);
                    if (!p.is_object()) throw std::invalid_argument(pw + " must be an object, not " + p.type_name());
                    common_chat_msg_content_part part;
                    // A part without a type is accepted with an empty one; code that joins parts
                    // into a string later skips it with a warning.
                    part.type = opt_string(p, "type", pw);
                    part.text = opt_string(p, "text", pw);
                    part.name = opt_string(p, "name", pw);
                    msg.content_parts.push_back(part);
                }
            } else if (!c.is_null()) {
                // Null content is allowed and leaves both content and content_parts empty, the
                // same as a missing member.
                throw std::invalid_argument(where + ".content must be a string, an array or null, not " +
                                            c.type_name());
            }
        }
        msg.reasoning_content = opt_string(m, "reasoning_content", where);
        msg.tool_name = opt_string(m, "name", where);
        msg.tool_call_id = opt_string(m, "tool_call_id", where);
        if (m.contains("tool_calls") && !m.at("tool_calls").is_null()) {
            const common_json& calls = m.at("tool_calls");
            if (!calls.is_array())
                throw std::invalid_argument(where + ".tool_calls must be an array, not " + calls.type_name());
            for (size_t k = 0; k < calls.size(); k++) {
                const std::string cw = where + ".tool_calls[" + std::to_string(k) + "]";
                const common_json& c = calls.at(k);
                if (!c.is_object() || !c.contains("function") || !c.at("function").is_object())
                    throw std::invalid_argument(cw + ".function must be an object");
                const common_json& fn = c.at("function");
                common_chat_tool_call call;
                call.name = opt_string(fn, "name", cw + ".function");
                // opt_string gives an empty name for a missing or null member, so this one test
                // covers those cases as well as "".
                if (call.name.empty()) throw std::invalid_argument(cw + ".function.name must be a non-empty string");
                if (fn.contains("arguments")) {
                    const common_json& a = fn.at("arguments");
                    // The struct holds arguments as JSON text, so a string is taken as it is and
                    // an object is written out as text. A string is not parsed here; bad JSON in
                    // it shows up only when parse_tool_call_arguments runs.
                    call.arguments = a.is_string() ? a.get_string() : a.dump();
                }
                call.id = opt_string(c, "id", cw);
                msg.tool_calls.push_back(call);
            }
        }
        out.push_back(std::move(msg));
    }
    return out;
}
