# Run by cpack for the Windows ZIP once the files are laid out (and veldmark.exe stripped) and
# before they are packed: signs veldmark.exe when the release was given a certificate and key
# (packaging/sign.sh says how), and does nothing without them.
if(NOT "$ENV{VELDMARK_SIGN_CERT}$ENV{VELDMARK_SIGN_KEY}" STREQUAL "")
  file(GLOB_RECURSE veldmark_exes "${CPACK_TEMPORARY_DIRECTORY}/*.exe")
  if(NOT veldmark_exes)
    message(FATAL_ERROR "No .exe to sign in ${CPACK_TEMPORARY_DIRECTORY}")
  endif()
  foreach(exe IN LISTS veldmark_exes)
    execute_process(COMMAND bash "${CPACK_VELDMARK_SOURCE_DIR}/packaging/sign.sh" "${exe}"
      RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "Signing ${exe} failed")
    endif()
  endforeach()
endif()
