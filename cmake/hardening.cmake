# Hardened builds: the protections Debian builds its own packages with (dpkg-buildflags,
# hardening=+all), for every target made after this file is included. Sanitizer builds go
# without them: the sanitizers check more than the protections would, and a fortified call
# hides the access from AddressSanitizer.
include(CheckCXXCompilerFlag)

set(veldmark_sanitized OFF)
if(VELDMARK_FUZZ OR CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  set(veldmark_sanitized ON)
endif()
# scripts/check_hardening.sh finds the program's compile commands here.
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
# Checked by tests/hardening, which only holds a build to what this file gave it.
set(VELDMARK_HARDENED OFF)

if(NOT veldmark_sanitized AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set(VELDMARK_HARDENED ON)
  # A canary in every function with an array or a local whose address escapes; a format
  # string that is not a literal is an error, since it could come from a file.
  set(cxx "$<COMPILE_LANGUAGE:CXX>")
  add_compile_options("$<${cxx}:-fstack-protector-strong;-Wformat;-Werror=format-security>")
  # _FORTIFY_SOURCE works from the sizes the optimiser knows, and warns without -O: only the
  # configurations that optimise get it. The undefine first spares a redefinition warning
  # where the compiler already sets it. Level 3 also takes sizes known only at run time, and
  # those that a function's access attribute gives its parameters: that is how the reads in
  # input_files_posix.cpp get checked against the reader's buffer. MinGW-w64's fortified
  # functions stay at the level Debian builds with.
  set(optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  if(WIN32)
    set(VELDMARK_FORTIFY_LEVEL 2)
  else()
    set(VELDMARK_FORTIFY_LEVEL 3)
  endif()
  add_compile_options(
    "$<$<AND:${cxx},${optimised}>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${VELDMARK_FORTIFY_LEVEL}>")

  if(WIN32)
    # MinGW-w64 keeps the canary check and the fortified functions in its libssp; the static
    # link (cmake/windows.cmake) puts it in the program, whose guard value then comes from
    # advapi32, a DLL of Windows itself. The executable already has ASLR, high-entropy ASLR
    # and NX from the linker's defaults.
    add_link_options(-fstack-protector-strong)
  else()
    # A large frame grows page by page, so it cannot jump over the guard page into another
    # mapping; indirect branches land only on marked targets (CET) where the CPU checks.
    foreach(flag IN ITEMS -fstack-clash-protection -fcf-protection)
      string(MAKE_C_IDENTIFIER "VELDMARK_HAS${flag}" var)
      check_cxx_compiler_flag(${flag} ${var})
      if(${var})
        add_compile_options("$<${cxx}:${flag}>")
      endif()
    endforeach()
    # Position-independent executables, for ASLR. -fPIE rather than CMake's
    # POSITION_INDEPENDENT_CODE, which compiles the static core library -fPIC: that would
    # treat every exported function as interposable and stop the compiler inlining it, for
    # code that only ever goes into an executable. Relocations are read-only once resolved,
    # and all are resolved at start-up so that none stays writable.
    add_compile_options("$<${cxx}:-fPIE>")
    add_link_options(-pie -Wl,-z,relro -Wl,-z,now)
  endif()
endif()
