// The embedded SPIR-V modules. The build compiles every module of a module
// list with glslc and generates a table of them; nothing is read from disk at
// run time.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct ovra_vk_shader_module {
    const char* name;
    const uint32_t* words;          // null when the module was not built
    size_t size;                    // bytes
    const char* missing_extension;  // the GLSL extension glslc lacked, when not built
    const char* extensions;         // the GLSL extensions the module needs, comma-separated ("" for none)
};

extern "C++" {
// The library's own modules.
extern const ovra_vk_shader_module ovra_vk_shader_modules[];
extern const size_t ovra_vk_shader_modules_count;
}
