# Copies a program and points the copy at a Vulkan userland with its own C
# library: its loader as ELF interpreter, its library folder first in the run
# path (DT_RPATH, so the libraries loaded by libraries find it too).
#   cmake -DIN=<program> -DOUT=<copy> -DPATCHELF=<patchelf> -DLOADER=<ld.so> -DLIBDIR=<dir> -P vulkan-root-copy.cmake
get_filename_component(dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
file(COPY_FILE ${IN} ${OUT}.tmp)
execute_process(COMMAND ${PATCHELF} --print-rpath ${OUT}.tmp OUTPUT_VARIABLE rpath
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
if(rpath)
  set(rpath "${LIBDIR}:${rpath}")
else()
  set(rpath "${LIBDIR}")
endif()
execute_process(COMMAND ${PATCHELF} --set-interpreter ${LOADER} --force-rpath --set-rpath ${rpath} ${OUT}.tmp
                COMMAND_ERROR_IS_FATAL ANY)
file(RENAME ${OUT}.tmp ${OUT})
