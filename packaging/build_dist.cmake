# cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DSETTINGS=-Dname=value|-Dname=value... -P build_dist.cmake
# Builds the shipping program (the `dist` preset, its `velto` target alone) in BINARY_DIR, with
# the settings of the test build that asks for it (its update host and key, its build type and
# flags). Configured again only when those change; after that the build re-runs CMake itself
# when a CMakeLists changes.
string(REPLACE "|" ";" _settings "${SETTINGS}")
set(_stamp "${BINARY_DIR}/velto-dist-settings.txt")
set(_configured "")
if(EXISTS "${_stamp}" AND EXISTS "${BINARY_DIR}/build.ninja")
  file(READ "${_stamp}" _configured)
endif()
if(NOT _configured STREQUAL "${SETTINGS}")
  file(REMOVE "${_stamp}")
  execute_process(COMMAND "${CMAKE_COMMAND}" --preset dist -S "${SOURCE_DIR}" -B "${BINARY_DIR}" ${_settings}
                  WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE configured)
  if(NOT configured EQUAL 0)
    message(FATAL_ERROR "configuring the shipping program in ${BINARY_DIR} failed")
  endif()
  file(WRITE "${_stamp}" "${SETTINGS}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BINARY_DIR}" --target velto RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "building the shipping program in ${BINARY_DIR} failed")
endif()
