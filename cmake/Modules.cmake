# framestash_module(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Declares the static library framestash_<name> for src/<name>. Headers are
# included as "<module>/<header>.h" from the src/ root.
function(framestash_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(framestash_${name} STATIC ${ARG_SOURCES})
  target_include_directories(framestash_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(framestash_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# framestash_test(<module> SOURCES ... [DEPS ...])
# One GoogleTest binary per module, each case registered with CTest.
function(framestash_test module)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target ${module}_test)
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    FRAMESTASH_BINARY="$<TARGET_FILE:framestash>"
    FRAMESTASH_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    FRAMESTASH_ARCH="${CMAKE_SYSTEM_PROCESSOR}")
  add_dependencies(${target} framestash)
  # The timeout only catches a hang. A test that runs the real yt-dlp a few
  # times needs some 15 s of CPU, which on a small machine busy with other
  # work can stretch past five minutes of wall time.
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 1200)
endfunction()
