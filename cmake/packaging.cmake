# What `cmake --install` lays out and what `cpack -G DEB` packs: the program, a link to it in its
# working directory (the program works in the directory of the path it is started by), the
# systemd unit, the man page, the sample configuration, and the site's style sheet and images
# with a first vorn.cfg that names them. The package's maintainer scripts (contrib/debian) make
# the system user and the working directory; nothing is enabled or started.
include(GNUInstallDirs)

# The working directory of the installed program: vorn.cfg, the state files, uploads.
set(OSTREL_WORKING_DIR "${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/ostrel" CACHE PATH
    "Working directory of the installed program (the systemd unit's WorkingDirectory)")
set(OSTREL_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE PATH
    "Where the systemd unit is installed, relative to the prefix")
set(OSTREL_FILE_DIR "${CMAKE_INSTALL_FULL_DATADIR}/ostrel/files")

# The unit and the first vorn.cfg as written for /usr and /var/lib/ostrel, with the paths of this
# build put in.
function(ostrel_configure_paths source target)
  file(READ ${source} text)
  string(REPLACE "/var/lib/ostrel" "${OSTREL_WORKING_DIR}" text "${text}")
  string(REPLACE "/usr/share/ostrel/files" "${OSTREL_FILE_DIR}" text "${text}")
  file(WRITE ${target} "${text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()
set(OSTREL_PACKAGING_DIR ${CMAKE_BINARY_DIR}/packaging)
ostrel_configure_paths(${PROJECT_SOURCE_DIR}/contrib/ostrel.service
                       ${OSTREL_PACKAGING_DIR}/ostrel.service)
ostrel_configure_paths(${PROJECT_SOURCE_DIR}/contrib/vorn.cfg.debian
                       ${OSTREL_PACKAGING_DIR}/vorn.cfg.debian)

install(TARGETS ostrel RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${OSTREL_PACKAGING_DIR}/ostrel.service DESTINATION ${OSTREL_SYSTEMD_UNIT_DIR})
install(FILES contrib/ostrel.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES contrib/vorn.cfg.sample README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES contrib/files/ostrel.css contrib/files/bar_fill.png contrib/files/bar_trans.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/ostrel/files)
install(FILES ${OSTREL_PACKAGING_DIR}/vorn.cfg.debian DESTINATION ${CMAKE_INSTALL_DATADIR}/ostrel)
# The link the unit starts: the working directory is where it lies.
install(CODE "
  set(link \"\$ENV{DESTDIR}${OSTREL_WORKING_DIR}/ostrel\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}${OSTREL_WORKING_DIR}\")
  file(CREATE_LINK \"${CMAKE_INSTALL_FULL_SBINDIR}/ostrel\" \"\${link}\" SYMBOLIC)
  message(STATUS \"Installing: \${link} -> ${CMAKE_INSTALL_FULL_SBINDIR}/ostrel\")
")

set(CPACK_PACKAGE_NAME ostrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ostrel maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "BitTorrent tracker that is its own web server")
set(CPACK_PACKAGE_DESCRIPTION
    "ostrel tracks the peers of BitTorrent swarms over HTTP and serves a web site of its own: \
a torrent index with search, statistics, upload and download, accounts and an admin panel.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
if(OSTREL_HOME_URL)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${OSTREL_HOME_URL})
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/contrib/debian/postinst ${PROJECT_SOURCE_DIR}/contrib/debian/prerm
    ${PROJECT_SOURCE_DIR}/contrib/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The link and the unit lie outside the prefix: the package is staged under DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_GENERATOR DEB)
include(CPack)
