# Run by cpack after it has built the packages (CPACK_PACKAGE_FILES): makes each depend on its
# contents and SOURCE_DATE_EPOCH alone. The checksums are written by scripts/release.sh, once
# for all the packages of a release.
#
# CPack already dates the members at SOURCE_DATE_EPOCH and sorts the .deb's. What it leaves
# to the machine: the .deb's Installed-Size adds up the sizes the file system gives its
# folders (4 KiB each on ext4, less on tmpfs), and the ZIP's members come in the order the
# file system lists them, dated in local time, with the builder's user and group numbers.
set(veldmark_epoch "$ENV{SOURCE_DATE_EPOCH}")

# Installed-Size counted the way dpkg-gencontrol does: each regular file rounded up to whole
# KiB, 1 KiB for every other object.
function(veldmark_installed_size root out)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${root}" "${root}/*")
  set(kib 0)
  foreach(entry IN LISTS entries)
    if(entry MATCHES "^DEBIAN(/|$)")
      continue()
    endif()
    if(IS_DIRECTORY "${root}/${entry}" OR IS_SYMLINK "${root}/${entry}")
      math(EXPR kib "${kib} + 1")
    else()
      file(SIZE "${root}/${entry}" bytes)
      math(EXPR kib "${kib} + (${bytes} + 1023) / 1024")
    endif()
  endforeach()
  set(${out} ${kib} PARENT_SCOPE)
endfunction()

# Unpacks the .deb and builds it again with dpkg-deb, which sorts the members and dates them
# at SOURCE_DATE_EPOCH, after setting Installed-Size from the files alone.
function(veldmark_repeatable_deb deb)
  if(NOT CPACK_VELDMARK_DPKG_DEB)
    message(WARNING "No dpkg-deb: ${deb} keeps a size that depends on the file system.")
    return()
  endif()
  set(root "${deb}.root")
  file(REMOVE_RECURSE "${root}")
  execute_process(COMMAND ${CPACK_VELDMARK_DPKG_DEB} --raw-extract "${deb}" "${root}"
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dpkg-deb could not unpack ${deb}")
  endif()
  veldmark_installed_size("${root}" kib)
  file(READ "${root}/DEBIAN/control" control)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n" control
    "${control}")
  file(WRITE "${root}/DEBIAN/control" "${control}")
  execute_process(
    COMMAND ${CPACK_VELDMARK_DPKG_DEB} --root-owner-group -Zgzip --build "${root}" "${deb}"
    OUTPUT_QUIET RESULT_VARIABLE failed)
  file(REMOVE_RECURSE "${root}")
  if(failed)
    message(FATAL_ERROR "dpkg-deb could not build ${deb} again")
  endif()
endfunction()

function(veldmark_repeatable_zip zip)
  if(NOT CPACK_VELDMARK_PYTHON3)
    message(WARNING "No python3: ${zip} keeps the order and times this machine gave it.")
    return()
  endif()
  execute_process(
    COMMAND ${CPACK_VELDMARK_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/repeatable_zip.py "${zip}"
            ${veldmark_epoch}
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "repeatable_zip.py could not rewrite ${zip}")
  endif()
endfunction()

if(veldmark_epoch STREQUAL "")
  message(WARNING "No SOURCE_DATE_EPOCH: the packages are left as CPack wrote them.")
else()
  foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(package MATCHES "\\.deb$")
      veldmark_repeatable_deb("${package}")
    elseif(package MATCHES "\\.zip$")
      veldmark_repeatable_zip("${package}")
    endif()
  endforeach()
endif()
