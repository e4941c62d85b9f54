# cmake -DSOURCE_DIR=... -DBINARY_DIR=... [-DUPDATE_ENDPOINT=... -DUPDATE_PUBKEY=...] -P build_dist.cmake
# Builds the shipping program (the `dist` preset, its `velto` target alone) in BINARY_DIR, with
# the update host and key of the test build that asks for it. Configured once; after that the
# build re-runs CMake itself when a CMakeLists changes.
if(NOT EXISTS "${BINARY_DIR}/build.ninja")
  execute_process(COMMAND "${CMAKE_COMMAND}" --preset dist -S "${SOURCE_DIR}" -B "${BINARY_DIR}"
                          "-DVELTO_UPDATE_ENDPOINT=${UPDATE_ENDPOINT}" "-DVELTO_UPDATE_PUBKEY=${UPDATE_PUBKEY}"
                  WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE configured)
  if(NOT configured EQUAL 0)
    file(REMOVE "${BINARY_DIR}/build.ninja")
    message(FATAL_ERROR "configuring the shipping program in ${BINARY_DIR} failed")
  endif()
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BINARY_DIR}" --target velto RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "building the shipping program in ${BINARY_DIR} failed")
endif()
