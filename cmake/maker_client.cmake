# Imported targets tarnwick_maker_client_rev1/2 for a server maker's client
# libraries, after checking that they provide what the programs call. The
# programs compile against the maker's client.h (TARNWICK_CLIENT_INCLUDE_DIR)
# when given, and the runner of such a build puts the maker's folder first in
# LD_LIBRARY_PATH (TARNWICK_MAKER_CLIENT_DIR), so that the maker's library is
# the one loaded whatever the target's clientLibraryDirs say.

# The suite judges rates: an unoptimised build would judge the compiler.
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "the build type (Release by default with a maker's library)" FORCE)
  message(STATUS "a maker's client library: CMAKE_BUILD_TYPE Release")
endif()
get_filename_component(TARNWICK_CLIENT_LIBRARY_DIR "${TARNWICK_CLIENT_LIBRARY_DIR}" ABSOLUTE)
foreach(revision 1 2)
  set(library ${TARNWICK_CLIENT_LIBRARY_DIR}/libtarnwick-db-client.so.${revision})
  if(NOT EXISTS ${library})
    message(FATAL_ERROR "TARNWICK_CLIENT_LIBRARY_DIR: no ${library}")
  endif()
  # The header the check compiles against: the maker's, or ours when none is given.
  set(include_dir ${PROJECT_SOURCE_DIR}/harness)
  if(TARNWICK_CLIENT_INCLUDE_DIR)
    if(NOT EXISTS ${TARNWICK_CLIENT_INCLUDE_DIR}/client.h)
      message(FATAL_ERROR "TARNWICK_CLIENT_INCLUDE_DIR: no ${TARNWICK_CLIENT_INCLUDE_DIR}/client.h")
    endif()
    set(include_dir ${TARNWICK_CLIENT_INCLUDE_DIR})
  endif()
  try_compile(provides_interface ${CMAKE_BINARY_DIR}/maker-client-check-${revision}
    SOURCES ${PROJECT_SOURCE_DIR}/cmake/client_interface_check.cc
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${include_dir}"
    COMPILE_DEFINITIONS -DTARNWICK_CLIENT_REVISION=${revision}
    LINK_LIBRARIES ${library} nlohmann_json::nlohmann_json
    CXX_STANDARD 20
    OUTPUT_VARIABLE check_output)
  if(NOT provides_interface)
    message(FATAL_ERROR "${library} with ${include_dir}/client.h does not provide the client interface of "
                        "harness/client.h (revision ${revision}):\n${check_output}")
  endif()
  add_library(tarnwick_maker_client_rev${revision} SHARED IMPORTED GLOBAL)
  set_target_properties(tarnwick_maker_client_rev${revision} PROPERTIES
    IMPORTED_LOCATION ${library}
    IMPORTED_SONAME libtarnwick-db-client.so.${revision}
    INTERFACE_COMPILE_DEFINITIONS TARNWICK_CLIENT_REVISION=${revision}
    INTERFACE_INCLUDE_DIRECTORIES ${include_dir}
    INTERFACE_LINK_LIBRARIES nlohmann_json::nlohmann_json)
  message(STATUS "programs of revision ${revision} link ${library}")
endforeach()
