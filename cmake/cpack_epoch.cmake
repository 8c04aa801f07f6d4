# Read by cpack before it builds a package: every time stamp in the package is
# SOURCE_DATE_EPOCH, and unless the caller set it, that is the time of the commit being
# packaged, so that packages of one commit are the same whenever they are built.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(veldmark_epoch "")
  if(CPACK_VELDMARK_GIT)
    execute_process(
      COMMAND ${CPACK_VELDMARK_GIT} -C ${CPACK_VELDMARK_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE veldmark_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(veldmark_epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${veldmark_epoch})
  else()
    message(WARNING "No SOURCE_DATE_EPOCH and no git commit in ${CPACK_VELDMARK_SOURCE_DIR}: "
      "the package carries today's times and will not repeat byte for byte.")
  endif()
endif()
