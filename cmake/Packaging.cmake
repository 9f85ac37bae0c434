# Installation of the manual page and the Debian package. Included once, at the end of
# the top-level CMakeLists.txt, after the targets exist.
include(GNUInstallDirs)

# The page names the homepage that -Help opens, so it is made from the same cache
# variable as the program and always shows the host this build opens.
set(TAVROKEEP_MAN_PAGE ${CMAKE_BINARY_DIR}/man/tavrokeep.1)
configure_file(${PROJECT_SOURCE_DIR}/man/tavrokeep.1.in ${TAVROKEEP_MAN_PAGE} @ONLY)

if(NOT WIN32)
  # Debian keeps manual pages gzip-compressed; -n leaves the name and time out of the
  # header, so the same page always gives the same package.
  find_program(TAVROKEEP_GZIP gzip)
  if(TAVROKEEP_GZIP)
    add_custom_command(OUTPUT ${TAVROKEEP_MAN_PAGE}.gz
                       COMMAND ${TAVROKEEP_GZIP} -9 -n -c ${TAVROKEEP_MAN_PAGE} > ${TAVROKEEP_MAN_PAGE}.gz
                       DEPENDS ${TAVROKEEP_MAN_PAGE}
                       COMMENT "Compressing the manual page"
                       VERBATIM)
    set(TAVROKEEP_CHANGELOG ${CMAKE_BINARY_DIR}/changelog.gz)
    add_custom_command(OUTPUT ${TAVROKEEP_CHANGELOG}
                       COMMAND ${TAVROKEEP_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
                               > ${TAVROKEEP_CHANGELOG}
                       DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
                       COMMENT "Compressing the changelog"
                       VERBATIM)
    # Debian compresses documents over 4 KiB as well; the README is one.
    set(TAVROKEEP_README ${CMAKE_BINARY_DIR}/README.md.gz)
    add_custom_command(OUTPUT ${TAVROKEEP_README}
                       COMMAND ${TAVROKEEP_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/README.md > ${TAVROKEEP_README}
                       DEPENDS ${PROJECT_SOURCE_DIR}/README.md
                       COMMENT "Compressing the README"
                       VERBATIM)
    add_custom_target(tavrokeep_man ALL DEPENDS ${TAVROKEEP_MAN_PAGE}.gz ${TAVROKEEP_CHANGELOG}
                                                ${TAVROKEEP_README})
    install(FILES ${TAVROKEEP_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${TAVROKEEP_CHANGELOG} ${TAVROKEEP_README} DESTINATION ${CMAKE_INSTALL_DOCDIR})
  else()
    install(FILES ${TAVROKEEP_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/changelog ${PROJECT_SOURCE_DIR}/README.md
            DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()
  # The configuration file, crontab line, systemd units and logrotate rule that the
  # README and the manual page show, to copy into place.
  install(FILES ${PROJECT_SOURCE_DIR}/docs/examples/crm.conf ${PROJECT_SOURCE_DIR}/docs/examples/crontab
                ${PROJECT_SOURCE_DIR}/docs/examples/tavrokeep@.service
                ${PROJECT_SOURCE_DIR}/docs/examples/tavrokeep@.timer ${PROJECT_SOURCE_DIR}/docs/examples/logrotate
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
  # Where bash-completion looks for a command's completion when it is first needed,
  # below /usr, /usr/local or ~/.local alike.
  install(FILES ${PROJECT_SOURCE_DIR}/completion/tavrokeep.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tavrokeep)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

if(WIN32)
  # The zip for Windows: bin/tavrokeep.exe, the README and the manual page as text,
  # which the build machine's groff renders (Windows has no man). Both text files get
  # CR LF line ends; the page is rendered in plain ASCII (quotes ", bullets o), which a
  # console window shows whatever its code page.
  set(TAVROKEEP_ZIP_TEXT ${CMAKE_BINARY_DIR}/zip)
  add_custom_command(OUTPUT ${TAVROKEEP_ZIP_TEXT}/README.md
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${TAVROKEEP_ZIP_TEXT}
                     COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/README.md
                             -DOUT=${TAVROKEEP_ZIP_TEXT}/README.md -P ${PROJECT_SOURCE_DIR}/cmake/CrLf.cmake
                     DEPENDS ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/cmake/CrLf.cmake
                     COMMENT "Writing the README with Windows line ends"
                     VERBATIM)
  find_program(TAVROKEEP_GROFF groff)
  find_program(TAVROKEEP_COL col)
  if(TAVROKEEP_GROFF AND TAVROKEEP_COL)
    set(TAVROKEEP_MAN_TEXT ${TAVROKEEP_ZIP_TEXT}/tavrokeep.txt)
    # Overstrikes (-P-c) rather than terminal escapes, which col then takes out.
    add_custom_command(OUTPUT ${TAVROKEEP_MAN_TEXT}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${TAVROKEEP_ZIP_TEXT}
                       COMMAND ${TAVROKEEP_GROFF} -man -Tascii -P-c ${TAVROKEEP_MAN_PAGE} > ${TAVROKEEP_MAN_TEXT}.roff
                       COMMAND ${TAVROKEEP_COL} -bx < ${TAVROKEEP_MAN_TEXT}.roff > ${TAVROKEEP_MAN_TEXT}.lf
                       COMMAND ${CMAKE_COMMAND} -DIN=${TAVROKEEP_MAN_TEXT}.lf -DOUT=${TAVROKEEP_MAN_TEXT}
                               -P ${PROJECT_SOURCE_DIR}/cmake/CrLf.cmake
                       DEPENDS ${TAVROKEEP_MAN_PAGE} ${PROJECT_SOURCE_DIR}/cmake/CrLf.cmake
                       COMMENT "Rendering the manual page as text"
                       VERBATIM)
  else()
    set(TAVROKEEP_MAN_TEXT ${TAVROKEEP_ZIP_TEXT}/tavrokeep.1)
    add_custom_command(OUTPUT ${TAVROKEEP_MAN_TEXT}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${TAVROKEEP_ZIP_TEXT}
                       COMMAND ${CMAKE_COMMAND} -DIN=${TAVROKEEP_MAN_PAGE} -DOUT=${TAVROKEEP_MAN_TEXT}
                               -P ${PROJECT_SOURCE_DIR}/cmake/CrLf.cmake
                       DEPENDS ${TAVROKEEP_MAN_PAGE} ${PROJECT_SOURCE_DIR}/cmake/CrLf.cmake
                       VERBATIM)
  endif()
  add_custom_target(tavrokeep_zip_text ALL DEPENDS ${TAVROKEEP_ZIP_TEXT}/README.md ${TAVROKEEP_MAN_TEXT})
  install(FILES ${TAVROKEEP_ZIP_TEXT}/README.md ${TAVROKEEP_MAN_TEXT} DESTINATION .)
endif()

if(WIN32)
  set(CPACK_GENERATOR ZIP)
elseif(APPLE)
  set(CPACK_GENERATOR TGZ)
else()
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_PACKAGE_NAME tavrokeep)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "tavrokeep developers")
set(CPACK_PACKAGE_CONTACT "tavrokeep developers <tavrokeep@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line backup client for a Tavro server")
# Line breaks become the continuation lines of the package's long description.
set(CPACK_PACKAGE_DESCRIPTION [=[
tavrokeep logs in to the HTTP API of a Tavro server, pages through its file
list and copies every file that the local store does not hold yet, with its
preview image, into a folder tree on disk. Run by hand or from a scheduler,
each run brings the copy up to date.
On request it mirrors the server, re-fetching changed files and offering to
delete local files that the server dropped, and fetches a database backup.]=])
set(CPACK_PACKAGE_HOMEPAGE_URL "http://${TAVROKEEP_HOMEPAGE_HOST}/backup-tavro-files.html")
set(CPACK_STRIP_FILES ON)
# Directories in the package get the usual modes whatever the builder's umask is.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The dependencies follow from the libraries the binary links: dpkg-shlibdeps reads
# them from the binary itself, so they stay right when the libraries change. Without
# it (dpkg-dev not installed) the list is given by hand for Debian 12's libraries.
find_program(TAVROKEEP_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TAVROKEEP_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libcurl4 (>= 7.80.0), libutf8proc2 (>= 2.8.0)")
  if(NOT TAVROKEEP_STATIC_CXX_RUNTIME)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libgcc-s1 (>= 3.0), libstdc++6 (>= 11)")
  endif()
endif()

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/demo-store/" "/\\\\.cache/")

include(CPack)
