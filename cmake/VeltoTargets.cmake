# Shared compile settings and the helpers every library uses.

add_library(velto_warnings INTERFACE)
target_compile_options(velto_warnings INTERFACE -Wall -Wextra -Werror
  # g++ 12 reports false maybe-uninitialized warnings inside libstdc++ (std::regex, std::function,
  # std::optional) at -O2.
  # Likewise -Wrestrict on std::string appends (GCC bug 105329).
  $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized -Wno-restrict>)

add_library(velto_sanitize INTERFACE)
if(VELTO_SANITIZE)
  list(JOIN VELTO_SANITIZE "," _velto_san)
  # Left at the build type's -O0: instrumented optimisation doubles the compile time of the
  # Beast-heavy sources, and the optimised pass runs in the release build.
  # No vptr check: the libstdc++ templates our binaries export are also called by WebKit's
  # uninstrumented code (JavaScriptCore releasing its shared pointers at teardown), whose objects
  # the check cannot see and reports as invalid.
  target_compile_options(velto_sanitize INTERFACE -fsanitize=${_velto_san} -fno-omit-frame-pointer
                                                  -fno-sanitize-recover=undefined -fno-sanitize=vptr)
  target_link_options(velto_sanitize INTERFACE -fsanitize=${_velto_san})
endif()

# Platform backends live one file per platform, named after the API they call; only the ones for
# this platform are built. Windows: _win. Elsewhere: _posix (plain POSIX), _linux (Linux-only calls),
# _x11, _pulse, _libsecret, _logind, _wine (the Windows trading platforms' Wine prefix).
function(_velto_platform_filter out_var)
  set(kept)
  foreach(f IN LISTS ARGN)
    if(NOT WIN32 AND (f MATCHES "_win\\.cpp$" OR f MATCHES "/windows/"))
      continue()
    endif()
    if(WIN32 AND (f MATCHES "_(posix|linux|x11|wayland|pipewire|gdbus|pulse|logind|wine|libsecret)\\.cpp$" OR f MATCHES "/linux/"))
      continue()
    endif()
    list(APPEND kept "${f}")
  endforeach()
  set(${out_var} "${kept}" PARENT_SCOPE)
endfunction()

# Test programs build in unity batches: their files share the gtest and gmock headers, often Asio
# and Beast too, and the templates instantiated from them, which file by file are parsed and
# generated again in each. A file that cannot share a unit with its neighbours sets
# SKIP_UNITY_BUILD_INCLUSION. 0 builds the test files one by one (quicker after touching one).
# The libraries batch too, for the same reason (their files share the Asio, Beast, GTK and JSON
# headers), in batches of their own size: a cold build on a two-core machine is mostly parsing.
set(VELTO_UNITY_BATCH 8 CACHE STRING "Test sources per unity batch; 0: no batches")
set(VELTO_UNITY_LIB_BATCH 8 CACHE STRING "Library sources per unity batch; 0: no batches")
# velto_unity(<target> [LIBRARY]): batches the target's sources, a library's in its own size.
function(velto_unity target)
  cmake_parse_arguments(ARG "LIBRARY" "" "" ${ARGN})
  set(batch ${VELTO_UNITY_BATCH})
  if(ARG_LIBRARY)
    set(batch ${VELTO_UNITY_LIB_BATCH})
  endif()
  if(batch GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                                               UNITY_BUILD_BATCH_SIZE ${batch})
    # In a batch every file is an included one, and g++ takes the types in the files' anonymous
    # namespaces, used by classes there, for header classes on internal types. No header of ours
    # has an anonymous namespace, so the warning has nothing else to find here.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# velto_discover_tests(<target> [ENV ...] [LABELS ...] [PROPERTIES name value ...]): registers the
# target's Google Test cases with CTest (discovered when CTest runs), each with a 300 s timeout, the
# environment (plus the sanitizer options in a sanitizer build) and the labels.
function(velto_discover_tests target)
  cmake_parse_arguments(ARG "" "" "ENV;LABELS;PROPERTIES" ${ARGN})
  set(env ${ARG_ENV})
  if(VELTO_SANITIZE)
    list(APPEND env "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0"
         "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ${ARG_PROPERTIES})
  # The list-valued properties go on in a file of our own that CTest reads after the discovery:
  # gtest_discover_tests flattens its PROPERTIES, so a second variable or label became a property
  # name and the tests ran with none of them.
  set(props_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake")
  file(WRITE "${props_file}"
    "foreach(t IN LISTS [==[${target}_TESTS]==])\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES ENVIRONMENT [==[${env}]==] LABELS [==[${ARG_LABELS}]==])\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${props_file}")
endfunction()

# velto_library(<name> [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...] [FAKES_DEPS ...] [TEST_ENV ...]
#               [TEST_LABELS ...] [TEST_PROPERTIES name value ...] [INTERFACE])
#
# Builds libs/<name>: sources from src/, public headers from include/, and one test executable
# from tests/*_test.cpp (plus any other tests/*.cpp helpers, except those under tests/tools/),
# registered with CTest. Sources under tests/fakes/ are the library's stand-ins that other test
# programs use too: they build once, as the static library <name>-fakes (linked with FAKES_DEPS),
# which the test executable and those programs link; FAKES_DEPS are what their headers need.
function(velto_library name)
  cmake_parse_arguments(ARG "INTERFACE" ""
                        "DEPS;PRIVATE_DEPS;TEST_DEPS;FAKES_DEPS;TEST_ENV;TEST_LABELS;TEST_PROPERTIES" ${ARGN})
  string(REPLACE "-" "_" alias "${name}")
  if(ARG_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  else()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
    _velto_platform_filter(srcs ${srcs})
    add_library(${name} STATIC ${srcs})
    velto_unity(${name} LIBRARY)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} velto_sanitize PRIVATE ${ARG_PRIVATE_DEPS} velto_warnings)
  endif()
  add_library(velto::${alias} ALIAS ${name})

  if(VELTO_BUILD_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    file(GLOB_RECURSE test_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    # tests/tools/ holds programs the tests run (each with its own main), built by the library's
    # own CMakeLists.
    list(FILTER test_srcs EXCLUDE REGEX "/tests/tools/")
    _velto_platform_filter(test_srcs ${test_srcs})
    set(fakes_srcs ${test_srcs})
    list(FILTER fakes_srcs INCLUDE REGEX "/tests/fakes/")
    list(FILTER test_srcs EXCLUDE REGEX "/tests/fakes/")
    if(fakes_srcs)
      add_library(${name}-fakes STATIC ${fakes_srcs})
      velto_unity(${name}-fakes LIBRARY)
      target_include_directories(${name}-fakes PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${name}-fakes PUBLIC ${ARG_FAKES_DEPS} velto_sanitize PRIVATE velto_warnings)
      list(APPEND ARG_TEST_DEPS ${name}-fakes)
    endif()
    if(test_srcs)
      add_executable(${name}-tests ${test_srcs})
      velto_unity(${name}-tests)
      target_include_directories(${name}-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                                       ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_link_libraries(${name}-tests PRIVATE ${name} ${ARG_TEST_DEPS} velto_testing GTest::gmock_main
                                                  velto_warnings velto_sanitize)
      target_compile_definitions(${name}-tests PRIVATE
                                 VELTO_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
      velto_discover_tests(${name}-tests ENV ${ARG_TEST_ENV} LABELS ${name} ${ARG_TEST_LABELS}
                           PROPERTIES ${ARG_TEST_PROPERTIES})
    endif()
  endif()
endfunction()

# velto_bench(<name> <source> LIBS ...): one Google Benchmark executable, built but never run by CI.
function(velto_bench name source)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} ${source})
  # bench/common/ holds what several benchmarks share (CPU pinning).
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench/common)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark velto_warnings velto_sanitize)
endfunction()
