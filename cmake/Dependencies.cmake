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
find_package(simdjson REQUIRED)       # fast validating reads of info.json
find_package(tomlplusplus REQUIRED)   # item marker files
if(FRAMESTASH_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
