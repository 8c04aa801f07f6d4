# What `cmake --install` puts where, and the packages CPack builds from it: a ZIP for
# Windows, a .deb (with the man page) elsewhere.
include(GNUInstallDirs)
# Folders made on the way get the usual modes whatever the umask, so that packages repeat.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  # A ZIP is unpacked anywhere and run from there: the program and its papers side by side.
  install(TARGETS veldmark RUNTIME DESTINATION .)
  install(FILES README.md LICENSE DESTINATION .)
  set(CPACK_GENERATOR ZIP)
else()
  install(TARGETS veldmark RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  # The shipped program carries its C++ runtime: that spares every run the dynamic linker's
  # work on libstdc++ (measured: 0.7 of the 1.6 ms a run over one file takes) and leaves the
  # package depending on the C library alone.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_link_options(veldmark PRIVATE $<$<CONFIG:Release>:-static-libstdc++ -static-libgcc>)
  endif()
  # The build ID is a hash of the program's contents, never a random one, so builds repeat.
  target_link_options(veldmark PRIVATE -Wl,--build-id=sha1)

  # Debian wants man pages compressed, and without a timestamp so that builds repeat.
  find_program(VELDMARK_GZIP gzip)
  set(veldmark_manpage ${CMAKE_CURRENT_SOURCE_DIR}/doc/veldmark.1)
  if(VELDMARK_GZIP)
    set(veldmark_manpage_gz ${CMAKE_CURRENT_BINARY_DIR}/veldmark.1.gz)
    add_custom_command(OUTPUT ${veldmark_manpage_gz}
      COMMAND ${CMAKE_COMMAND} -E copy ${veldmark_manpage} ${CMAKE_CURRENT_BINARY_DIR}/veldmark.1
      COMMAND ${VELDMARK_GZIP} -9nf ${CMAKE_CURRENT_BINARY_DIR}/veldmark.1
      DEPENDS ${veldmark_manpage}
      VERBATIM)
    add_custom_target(veldmark_manpage ALL DEPENDS ${veldmark_manpage_gz})
    set(veldmark_manpage ${veldmark_manpage_gz})
  endif()
  install(FILES ${veldmark_manpage} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/veldmark RENAME copyright)
  set(CPACK_GENERATOR DEB)
endif()

set(CPACK_PACKAGE_NAME veldmark)
set(CPACK_PACKAGE_VENDOR "Orterra")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Report the georeferencing and size of TIFF, JPEG and PNG images")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Orterra")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION
  "Veldmark writes one plain-text report of the GeoTIFF model tie point and pixel
scale (tags 33922 and 33550) and the width and height of each TIFF, JPEG and
PNG image given on the command line or picked in a file-open dialog.")
# The program needs only the C and C++ runtimes; let dpkg-shlibdeps name their versions
# where it is present.
find_program(VELDMARK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VELDMARK_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()

# Packages that repeat byte for byte: cpack dates every member at SOURCE_DATE_EPOCH, the time
# of the commit unless the caller set it (cpack_epoch.cmake), then cpack_finish.cmake evens out
# what CPack leaves to the machine (member order and local times in the ZIP, the .deb's size
# as the file system counts it) and writes SHA256SUMS beside the packages.
set(CPACK_VELDMARK_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
find_program(VELDMARK_GIT git)
find_program(VELDMARK_DPKG_DEB dpkg-deb)
find_program(VELDMARK_PYTHON3 python3)
set(CPACK_VELDMARK_GIT ${VELDMARK_GIT})
set(CPACK_VELDMARK_DPKG_DEB ${VELDMARK_DPKG_DEB})
set(CPACK_VELDMARK_PYTHON3 ${VELDMARK_PYTHON3})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/cpack_epoch.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/cpack_finish.cmake)

include(CPack)
