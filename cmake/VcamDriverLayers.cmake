# The driver's folders as layers, and the helper each folder uses to declare its code. Shared by
# the host build (the top-level project) and the kernel image's build (target/).

get_filename_component(VCAM_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

# The driver's layers, lowest first. Each driver folder sees only itself and the folders below it,
# through an include root of its own that holds links to exactly those folders, so a driver file
# that names a higher folder, a host or a tool header does not compile.
set(VCAM_DRIVER_LAYERS platform image exchange device control)
set(VCAM_DRIVER_LAYER_ROOTS ${CMAKE_BINARY_DIR}/driver_layers)
set(visible "")
foreach(layer ${VCAM_DRIVER_LAYERS})
  list(APPEND visible ${layer})
  file(MAKE_DIRECTORY ${VCAM_DRIVER_LAYER_ROOTS}/${layer})
  foreach(dir ${visible})
    if(NOT EXISTS ${VCAM_DRIVER_LAYER_ROOTS}/${layer}/${dir})
      file(CREATE_LINK ${VCAM_SOURCE_ROOT}/${dir} ${VCAM_DRIVER_LAYER_ROOTS}/${layer}/${dir} SYMBOLIC)
    endif()
  endforeach()
endforeach()

# vcam_driver_library(folder sources...): the driver folder's kernel-style code, no exceptions or
# RTTI, compiled against the folder's own include root. The root is private: a library linking
# this one keeps its own view. A vector file is named for its instruction set (*_sse2.cpp,
# *_ssse3.cpp, *_avx2.cpp, *_avx512.cpp), is built for it, and is reached only inside a
# floating-point save bracket; every other file keeps to the general registers in the 32-bit
# builds (VCAM_DRIVER_GENERAL_REGS on the host, the kernel image's own VCAM_DRIVER_OPTIONS).
function(vcam_driver_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PRIVATE ${VCAM_DRIVER_LAYER_ROOTS}/${name})
  target_compile_options(${name} PRIVATE ${VCAM_WARNINGS} -fno-exceptions -fno-rtti
                                         ${VCAM_DRIVER_GENERAL_REGS} ${VCAM_DRIVER_OPTIONS})
  target_link_libraries(${name} PUBLIC platform)
  foreach(source ${ARGN})
    if(source MATCHES "_sse2\\.cpp$")
      set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS -msse2)
    elseif(source MATCHES "_ssse3\\.cpp$")
      set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS -mssse3)
    elseif(source MATCHES "_avx2\\.cpp$")
      set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS -mavx2)
    elseif(source MATCHES "_avx512\\.cpp$")
      set_source_files_properties(${source} PROPERTIES
        COMPILE_OPTIONS "-mavx512f;-mavx512bw;-mavx512vbmi")
    endif()
  endforeach()
endfunction()
