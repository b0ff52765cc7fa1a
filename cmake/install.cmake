# `cmake --install build --prefix P` (and the Debian package, which is the
# same installation under /usr):
#   P/bin/                                  the nine programs, refserver, tarnwick_probe,
#                                           tarnwick_latency_probe, lossyfs and the runner as tarnwick-suite
#   P/lib/tarnwick/client/rev1, rev2        our client library, libtarnwick-db-client.so.1 and .so.2
#   P/lib/tarnwick/backends/redis/rev1, rev2  the Redis client library, same file names and sonames
#   P/lib/tarnwick/backends/postgres/rev1, rev2  the PostgreSQL client library, likewise
#   P/bin/tarnwick-client-check             the client contract's kit (docs/client-contract.md)
#   P/lib/tarnwick/contract/                its checkers, one per interface revision
#   P/include/tarnwick/client.h             the client interface a server maker's library provides
#   P/include/tarnwick/client_common/       what such a library may share with ours (header-only)
#   P/share/tarnwick/targets, configs       the target files and refserver's configurations
#   P/share/tarnwick/backends/postgres      pg-server.sh and its schema.sql, which
#                                           targets/postgres.json starts as {shareDir}/backends/postgres/pg-server.sh
#   P/share/man/man1                        a man page per program
# Each client library keeps a folder of its own: the runner picks one per
# target by putting its folder first in LD_LIBRARY_PATH. The programs carry a
# run path relative to their own folder (tarnwick_program), so an installation
# moved or unpacked under another prefix still loads its own libraries.

# Installing (and cpack) copies what is built and builds nothing first: the
# test command's plain build makes only what its tests need (plain_tests
# includes everything installed), not the whole tree.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

get_property(tarnwick_programs GLOBAL PROPERTY TARNWICK_PROGRAMS)
install(TARGETS ${tarnwick_programs} refserver tarnwick_probe tarnwick_latency_probe tarnwick_suite
  tarnwick_client_check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The kit's checkers load the library under check from LD_LIBRARY_PATH only.
install(TARGETS tarnwick_client_check_rev1 tarnwick_client_check_rev2
  RUNTIME DESTINATION ${TARNWICK_INSTALL_LIBDIR}/contract)
# The power-cut layer, where libfuse3 was found to build it.
if(TARGET lossyfs)
  install(TARGETS lossyfs RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# The build keeps the names tarnwick_suite and tarnwick_client_check (the
# tests and scripts run them so); installed, they are the commands a user types.
foreach(command tarnwick_suite tarnwick_client_check)
  string(REPLACE "_" "-" installed_name ${command})
  install(CODE "
    set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(RENAME \"\${bin}/${command}\" \"\${bin}/${installed_name}\")
    message(STATUS \"Renamed: \${bin}/${command} to ${installed_name}\")")
endforeach()

foreach(revision 1 2)
  install(TARGETS tarnwick_client_rev${revision}
    LIBRARY DESTINATION ${TARNWICK_INSTALL_LIBDIR}/client/rev${revision} NAMELINK_SKIP)
  if(TARGET tarnwick_redis_client_rev${revision})
    install(TARGETS tarnwick_redis_client_rev${revision}
      LIBRARY DESTINATION ${TARNWICK_INSTALL_LIBDIR}/backends/redis/rev${revision} NAMELINK_SKIP)
  endif()
  if(TARGET tarnwick_postgres_client_rev${revision})
    install(TARGETS tarnwick_postgres_client_rev${revision}
      LIBRARY DESTINATION ${TARNWICK_INSTALL_LIBDIR}/backends/postgres/rev${revision} NAMELINK_SKIP)
  endif()
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/harness/client.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarnwick)
install(FILES ${PROJECT_SOURCE_DIR}/client_common/rules.h ${PROJECT_SOURCE_DIR}/client_common/project_of.h
  ${PROJECT_SOURCE_DIR}/client_common/retry_pauses.h ${PROJECT_SOURCE_DIR}/client_common/calls.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarnwick/client_common)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/targets/ DESTINATION ${TARNWICK_INSTALL_SHAREDIR}/targets
  FILES_MATCHING PATTERN "*.json")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/configs/ DESTINATION ${TARNWICK_INSTALL_SHAREDIR}/configs)
# Where the build tree's {shareDir} (the checkout) has them too.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/backends/postgres/pg-server.sh
  DESTINATION ${TARNWICK_INSTALL_SHAREDIR}/backends/postgres)
install(FILES ${PROJECT_SOURCE_DIR}/backends/postgres/schema.sql
  DESTINATION ${TARNWICK_INSTALL_SHAREDIR}/backends/postgres)

include(${PROJECT_SOURCE_DIR}/cmake/man/man_pages.cmake)
