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
# this one keeps its own view.
# The kernel image's build (target/) adds its own options (VCAM_DRIVER_OPTIONS).
function(vcam_driver_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PRIVATE ${VCAM_DRIVER_LAYER_ROOTS}/${name})
  target_compile_options(${name} PRIVATE ${VCAM_WARNINGS} -fno-exceptions -fno-rtti ${VCAM_DRIVER_OPTIONS})
  target_link_libraries(${name} PUBLIC platform)
endfunction()
