# The Debian package: `cpack -G DEB` in the build folder (or
# `cpack -G DEB --config build/CPackConfig.cmake`) makes
# tarnwick-suite_VERSION_ARCH.deb, the installation of cmake/install.cmake
# under /usr, stripped.
#
# Depends: what dpkg-shlibdeps finds the binaries link (the C and C++ runtime,
# Thrift, SQLite, hiredis, libpq). Recommends: what the runner uses
# when present: gnuplot for the page's charts, redis-server for the Redis
# target, postgresql for the PostgreSQL target, fuse3 and nftables for
# nemeses. Nothing needed to build or test is required.
set(CPACK_PACKAGE_NAME tarnwick-suite)
set(CPACK_PACKAGE_VENDOR "tarnwick load-test developers")
set(CPACK_PACKAGE_CONTACT "tarnwick load-test developers <dev@tarnwick.invalid>"
    CACHE STRING "the package's Maintainer field")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "load tests that judge whether a tarnwick database server keeps its promises")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[Nine console programs put a running tarnwick database server under load
and judge, from what they read back, whether it keeps its promises:
documents evicted under a memory cap come back intact, pinned collections
stay in memory, acknowledged inserts survive a crash, followers replicate
everything, projects stay isolated. tarnwick-suite starts the servers of a
target (the reference server refserver, Redis, PostgreSQL, or a file describing your
own), runs the programs, applies faults from outside and writes reports.]=])
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# iproute2 (ip, tc) sets up the network nemeses beside nftables.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnuplot-nox | gnuplot, redis-server, postgresql, fuse3, nftables, iproute2")
# Directories a package adds under /usr are root's, mode 755, as dpkg expects.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# /usr/share/doc/tarnwick-suite: the README and the changelog a Debian package carries.
set(TARNWICK_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_PACKAGE_NAME})
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)  # SOURCE_DATE_EPOCH when set
file(WRITE ${CMAKE_BINARY_DIR}/debian/changelog
"${CPACK_PACKAGE_NAME} (${PROJECT_VERSION}) unstable; urgency=medium

  * Built from the tarnwick load-test suite's source with CPack.

 -- ${CPACK_PACKAGE_CONTACT}  ${changelog_date}
")
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
  COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/debian/changelog > ${CMAKE_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog)
add_custom_target(tarnwick_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/debian/changelog.gz ${PROJECT_SOURCE_DIR}/README.md
  ${PROJECT_SOURCE_DIR}/docs/client-contract.md DESTINATION ${TARNWICK_INSTALL_DOCDIR})

include(CPack)
