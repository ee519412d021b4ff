// Writes a few model outputs as seed files for chat_format_fuzz.
#include "seed_files.h"

// The tools called here, get_weather and free, and arguments such as city, days and q are declared
// in the tool list of chat_format_fuzz, so its parsers meet known names; the argument "any" is one
// that free does not declare.
int main(int argc, char** argv) {
    // Adjacent literals join and a comma ends a seed, so these lines hold four outputs.
    const char* const seeds[] = {
        "<|start|>assistant<|channel|>analysis<|message|>think<|end|><|start|>assistant to=functions.get_weather"
        "<|channel|>commentary <|constrain|>json<|message|>{\"city\": \"Oslo\", \"days\": 2}",
        "<|start|>assistant<|channel|>final<|message|>hi",
        "<|turn>model\n<|channel>thought\nhm<channel|>text<|tool_call>call:get_weather{city:<|\"|>Oslo<|\"|>,"
        "days:3,opts:{a:[1, true, null]}}<tool_call|><|tool_call>call:free{x:1}<tool_call|>",
        "<|start|>assistant to=get_weather<|channel|>analysis <|constrain|>xml<|message|>"
        "<rfl:parameter name=\"city\">\nParis\n</rfl:parameter>\n<rfl:parameter name=\"q\">\n42\n<|call|>"
        "<|start|>assistant to=free<|channel|>analysis <|constrain|>xml<|message|>"
        "<rfl:parameter name=\"any\">\nx\n</rfl:parameter><|end|>",
    };
    return write_seed_files(argc, argv, seeds, ".txt");
}
