# Script mode: fetches one file out of an npm package and checks the package.
#
#   cmake -DNPM=<npm> -DPACKAGE=<name@version> -DINTEGRITY=sha512-<base64>
#         -DMEMBER=<path inside the tarball> -DWORK_DIR=<scratch dir>
#         -DOUTPUT=<destination file> -P FetchNpmFile.cmake
#
# The tarball comes from `npm pack`, so npm's own registry settings, proxy and
# cache apply. Its SHA-512 must equal INTEGRITY, the Subresource Integrity text
# that the registry publishes for that version ("dist.integrity"), before
# anything is extracted. OUTPUT is written last, so a failed run leaves no
# output behind and the next build tries again.
cmake_minimum_required(VERSION 3.25)

foreach(var NPM PACKAGE INTEGRITY MEMBER WORK_DIR OUTPUT)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "FetchNpmFile.cmake: ${var} is not set")
  endif()
endforeach()

# Decodes standard base64 (with or without padding) into lowercase hex.
function(base64_to_hex input out_var)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  set(digits 0 1 2 3 4 5 6 7 8 9 a b c d e f)
  string(REGEX REPLACE "=+$" "" input "${input}")
  string(LENGTH "${input}" length)
  set(hex "")
  set(acc 0)
  set(bits 0)
  if(length GREATER 0)
    math(EXPR last "${length} - 1")
    foreach(i RANGE 0 ${last})
      string(SUBSTRING "${input}" ${i} 1 c)
      string(FIND "${alphabet}" "${c}" value)
      if(value LESS 0)
        message(FATAL_ERROR "${PACKAGE}: the recorded integrity \"${INTEGRITY}\" is not valid base64")
      endif()
      math(EXPR acc "((${acc} << 6) | ${value}) & 65535")
      math(EXPR bits "${bits} + 6")
      if(bits GREATER_EQUAL 8)
        math(EXPR bits "${bits} - 8")
        math(EXPR high "(${acc} >> (${bits} + 4)) & 15")
        math(EXPR low "(${acc} >> ${bits}) & 15")
        list(GET digits ${high} h)
        list(GET digits ${low} l)
        string(APPEND hex "${h}${l}")
      endif()
    endforeach()
  endif()
  set(${out_var} "${hex}" PARENT_SCOPE)
endfunction()

if(NOT INTEGRITY MATCHES "^sha512-([A-Za-z0-9+/]+=*)$")
  message(FATAL_ERROR "${PACKAGE}: the recorded integrity \"${INTEGRITY}\" is not a sha512-<base64> text")
endif()
base64_to_hex("${CMAKE_MATCH_1}" expected)
string(LENGTH "${expected}" expected_length)
if(NOT expected_length EQUAL 128)
  message(FATAL_ERROR "${PACKAGE}: the recorded integrity \"${INTEGRITY}\" does not hold a 64-byte SHA-512 digest")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/pack")
execute_process(
  COMMAND "${NPM}" pack "${PACKAGE}" --pack-destination "${WORK_DIR}/pack" --loglevel=error --no-fund --no-audit
  WORKING_DIRECTORY "${WORK_DIR}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE npm_output
  ERROR_VARIABLE npm_output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "could not fetch ${PACKAGE} with `npm pack` (exit status ${result}); "
                      "the build needs the npm registry for it.\n${npm_output}")
endif()
file(GLOB tarballs "${WORK_DIR}/pack/*.tgz")
list(LENGTH tarballs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "could not fetch ${PACKAGE}: `npm pack` left ${count} tarballs in ${WORK_DIR}/pack")
endif()

file(SHA512 "${tarballs}" actual)
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "${PACKAGE}: the tarball's SHA-512 does not match the recorded integrity\n"
                      "  recorded: ${INTEGRITY} (${expected})\n"
                      "  fetched:  ${actual}\n"
                      "Refusing to use it.")
endif()

file(ARCHIVE_EXTRACT INPUT "${tarballs}" DESTINATION "${WORK_DIR}/extract" PATTERNS "${MEMBER}")
if(NOT EXISTS "${WORK_DIR}/extract/${MEMBER}")
  message(FATAL_ERROR "${PACKAGE}: the tarball holds no ${MEMBER}")
endif()
get_filename_component(output_dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${output_dir}")
file(COPY_FILE "${WORK_DIR}/extract/${MEMBER}" "${OUTPUT}.tmp")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
