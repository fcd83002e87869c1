# Every third-party library comes from Debian's packages (scripts/setup.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(date REQUIRED)          # date::date-tz, zone database lookups
pkg_check_modules(LIBXCRYPT REQUIRED IMPORTED_TARGET libxcrypt)
if(FRAMESTASH_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
find_package(nlohmann_json REQUIRED)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
find_package(OpenSSL REQUIRED)
pkg_check_modules(LIBMAGIC REQUIRED IMPORTED_TARGET libmagic)
find_package(Boost 1.81 REQUIRED COMPONENTS url)  # Beast/Asio HTTP server, URL parsing
find_package(CURL REQUIRED)          # release downloads of the managed tools
# Debian's libzip CMake package names tools from another package (zipcmp),
# so its pkg-config file is used instead.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)  # the deno release archive
find_package(simdjson REQUIRED)       # fast validating reads of info.json
if(FRAMESTASH_FUZZ)
  # The fuzz build compiles toml++ from its headers rather than linking
  # Debian's library, so that the sanitizers see inside the parser.
  add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED)
  target_compile_definitions(tomlplusplus::tomlplusplus INTERFACE TOML_HEADER_ONLY=1)
else()
  find_package(tomlplusplus REQUIRED)   # item marker files
endif()
if(FRAMESTASH_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
