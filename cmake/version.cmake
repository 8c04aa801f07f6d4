# The version of this build. It is written once, in project() in CMakeLists.txt; everything
# that shows it takes it from VELDMARK_VERSION: the banner and the Windows version resource
# (through the generated app/version.h), README.txt, the man page, the .deb's changelog and
# the package names and fields (cmake/packaging.cmake), and through the ZIP's name the MSI.
#
# A build at another version without touching the sources (the package test checks that the
# version reaches every one of those places) sets -DVELDMARK_VERSION_OVERRIDE=x.y.z.
set(VELDMARK_VERSION_OVERRIDE "" CACHE STRING
  "Build as this version (x.y.z) instead of the project's own")
if(VELDMARK_VERSION_OVERRIDE STREQUAL "")
  set(VELDMARK_VERSION ${PROJECT_VERSION})
else()
  set(VELDMARK_VERSION ${VELDMARK_VERSION_OVERRIDE})
endif()

# Three whole numbers without leading zeros, so that the version has one spelling everywhere,
# and within what Windows Installer compares (ProductVersion: 255.255.65535) and what the
# version resource holds (16 bits a part).
if(NOT VELDMARK_VERSION MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$")
  message(FATAL_ERROR "The version is \"${VELDMARK_VERSION}\"; it must be x.y.z, three whole "
    "numbers without leading zeros")
endif()
set(VELDMARK_VERSION_MAJOR ${CMAKE_MATCH_1})
set(VELDMARK_VERSION_MINOR ${CMAKE_MATCH_2})
set(VELDMARK_VERSION_PATCH ${CMAKE_MATCH_3})
if(VELDMARK_VERSION_MAJOR GREATER 255 OR VELDMARK_VERSION_MINOR GREATER 255 OR
   VELDMARK_VERSION_PATCH GREATER 65535)
  message(FATAL_ERROR "The version is ${VELDMARK_VERSION}; a Windows installer takes at most "
    "255.255.65535")
endif()

# app/version.h, found as "app/version.h" by every target of the build (the tests compare the
# banner with it) and by the resource compiler.
configure_file(${PROJECT_SOURCE_DIR}/app/version.h.in
  ${PROJECT_BINARY_DIR}/generated/app/version.h @ONLY)
include_directories(${PROJECT_BINARY_DIR}/generated)
