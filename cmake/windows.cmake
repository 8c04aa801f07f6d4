# Windows build settings for veldmark.exe: Unicode, GUI subsystem, static runtime, resources.
enable_language(RC)

# The platform files call only the wide functions; the SDK macros agree with that.
target_compile_definitions(veldmark_core PRIVATE UNICODE _UNICODE NOMINMAX _WIN32_WINNT=0x0A00)
target_link_libraries(veldmark_core PUBLIC ole32 uuid)
# Everything of the compiler's runtime goes into the executables, so that they need nothing
# beyond the DLLs that come with Windows.
target_link_options(veldmark_core INTERFACE -static)

# A window-subsystem program (no console of its own) with the wide entry point wmain.
set_target_properties(veldmark PROPERTIES WIN32_EXECUTABLE ON)
target_link_options(veldmark PRIVATE -municode $<$<CONFIG:Release,MinSizeRel>:-s>)
target_sources(veldmark PRIVATE resources/veldmark.rc)
# The icon is read by windres; a changed icon must relink.
set_property(SOURCE resources/veldmark.rc APPEND PROPERTY OBJECT_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/resources/veldmark.ico)
