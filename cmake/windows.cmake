# Windows build settings for veldmark.exe: Unicode, GUI subsystem, static runtime, resources.
enable_language(RC)

# The platform files call only the wide functions; the SDK macros agree with that.
target_compile_definitions(veldmark_core PRIVATE UNICODE _UNICODE NOMINMAX _WIN32_WINNT=0x0A00)
target_link_libraries(veldmark_core PUBLIC ole32 uuid)
# Everything of the compiler's runtime goes into the executables, so that they need nothing
# beyond the DLLs that come with Windows.
target_link_options(veldmark_core INTERFACE -static)

# A window-subsystem program (no console of its own) entered at main, like everywhere else;
# the platform layer takes the arguments from the UTF-16 command line.
set_target_properties(veldmark PROPERTIES WIN32_EXECUTABLE ON)
target_link_options(veldmark PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
# The header names the oldest Windows that can load the program: Windows Vista (6.0), where
# GetTickCount64, imported by the threads runtime, first appears. Every other import is
# older, and what newer systems add (the item dialog, per-thread DPI awareness, a precise
# clock) is looked up at run time with a fallback. tests/windows/pe_check.py holds the table
# behind this.
# Terminal-server aware: the program needs none of the compatibility shims for old programs
# on a shared server. No time stamp, so that the same sources give the same bytes.
target_link_options(veldmark PRIVATE
  -Wl,--major-subsystem-version,6 -Wl,--minor-subsystem-version,0
  -Wl,--major-os-version,6 -Wl,--minor-os-version,0
  -Wl,--tsaware)
target_link_options(veldmark_core INTERFACE -Wl,--no-insert-timestamp)
target_sources(veldmark PRIVATE resources/veldmark.rc)
# The icon and the version are read by windres; a changed one must relink.
set_property(SOURCE resources/veldmark.rc APPEND PROPERTY OBJECT_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/resources/veldmark.ico ${PROJECT_BINARY_DIR}/generated/app/version.h)
