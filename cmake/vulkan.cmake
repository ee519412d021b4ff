# The Vulkan backend switch and the shader build.
#
# VELOTUNE_VULKAN defaults to ON when the Vulkan headers (with vulkan.hpp), the
# loader and glslc are all found; otherwise it is OFF with one message naming
# what is missing. Asking for ON explicitly with something missing is an error.

# VELOTUNE_VULKAN_ROOT names a current Vulkan userland to build and test
# against in place of the machine's own: either a folder of unpacked Debian
# packages with its own C library (what scripts/vulkan-userland.sh fetches;
# headers, glslc and spirv-val come from it, and the Vulkan test programs run
# on its loader, lavapipe and validation layer) or an SDK folder with bin/,
# include/ and lib/ (headers, glslc and spirv-val only).
set(VELOTUNE_VULKAN_ROOT "" CACHE PATH "Vulkan userland to build and test against (empty: the machine's own)")
set(VELOTUNE_VULKAN_ROOT_RUNTIME OFF)
if(VELOTUNE_VULKAN_ROOT)
  if(IS_DIRECTORY "${VELOTUNE_VULKAN_ROOT}/usr/include/vulkan")
    set(_vkr_prefix "${VELOTUNE_VULKAN_ROOT}/usr")
  else()
    set(_vkr_prefix "${VELOTUNE_VULKAN_ROOT}")
  endif()
  if(NOT EXISTS "${_vkr_prefix}/include/vulkan/vulkan.hpp")
    message(FATAL_ERROR "VELOTUNE_VULKAN_ROOT=${VELOTUNE_VULKAN_ROOT} holds no Vulkan headers (include/vulkan/vulkan.hpp)")
  endif()
  if(IS_DIRECTORY "${_vkr_prefix}/lib/x86_64-linux-gnu")
    set(_vkr_lib "${_vkr_prefix}/lib/x86_64-linux-gnu")
  else()
    set(_vkr_lib "${_vkr_prefix}/lib")
  endif()
  set(_vkr_dir ${CMAKE_BINARY_DIR}/vulkan-root)
  file(MAKE_DIRECTORY ${_vkr_dir}/bin)
  # A userland with its own C library runs its tools through its own loader;
  # a native build also runs its Vulkan test programs on it. A cross build
  # takes only its tools (its headers reach the target through the build-local
  # include folder).
  set(_vkr_tools_runtime OFF)
  if(EXISTS "${_vkr_lib}/ld-linux-x86-64.so.2")
    set(_vkr_tools_runtime ON)
    if(NOT CMAKE_CROSSCOMPILING)
      set(VELOTUNE_VULKAN_ROOT_RUNTIME ON)
    endif()
    set(VELOTUNE_VULKAN_ROOT_LOADER "${_vkr_lib}/ld-linux-x86-64.so.2")
    set(VELOTUNE_VULKAN_ROOT_LIBDIR "${_vkr_lib}")
  endif()
  foreach(tool glslc spirv-val spirv-dis)
    if(NOT EXISTS "${_vkr_prefix}/bin/${tool}")
      message(FATAL_ERROR "VELOTUNE_VULKAN_ROOT=${VELOTUNE_VULKAN_ROOT} has no bin/${tool}")
    endif()
    if(_vkr_tools_runtime)
      file(WRITE ${_vkr_dir}/bin/${tool}.tmp
           "#!/bin/sh\nexec '${_vkr_lib}/ld-linux-x86-64.so.2' --library-path '${_vkr_lib}' '${_vkr_prefix}/bin/${tool}' ")
      file(APPEND ${_vkr_dir}/bin/${tool}.tmp [["$@"]] "\n")
      file(CHMOD ${_vkr_dir}/bin/${tool}.tmp PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      file(RENAME ${_vkr_dir}/bin/${tool}.tmp ${_vkr_dir}/bin/${tool})
      set(_vkr_${tool} ${_vkr_dir}/bin/${tool})
    else()
      set(_vkr_${tool} ${_vkr_prefix}/bin/${tool})
    endif()
  endforeach()
  set(VELOTUNE_GLSLC ${_vkr_glslc} CACHE FILEPATH "glslc" FORCE)
  set(VELOTUNE_SPIRV_VAL ${_vkr_spirv-val} CACHE FILEPATH "spirv-val" FORCE)
  set(VELOTUNE_SPIRV_DIS ${_vkr_spirv-dis} CACHE FILEPATH "spirv-dis" FORCE)
  if(NOT CMAKE_CROSSCOMPILING)
    set(Vulkan_INCLUDE_DIR ${_vkr_prefix}/include CACHE PATH "Vulkan headers" FORCE)
    # Programs keep the machine's loader library when it has one; the Vulkan
    # test programs reach the userland's through their run path.
    find_library(Vulkan_LIBRARY NAMES vulkan)
    if(NOT Vulkan_LIBRARY)
      find_library(Vulkan_LIBRARY NAMES vulkan PATHS ${_vkr_lib} NO_DEFAULT_PATH)
    endif()
  endif()
  set(_VELOTUNE_VULKAN_ROOT_APPLIED "${VELOTUNE_VULKAN_ROOT}" CACHE INTERNAL "")
elseif(DEFINED CACHE{_VELOTUNE_VULKAN_ROOT_APPLIED})
  # The root was dropped: find the machine's own tools and headers again.
  unset(VELOTUNE_GLSLC CACHE)
  unset(VELOTUNE_SPIRV_VAL CACHE)
  unset(VELOTUNE_SPIRV_DIS CACHE)
  unset(Vulkan_INCLUDE_DIR CACHE)
  unset(_VELOTUNE_VULKAN_ROOT_APPLIED CACHE)
endif()

set(_vk_missing "")
if(WIN32)
  # The backend loads the system's vulkan-1.dll at run time: the target needs
  # the headers alone, found in the target's search roots (the build-local
  # include folder of scripts/configure-windows.sh).
  find_path(Vulkan_INCLUDE_DIR vulkan/vulkan.h)
  if(NOT Vulkan_INCLUDE_DIR)
    list(APPEND _vk_missing "Vulkan headers not found for the target (scripts/configure-windows.sh copies them)")
  endif()
else()
  find_package(Vulkan QUIET)
  if(NOT Vulkan_INCLUDE_DIR OR NOT EXISTS "${Vulkan_INCLUDE_DIR}/vulkan/vulkan.hpp")
    list(APPEND _vk_missing "Vulkan headers not found (package libvulkan-dev)")
  elseif(NOT Vulkan_LIBRARY)
    list(APPEND _vk_missing "Vulkan loader not found (package libvulkan-dev)")
  endif()
endif()
find_program(VELOTUNE_GLSLC glslc)
find_program(VELOTUNE_SPIRV_VAL spirv-val)
find_program(VELOTUNE_SPIRV_DIS spirv-dis)
if(NOT VELOTUNE_GLSLC)
  list(APPEND _vk_missing "glslc not found (package glslc)")
endif()
# The shader table is written by a Python script on the build machine, never
# by a program built for the target (which a cross build could not run).
find_program(VELOTUNE_PYTHON3 NAMES python3 HINTS /usr/bin)
if(NOT VELOTUNE_PYTHON3 OR NOT EXISTS "${VELOTUNE_PYTHON3}")
  list(APPEND _vk_missing "python3 not found (package python3), which writes the shader table")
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

# glslc is probed once per extension that some shaders need (the list is
# shared with scripts/vulkan-userland.sh): a module whose extensions do not
# compile is embedded as an empty entry. The answers are kept per glslc.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/vulkan-needs.txt _vk_needs REGEX "^glsl ")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/vulkan-needs.txt)
# The key names the probes' revision too: a changed probe asks again.
set(_vk_probe_key "${VELOTUNE_GLSLC};probes 2")
if(NOT "${_OVRA_VK_PROBED_WITH}" STREQUAL "${_vk_probe_key}")
  get_cmake_property(_vars CACHE_VARIABLES)
  foreach(v ${_vars})
    if(v MATCHES "^OVRA_VK_GLSLC_HAS_")
      unset(${v} CACHE)
    endif()
  endforeach()
  set(_OVRA_VK_PROBED_WITH "${_vk_probe_key}" CACHE INTERNAL "")
endif()
set(OVRA_VK_PROBED_EXTENSIONS "")
set(OVRA_VK_SKIPPED_EXTENSIONS "")
set(_probe_dir ${CMAKE_BINARY_DIR}/vk-probe)
file(MAKE_DIRECTORY ${_probe_dir})
foreach(line ${_vk_needs})
  string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
  list(GET fields 1 ext)
  list(LENGTH fields nfields)
  if(nfields GREATER 2)
    list(GET fields 2 env)
  else()
    set(env vulkan1.2)
  endif()
  list(APPEND OVRA_VK_PROBED_EXTENSIONS ${ext})
  if(NOT DEFINED CACHE{OVRA_VK_GLSLC_HAS_${ext}})
    if(ext STREQUAL "GL_EXT_spirv_intrinsics")
      # The modules reach SPV_VALVE_mixed_float_dot_product through it: glslc's optimiser must know
      # that extension's capability and instruction.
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
    execute_process(COMMAND ${VELOTUNE_GLSLC} --target-env=${env} -fshader-stage=compute -O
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
if(VELOTUNE_VULKAN_ROOT)
  set(_vk_on "Vulkan backend on, with the userland in ${VELOTUNE_VULKAN_ROOT}")
else()
  set(_vk_on "Vulkan backend on")
endif()
if(OVRA_VK_SKIPPED_EXTENSIONS)
  list(JOIN OVRA_VK_SKIPPED_EXTENSIONS ", " _skipped)
  message(STATUS "${_vk_on}; glslc lacks ${_skipped}: the shader modules that need them are not built")
else()
  message(STATUS "${_vk_on}")
endif()

# What runs a Vulkan test process: on the machine's own loader and lavapipe,
# or on the userland's, whose loader the test programs then take as their
# ELF interpreter with its library folder as run path (DT_RPATH, which unlike
# DT_RUNPATH also serves the libraries those libraries load). The machine's
# implicit layers stay out: they may be older than the userland's loader.
set(VELOTUNE_VK_TEST_RUNNER ${PROJECT_SOURCE_DIR}/murel/ovra/tests/vk/run-vk-test.sh)
if(CMAKE_CROSSCOMPILING)
  # Each test process runs under the validation layer through the target's emulator
  # (wine, whose Vulkan reaches the machine's own driver and layers).
  list(APPEND VELOTUNE_VK_TEST_RUNNER ${CMAKE_CROSSCOMPILING_EMULATOR})
endif()
set(VELOTUNE_VK_TEST_LINK_OPTIONS "")
if(VELOTUNE_VULKAN_ROOT_RUNTIME)
  foreach(manifest "icd|icd.d/lvp_icd.json|ICD" "layers|explicit_layer.d/VkLayer_khronos_validation.json|layer")
    string(REPLACE "|" ";" manifest "${manifest}")
    list(GET manifest 0 sub)
    list(GET manifest 1 rel)
    list(GET manifest 2 member)
    set(src ${_vkr_prefix}/share/vulkan/${rel})
    if(NOT EXISTS ${src})
      message(FATAL_ERROR "VELOTUNE_VULKAN_ROOT=${VELOTUNE_VULKAN_ROOT} has no share/vulkan/${rel}")
    endif()
    file(READ ${src} json)
    string(JSON lib_path GET "${json}" ${member} library_path)
    if(IS_ABSOLUTE "${lib_path}")
      set(lib_path "${VELOTUNE_VULKAN_ROOT}${lib_path}")
    else()
      set(lib_path "${_vkr_lib}/${lib_path}")
    endif()
    string(JSON json SET "${json}" ${member} library_path "\"${lib_path}\"")
    get_filename_component(name ${rel} NAME)
    file(MAKE_DIRECTORY ${_vkr_dir}/${sub})
    file(WRITE ${_vkr_dir}/${sub}/${name} "${json}\n")
  endforeach()
  file(MAKE_DIRECTORY ${_vkr_dir}/no-implicit-layers)
  # run-on-userland runs a command with the userland's lavapipe and layers
  # (the main job's workers); run-vk-test runs a test process on them under
  # the validation layer.
  file(WRITE ${_vkr_dir}/run-on-userland.tmp "#!/bin/sh
# Runs a command on the Vulkan userland in ${VELOTUNE_VULKAN_ROOT}.
export VK_DRIVER_FILES='${_vkr_dir}/icd/lvp_icd.json'
export VK_ICD_FILENAMES=\"\$VK_DRIVER_FILES\"
export VK_LAYER_PATH='${_vkr_dir}/layers'
export VK_IMPLICIT_LAYER_PATH='${_vkr_dir}/no-implicit-layers'
unset VK_ADD_LAYER_PATH VK_ADD_IMPLICIT_LAYER_PATH VK_ADD_DRIVER_FILES
exec \"\$@\"
")
  file(WRITE ${_vkr_dir}/run-vk-test.tmp "#!/bin/sh
# Runs one Vulkan test process on the userland in ${VELOTUNE_VULKAN_ROOT}.
exec '${_vkr_dir}/run-on-userland' '${PROJECT_SOURCE_DIR}/murel/ovra/tests/vk/run-vk-test.sh' \"\$@\"
")
  foreach(script run-on-userland run-vk-test)
    file(CHMOD ${_vkr_dir}/${script}.tmp PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    file(RENAME ${_vkr_dir}/${script}.tmp ${_vkr_dir}/${script})
  endforeach()
  set(VELOTUNE_VK_TEST_RUNNER ${_vkr_dir}/run-vk-test)
  set(VELOTUNE_VK_TEST_LINK_OPTIONS -Wl,--dynamic-linker=${VELOTUNE_VULKAN_ROOT_LOADER} -Wl,--disable-new-dtags
      -Wl,-rpath,${VELOTUNE_VULKAN_ROOT_LIBDIR})
  find_program(VELOTUNE_PATCHELF patchelf)
  if(NOT VELOTUNE_PATCHELF)
    message(FATAL_ERROR "VELOTUNE_VULKAN_ROOT with its own C library needs patchelf (package patchelf) for the workers' Vulkan main job")
  endif()
endif()

set(OVRA_VK_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/vulkan-embed.py)

# ovra_vk_shader_table(<out_cpp> <table_name> <module_list_file> <shader_dir>)
#
# The module list holds one line a module: name, source file (relative to the
# shader directory), then -DNAME=VALUE defines, EXT=<glsl extension> tags and
# at most one ENV=<glslc target environment> (default vulkan1.2).
# Each module is compiled for its environment and its SPIR-V words are embedded as
# constant arrays; <out_cpp> defines the table <table_name>, and the function
# sets <table_name>_SOURCES to <out_cpp> and the sources holding the arrays,
# one per 100 modules or so, which compile in parallel.
# spv-<table_name>/modules.list names what was embedded, for the validator
# test: one line a module, name, glslc target environment and SPIR-V file
# ("-<extension>" for a module that was not built).
function(ovra_vk_shader_table out_cpp table_name list_file shader_dir)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  file(STRINGS ${list_file} lines)
  set(spv_dir ${CMAKE_CURRENT_BINARY_DIR}/spv-${table_name})
  file(MAKE_DIRECTORY ${spv_dir})
  set(entries "")
  set(spv_files "")
  set(listed "")
  foreach(line ${lines})
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(POP_FRONT fields name source)
    set(defines "")
    set(missing "")
    set(exts "")
    set(env vulkan1.2)
    foreach(f ${fields})
      if(f MATCHES "^ENV=(.*)$")
        set(env ${CMAKE_MATCH_1})
      elseif(f MATCHES "^EXT=(.*)$")
        set(ext ${CMAKE_MATCH_1})
        list(APPEND exts ${ext})
        if(ext IN_LIST OVRA_VK_SKIPPED_EXTENSIONS AND missing STREQUAL "")
          set(missing ${ext})
        endif()
      else()
        list(APPEND defines ${f})
      endif()
    endforeach()
    list(JOIN exts "," exts)
    if(missing STREQUAL "")
      set(spv ${spv_dir}/${name}.spv)
      add_custom_command(OUTPUT ${spv}
        COMMAND ${VELOTUNE_GLSLC} --target-env=${env} -fshader-stage=compute -O ${defines}
                -MD -MF ${spv}.d -o ${spv} ${shader_dir}/${source}
        DEPENDS ${shader_dir}/${source} DEPFILE ${spv}.d
        COMMENT "glslc ${name}" VERBATIM)
      list(APPEND spv_files ${spv})
      list(APPEND entries "${name}=${spv}#${exts}")
      string(APPEND listed "${name} ${env} ${spv}\n")
    else()
      list(APPEND entries "${name}=-${missing}#${exts}")
      string(APPEND listed "${name} ${env} -${missing}\n")
    endif()
  endforeach()
  file(GENERATE OUTPUT ${spv_dir}/modules.list CONTENT "${listed}")
  # The entries go through a file: on the command line, a table of a few
  # thousand modules passes the system's argument-length limit.
  string(REPLACE ";" "\n" entries_text "${entries}")
  file(GENERATE OUTPUT ${spv_dir}/entries.txt CONTENT "${entries_text}\n")
  list(LENGTH spv_files nspv)
  math(EXPR npieces "(${nspv} + 99) / 100")
  if(npieces EQUAL 0)
    set(npieces 1)
  endif()
  get_filename_component(out_dir ${out_cpp} DIRECTORY)
  get_filename_component(out_stem ${out_cpp} NAME_WE)
  set(pieces "")
  foreach(i RANGE 1 ${npieces})
    list(APPEND pieces ${out_dir}/${out_stem}-${i}.cpp)
  endforeach()
  add_custom_command(OUTPUT ${out_cpp} ${pieces}
    COMMAND ${VELOTUNE_PYTHON3} ${OVRA_VK_EMBED_SCRIPT} ${out_cpp} ${table_name} ${spv_dir}/entries.txt ${pieces}
    DEPENDS ${spv_files} ${OVRA_VK_EMBED_SCRIPT} ${list_file} ${spv_dir}/entries.txt
    COMMENT "Embedding the SPIR-V modules of ${table_name}" VERBATIM)
  set(${table_name}_SOURCES ${out_cpp} ${pieces} PARENT_SCOPE)
endfunction()
