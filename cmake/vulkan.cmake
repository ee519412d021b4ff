# The Vulkan backend switch and the shader build.
#
# VELOTUNE_VULKAN defaults to ON when the Vulkan headers (with vulkan.hpp), the
# loader and glslc are all found; otherwise it is OFF with one message naming
# what is missing. Asking for ON explicitly with something missing is an error.

set(_vk_missing "")
find_package(Vulkan QUIET)
if(NOT Vulkan_INCLUDE_DIR OR NOT EXISTS "${Vulkan_INCLUDE_DIR}/vulkan/vulkan.hpp")
  list(APPEND _vk_missing "Vulkan headers not found (package libvulkan-dev)")
elseif(NOT Vulkan_LIBRARY)
  list(APPEND _vk_missing "Vulkan loader not found (package libvulkan-dev)")
endif()
find_program(VELOTUNE_GLSLC glslc)
if(NOT VELOTUNE_GLSLC)
  list(APPEND _vk_missing "glslc not found (package glslc)")
endif()
if(_vk_missing)
  set(_vk_auto OFF)
else()
  set(_vk_auto ON)
endif()

# A value equal to the one detected last time counts as the default, so a
# machine that later loses a package turns the backend off again by itself.
if(NOT DEFINED CACHE{VELOTUNE_VULKAN} OR
   (DEFINED CACHE{_VELOTUNE_VULKAN_DETECTED} AND "${VELOTUNE_VULKAN}" STREQUAL "${_VELOTUNE_VULKAN_DETECTED}"))
  set(VELOTUNE_VULKAN ${_vk_auto} CACHE BOOL "Build the Vulkan backend" FORCE)
  set(_vk_explicit FALSE)
else()
  set(_vk_explicit TRUE)
endif()
set(_VELOTUNE_VULKAN_DETECTED ${_vk_auto} CACHE INTERNAL "")

if(VELOTUNE_VULKAN AND _vk_missing)
  list(JOIN _vk_missing "; " _vk_text)
  message(FATAL_ERROR "VELOTUNE_VULKAN=ON asked for, but: ${_vk_text}")
endif()
if(NOT VELOTUNE_VULKAN)
  if(_vk_missing)
    list(JOIN _vk_missing "; " _vk_text)
    message(STATUS "Vulkan backend off: ${_vk_text}")
  else()
    message(STATUS "Vulkan backend off: VELOTUNE_VULKAN=OFF")
  endif()
  return()
endif()

# glslc is probed once per extension that some shaders need: a module whose
# extensions do not compile is embedded as an empty entry.
set(OVRA_VK_PROBED_EXTENSIONS GL_KHR_cooperative_matrix GL_NV_cooperative_matrix2 GL_EXT_integer_dot_product
    GL_EXT_bfloat16 SPV_VALVE_mixed_float_dot_product GL_EXT_float_e2m1 GL_EXT_float_ue8m0 GL_EXT_float_e4m3)
set(OVRA_VK_SKIPPED_EXTENSIONS "")
set(_probe_dir ${CMAKE_BINARY_DIR}/vk-probe)
file(MAKE_DIRECTORY ${_probe_dir})
foreach(ext ${OVRA_VK_PROBED_EXTENSIONS})
  if(NOT DEFINED CACHE{OVRA_VK_GLSLC_HAS_${ext}})
    if(ext STREQUAL "SPV_VALVE_mixed_float_dot_product")
      # A SPIR-V extension reached through GL_EXT_spirv_intrinsics: glslc's optimiser must know it.
      file(WRITE ${_probe_dir}/${ext}.comp "#version 450
#extension GL_EXT_spirv_intrinsics : require
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
spirv_instruction(extensions = [\"SPV_VALVE_mixed_float_dot_product\"], capabilities = [6912], id = 6916)
float fdot2(f16vec2 a, f16vec2 b, float c);
layout(local_size_x = 1) in;
layout(binding = 0) buffer B { float v[]; };
void main() { v[0] = fdot2(f16vec2(v[1], v[2]), f16vec2(v[3], v[4]), v[5]); }
")
    else()
      file(WRITE ${_probe_dir}/${ext}.comp
           "#version 450\n#extension ${ext} : require\nlayout(local_size_x = 1) in;\nvoid main() {}\n")
    endif()
    execute_process(COMMAND ${VELOTUNE_GLSLC} --target-env=vulkan1.2 -fshader-stage=compute -O
                            ${_probe_dir}/${ext}.comp -o ${_probe_dir}/${ext}.spv
                    RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
    if(_rc EQUAL 0)
      set(OVRA_VK_GLSLC_HAS_${ext} ON CACHE INTERNAL "")
    else()
      set(OVRA_VK_GLSLC_HAS_${ext} OFF CACHE INTERNAL "")
    endif()
  endif()
  if(NOT OVRA_VK_GLSLC_HAS_${ext})
    list(APPEND OVRA_VK_SKIPPED_EXTENSIONS ${ext})
  endif()
endforeach()
if(OVRA_VK_SKIPPED_EXTENSIONS)
  list(JOIN OVRA_VK_SKIPPED_EXTENSIONS ", " _skipped)
  message(STATUS "Vulkan backend on; glslc lacks ${_skipped}: the shader modules that need them are not built")
else()
  message(STATUS "Vulkan backend on")
endif()

set(OVRA_VK_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/vulkan-embed.cmake)

# ovra_vk_shader_table(<out_cpp> <table_name> <module_list_file> <shader_dir>)
#
# The module list holds one line a module: name, source file (relative to the
# shader directory), then -DNAME=VALUE defines and EXT=<glsl extension> tags.
# Each module is compiled for Vulkan 1.2 and its SPIR-V words are embedded as
# constant arrays in <out_cpp>, which defines the table <table_name>.
function(ovra_vk_shader_table out_cpp table_name list_file shader_dir)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  file(STRINGS ${list_file} lines)
  set(spv_dir ${CMAKE_CURRENT_BINARY_DIR}/spv-${table_name})
  file(MAKE_DIRECTORY ${spv_dir})
  set(entries "")
  set(spv_files "")
  foreach(line ${lines})
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(POP_FRONT fields name source)
    set(defines "")
    set(missing "")
    foreach(f ${fields})
      if(f MATCHES "^EXT=(.*)$")
        set(ext ${CMAKE_MATCH_1})
        if(ext IN_LIST OVRA_VK_SKIPPED_EXTENSIONS AND missing STREQUAL "")
          set(missing ${ext})
        endif()
      else()
        list(APPEND defines ${f})
      endif()
    endforeach()
    if(missing STREQUAL "")
      set(spv ${spv_dir}/${name}.spv)
      add_custom_command(OUTPUT ${spv}
        COMMAND ${VELOTUNE_GLSLC} --target-env=vulkan1.2 -fshader-stage=compute -O ${defines}
                -MD -MF ${spv}.d -o ${spv} ${shader_dir}/${source}
        DEPENDS ${shader_dir}/${source} DEPFILE ${spv}.d
        COMMENT "glslc ${name}" VERBATIM)
      list(APPEND spv_files ${spv})
      list(APPEND entries "${name}=${spv}")
    else()
      list(APPEND entries "${name}=-${missing}")
    endif()
  endforeach()
  string(REPLACE ";" "|" entries_arg "${entries}")
  add_custom_command(OUTPUT ${out_cpp}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out_cpp} -DTABLE=${table_name} "-DENTRIES=${entries_arg}"
            -P ${OVRA_VK_EMBED_SCRIPT}
    DEPENDS ${spv_files} ${OVRA_VK_EMBED_SCRIPT} ${list_file}
    COMMENT "Embedding the SPIR-V modules of ${table_name}" VERBATIM)
endfunction()
