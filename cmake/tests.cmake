# velotune_add_tests(<prefix> <libs...>): one GoogleTest executable per
# test_*.cpp file of the calling directory's tests/ folder.
# The Vulkan suites run on the scalar product path (the rest take the device's own).
set(VELOTUNE_VK_SCALAR_PATH_TESTS ovra_test_vk_mul_mat ovra_test_vk_mul_mat_id lm_test_vk_lm_agreement
    dit_test_vk_dit_agreement)
# The workers' agreement also runs on the device's own path, under its own bounds
# (VELOTUNE_VK_DEVICE_PATH set; test names end in ".device_path").
set(VELOTUNE_VK_BOTH_PATH_TESTS lm_test_vk_lm_agreement dit_test_vk_dit_agreement)

# The download and cache suites run a second time with scratch folders named
# with letters outside ASCII (test names end in ".utf8_scratch").
set(VELOTUNE_UTF8_SCRATCH_TESTS common_test_common_download common_test_arg_download
    common_test_common_download_names common_test_common_fs)

# The wide-kernel emulation build labels the CPU suites of the tensor library
# wide-emulated in place of unit: the suites its pass builds and runs.
set(VELOTUNE_WIDE_EMULATED_TESTS_PATTERN "^ovra_test_(cpu_.*|ops_cpu_.*|quants_cpu|sched_cpu)$")

# The Windows pass runs the Vulkan tests under wine on the machine's own lavapipe, which compiles
# pipelines slowly; it leaves out, by the label windows-pass-excluded, the long product and
# convolution suites (the same shaders run in the Linux passes, the sanitizer pass on that same
# lavapipe) and the suite that checks the modules with the host's spirv-val, which wine's
# programs cannot start (the same embedded words are checked in the Linux passes).
set(VELOTUNE_VK_WINDOWS_PASS_EXCLUDED ovra_test_vk_mul_mat ovra_test_vk_mul_mat_id ovra_test_vk_col2im
    ovra_test_vk_ops ovra_test_vk_int_dot ovra_test_vk_capability_modules)

# The ThreadSanitizer build makes and runs these suites only: the ones whose
# code starts threads (the pool and the threaded kernels, the scheduler,
# contexts over one model, memory, batches, samplers, decoding, the workers with
# the looped model and the drafters). The others' targets stay out of its
# default build.
set(VELOTUNE_TSAN_TESTS
    ovra_test_cpu_threadpool ovra_test_cpu_backend ovra_test_cpu_graph ovra_test_cpu_mul_mat
    ovra_test_ops_cpu_fattn ovra_test_sched ovra_test_sched_cpu ovra_test_platform
    murel_test_threads murel_test_context murel_test_context_causal murel_test_batch murel_test_sampler
    murel_test_sampler_graph murel_test_memory_update murel_test_memory_hybrid murel_test_memory_recurrent
    murel_test_memory_iswa murel_test_model_memory murel_test_kv_cache murel_test_qwen35_decode
    murel_test_dflash_target
    common_test_common_batch common_test_common_sampling common_test_speculative common_test_common_log
    lm_test_program lm_test_protocol lm_test_generate lm_test_sampler lm_test_looped lm_test_drafter
    lm_test_cpu_load dit_test_program dit_test_protocol dit_test_decoder dit_test_dit_layers)
# Statistical tests that take minutes under the sanitizer; the other passes run them.
set(VELOTUNE_TSAN_LEFT_OUT LmDrafter.FirstTokensFollowTheTargetOnlyDistribution)

# Every test program runs with a home folder of its own, empty when the build
# is configured, and with no cache or configuration folder of the user's: the
# environment's other cache and configuration variables are removed, and the
# model cache names a folder that cannot be made (its parent is a file), so a
# test that forgets its own cache folder fails rather than write outside the
# build. The variables are set once every test of the directory is discovered
# (a list given to the discovery would reach the tests as separate words).
set(VELOTUNE_TEST_HOME_ROOT ${PROJECT_BINARY_DIR}/test-home)

function(velotune_test_home target)
  set(home ${VELOTUNE_TEST_HOME_ROOT}/${target})
  file(REMOVE_RECURSE ${home} ${home}.no-cache)
  file(MAKE_DIRECTORY ${home})
  file(TOUCH ${home}.no-cache)
  set(env "HOME=set:${home}" "MUREL_CACHE=set:${home}.no-cache/hub")
  foreach(var HF_HUB_CACHE HUGGINGFACE_HUB_CACHE HF_HOME XDG_CACHE_HOME XDG_CONFIG_HOME)
    list(APPEND env "${var}=unset:")
  endforeach()
  set(VELOTUNE_TEST_HOME_ENV "${env}" PARENT_SCOPE)
endfunction()

function(velotune_add_tests prefix)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_*.cpp)
  set(env_script "")
  foreach(src ${test_sources})
    get_filename_component(name ${src} NAME_WE)
    set(target ${prefix}_${name})
    # Vulkan tests exist with the Vulkan backend only.
    if(name MATCHES "^test_vk_" AND NOT VELOTUNE_VULKAN)
      continue()
    endif()
    velotune_test_home(${target})
    # The test lists the discoveries fill, each with the variables its tests get.
    string(APPEND env_script
      "foreach(list ${target}_TESTS ${target}_DEVICE_PATH_TESTS)\n"
      "  if(\${list})\n"
      "    set_tests_properties(\${\${list}} PROPERTIES ENVIRONMENT_MODIFICATION [==[${VELOTUNE_TEST_HOME_ENV}]==])\n"
      "  endif()\n"
      "endforeach()\n"
      "if(${target}_UTF8_TESTS)\n"
      "  set_tests_properties(\${${target}_UTF8_TESTS} PROPERTIES ENVIRONMENT_MODIFICATION\n"
      "    [==[${VELOTUNE_TEST_HOME_ENV};VELOTUNE_TEST_SCRATCH_UTF8=set:1]==])\n"
      "endif()\n")
    add_executable(${target} ${src})
    if(name MATCHES "^test_vk_")
      # Each test process runs on lavapipe under the validation layer (listing too).
      set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${VELOTUNE_VK_TEST_RUNNER}")
      target_link_options(${target} PRIVATE ${VELOTUNE_VK_TEST_LINK_OPTIONS})
    endif()
    if(name MATCHES "^test_vk_")
      target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/murel/ovra/tests/vk/vk_test_main.cpp)
      target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest GTest::gmock)
    else()
      target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
    endif()
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    if(WIN32)
      target_compile_options(${target} PRIVATE
        "SHELL:-include ${PROJECT_SOURCE_DIR}/murel/ovra/tests/support/test-env-win32.h")
    endif()
    target_compile_definitions(${target} PRIVATE
      VELOTUNE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VELOTUNE_BINARY_DIR="${PROJECT_BINARY_DIR}")
    if(VELOTUNE_TSAN AND NOT target IN_LIST VELOTUNE_TSAN_TESTS)
      # Kept as a target for the dependencies that name it, but neither built
      # nor run by this pass.
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
      continue()
    endif()
    # One label a test: the test discovery passes a list on as separate property words.
    set(labels unit)
    if(WIN32 AND target IN_LIST VELOTUNE_VK_WINDOWS_PASS_EXCLUDED)
      set(labels windows-pass-excluded)
    endif()
    if(name MATCHES "^test_vk_" AND target IN_LIST VELOTUNE_VK_SCALAR_PATH_TESTS)
      # These suites check the scalar product shaders (their pipelines and
      # their precision); lavapipe would otherwise take its cooperative matrices.
      gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}"
                           ENVIRONMENT OVRA_VK_DISABLE_COOPMAT=1)
      if(target IN_LIST VELOTUNE_VK_BOTH_PATH_TESTS)
        gtest_discover_tests(${target} TEST_SUFFIX .device_path TEST_LIST ${target}_DEVICE_PATH_TESTS
                             DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}"
                             ENVIRONMENT VELOTUNE_VK_DEVICE_PATH=1)
      endif()
    elseif(name MATCHES "^test_vk_" AND WIN32 AND target STREQUAL "ovra_test_vk_hc_comb")
      # lavapipe reads its vector width from the environment wine started with.
      gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit
                           ENVIRONMENT LP_NATIVE_VECTOR_WIDTH=512)
    elseif(name MATCHES "^test_vk_")
      gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}")
    else()
      if(VELOTUNE_CPU_WIDE_EMULATED AND target MATCHES "${VELOTUNE_WIDE_EMULATED_TESTS_PATTERN}")
        set(labels wide-emulated)
        list(APPEND VELOTUNE_WIDE_EMULATED_TESTS ${target})
      endif()
      # Creating the Vulkan instance costs about 150 ms a process; the other
      # suites run without it.
      set(filter "")
      if(VELOTUNE_TSAN)
        list(JOIN VELOTUNE_TSAN_LEFT_OUT ":" left_out)
        set(filter TEST_FILTER "-${left_out}")
      endif()
      gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 ${filter} PROPERTIES LABELS "${labels}"
                           ENVIRONMENT OVRA_DISABLE_VULKAN=1)
      if(target IN_LIST VELOTUNE_UTF8_SCRATCH_TESTS)
        # Its variable is set with the home folder's, below.
        gtest_discover_tests(${target} TEST_SUFFIX .utf8_scratch TEST_LIST ${target}_UTF8_TESTS
                             DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit ENVIRONMENT OVRA_DISABLE_VULKAN=1)
      endif()
    endif()
  endforeach()
  # Included after the discoveries' own files, which define the test lists.
  set(env_file ${CMAKE_CURRENT_BINARY_DIR}/velotune-test-home.cmake)
  file(WRITE ${env_file} "${env_script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_file})
  set(VELOTUNE_WIDE_EMULATED_TESTS ${VELOTUNE_WIDE_EMULATED_TESTS} PARENT_SCOPE)
endfunction()
