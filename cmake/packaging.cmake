# What `cmake --install` puts where, and the packages CPack builds from it: a ZIP for
# Windows, a .deb (with the man page and the changelog) elsewhere. scripts/release.sh builds
# both and writes the one SHA256SUMS that covers them.
include(GNUInstallDirs)
# Folders made on the way get the usual modes whatever the umask, so that packages repeat.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  # A ZIP is unpacked anywhere and run from there: the program and its papers side by side.
  install(TARGETS veldmark RUNTIME DESTINATION .)
  # The developers' README.md is no use to someone who unpacked a ZIP: Windows users get a
  # plain-text README with CR LF line ends that Notepad shows as it should.
  # It names the version, and the packages by their names, which hold it: the build writes
  # them in, with the title's underline as long as the title.
  string(LENGTH "Veldmark ${VELDMARK_VERSION} for Windows" veldmark_title_length)
  string(REPEAT "=" ${veldmark_title_length} VELDMARK_README_RULE)
  configure_file(doc/README-windows.txt ${CMAKE_CURRENT_BINARY_DIR}/README.txt @ONLY
    NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt DESTINATION .)
  # The licence too, as a .txt that a double-click opens, with the line ends Notepad expects.
  configure_file(LICENSE ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt DESTINATION .)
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

  # Stripped for the package the way Debian's own tools strip (dh_strip): besides the symbols,
  # the compilers' version strings (.comment) and the bare .note section, which nothing reads
  # at run time. The build ID note stays: debuggers and reproducibility checks key on it.
  if(CMAKE_STRIP)
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
          --remove-section=.note --strip-unneeded
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/veldmark\"
          RESULT_VARIABLE failed)
        if(failed)
          message(FATAL_ERROR \"strip failed on veldmark\")
        endif()
      endif()")
  endif()

  # Debian wants the man page and the changelog compressed, and without a name or time stamp in
  # the gzip header so that builds repeat. The changelog is this package's own (debian/) and is
  # dated in its entries, not by the build.
  find_program(VELDMARK_GZIP gzip)
  function(veldmark_gzipped source name out)
    if(NOT VELDMARK_GZIP)
      set(${out} ${source} PARENT_SCOPE)
      return()
    endif()
    set(copy ${CMAKE_CURRENT_BINARY_DIR}/${name})
    add_custom_command(OUTPUT ${copy}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
      COMMAND ${VELDMARK_GZIP} -9nf ${copy}
      DEPENDS ${source}
      VERBATIM)
    add_custom_target(veldmark_${name}_gz ALL DEPENDS ${copy}.gz)
    set(${out} ${copy}.gz PARENT_SCOPE)
  endfunction()
  # The man page's footer and the changelog's newest entry name the version being built.
  set(veldmark_versioned ${CMAKE_CURRENT_BINARY_DIR}/versioned)
  configure_file(doc/veldmark.1 ${veldmark_versioned}/veldmark.1 @ONLY)
  configure_file(debian/changelog ${veldmark_versioned}/changelog @ONLY)
  veldmark_gzipped(${veldmark_versioned}/veldmark.1 veldmark.1 veldmark_manpage)
  veldmark_gzipped(${veldmark_versioned}/changelog changelog veldmark_changelog)
  install(FILES ${veldmark_manpage} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # The version has no Debian revision (the package is its own upstream), so Debian's rules
  # name the changelog changelog.gz rather than changelog.Debian.gz.
  install(FILES ${veldmark_changelog} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/veldmark)
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/veldmark RENAME copyright)
  # The desktop's menu entry, which "Open with" in a file manager offers for the three image
  # types, and its icon at the sizes menus ask for (drawn by resources/make_icon.py).
  install(FILES packaging/veldmark.desktop DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
  install(DIRECTORY packaging/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons)
  set(CPACK_GENERATOR DEB)
endif()

set(CPACK_PACKAGE_NAME veldmark)
# The packages' names and version fields (the .deb's Version, through the ZIP's name the MSI's).
set(CPACK_PACKAGE_VERSION ${VELDMARK_VERSION})
set(CPACK_PACKAGE_VERSION_MAJOR ${VELDMARK_VERSION_MAJOR})
set(CPACK_PACKAGE_VERSION_MINOR ${VELDMARK_VERSION_MINOR})
set(CPACK_PACKAGE_VERSION_PATCH ${VELDMARK_VERSION_PATCH})
set(CPACK_PACKAGE_VENDOR "Orterra")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Report the georeferencing and size of TIFF, JPEG and PNG images")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Who answers for the .deb, with an address Debian's tools can reach; a release made by someone
# else sets its own with -DVELDMARK_MAINTAINER="Name <address>".
set(VELDMARK_MAINTAINER "Orterra <packages@orterra.example>" CACHE STRING
  "The .deb's Maintainer: a name and a mail address, as in \"Name <user@host>\"")
if(NOT VELDMARK_MAINTAINER MATCHES "^[^<>@]+ <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$")
  message(FATAL_ERROR "VELDMARK_MAINTAINER is \"${VELDMARK_MAINTAINER}\"; "
    "a package needs a name and a mail address, as in \"Orterra <packages@orterra.example>\"")
endif()
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELDMARK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Started with no files, the program asks for them in the desktop's file dialog, which it opens
# through one of these.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "zenity | kdialog")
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
# as the file system counts it).
set(CPACK_VELDMARK_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
find_program(VELDMARK_GIT git)
find_program(VELDMARK_DPKG_DEB dpkg-deb)
find_program(VELDMARK_PYTHON3 python3)
set(CPACK_VELDMARK_GIT ${VELDMARK_GIT})
set(CPACK_VELDMARK_DPKG_DEB ${VELDMARK_DPKG_DEB})
set(CPACK_VELDMARK_PYTHON3 ${VELDMARK_PYTHON3})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/cpack_epoch.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/cpack_finish.cmake)
if(WIN32)
  # veldmark.exe is signed, when the release asks for it, as it goes into the ZIP: after the
  # strip, which would drop a signature, and before the MSI is made from the ZIP.
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/cpack_sign.cmake)
endif()

include(CPack)
