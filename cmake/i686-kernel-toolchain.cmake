# Cross compiler for the driver image: Debian's mingw-w64 GCC for 32-bit x86, used freestanding
# (target/CMakeLists.txt sets the kernel options). Only the compiler, binutils and the kernel's
# import libraries are taken from the toolchain; no C or C++ run-time library.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(VCAM_TARGET_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${VCAM_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VCAM_TARGET_TRIPLE}-g++)
set(CMAKE_RC_COMPILER ${VCAM_TARGET_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${VCAM_TARGET_TRIPLE}-objdump)
set(CMAKE_NM ${VCAM_TARGET_TRIPLE}-nm)
set(CMAKE_FIND_ROOT_PATH /usr/${VCAM_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# There is no run-time library to link a test program against.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
