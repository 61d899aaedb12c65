# Build variants and the helpers every folder uses to declare its target.

if(VCAM_M32)
  add_compile_options(-m32 -msse2)
  add_link_options(-m32)
  find_program(QEMU_I386 qemu-i386 REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_I386})
endif()

# The 32-bit kernel saves no floating-point or vector state for a driver, so driver code is built
# to use the general registers alone (memcpy and memset inlined under a spin lock included);
# scripts/check_driver_fp.sh holds the objects to it. Only the vector files, which run inside a
# floating-point save bracket, get their instruction sets back (vcam_driver_library).
set(VCAM_DRIVER_GENERAL_REGS "")
if(VCAM_M32)
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag(-mgeneral-regs-only VCAM_HAVE_GENERAL_REGS_ONLY)
  if(VCAM_HAVE_GENERAL_REGS_ONLY)
    set(VCAM_DRIVER_GENERAL_REGS -mgeneral-regs-only)
  else()
    set(VCAM_DRIVER_GENERAL_REGS -mno-sse -mno-mmx -mno-80387)
  endif()
endif()

if(VCAM_SANITIZE)
  add_compile_options(-fsanitize=${VCAM_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VCAM_SANITIZE})
  # Driver code is built without RTTI, so the vptr check cannot type a driver object with a
  # virtual function (FrameCopier) from host or test code; it would only fail to link.
  if(VCAM_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize=vptr)
  endif()
endif()

# The fuzz build: every library carries libFuzzer's coverage hooks so that coverage reaches the
# driver; only the fuzz programs link libFuzzer itself (fuzz/CMakeLists.txt).
if(VCAM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VCAM_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

set(VCAM_WARNINGS -Wall -Wextra)
if(VCAM_WERROR)
  list(APPEND VCAM_WARNINGS -Werror)
  # GCC 12 at -O3 (the Release build) reports overlaps, bounds and uninitialised reads that
  # cannot happen inside inlined standard-library string and vector code ("x" + std::string,
  # for one, is GCC bug 105329). They stay warnings there, still printed, but do not fail the
  # build; every other warning does, and other compilers and build types keep all of them errors.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13
     AND CMAKE_BUILD_TYPE STREQUAL "Release")
    list(APPEND VCAM_WARNINGS -Wno-error=restrict -Wno-error=array-bounds
         -Wno-error=stringop-overflow -Wno-error=maybe-uninitialized)
  endif()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/VcamDriverLayers.cmake)

# vcam_host_library(name sources...): user-mode code of the host and tools.
function(vcam_host_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VCAM_WARNINGS})
endfunction()

# GoogleTest is built from source in every variant, so it carries the same -m32 and
# sanitizer flags as the code under test.
if(NOT TARGET gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# vcam_test(name sources... LIBS libs...): one test program, registered with CTest.
function(vcam_test name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VCAM_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vcam_test_support)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 900)
endfunction()
