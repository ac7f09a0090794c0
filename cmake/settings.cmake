# Deployment settings, built into the program through a generated header.
# A release build refuses to configure without the operators' key; test and
# demo builds pass their own values.
set(KESTROVA_SITE_HOST "localhost:8443" CACHE STRING "Website host (and port): the origin https://HOST/")
set(KESTROVA_CDN_HOST "localhost:8444" CACHE STRING "CDN host (and port)")
set(KESTROVA_CLIENT_PAGE "https://localhost:8443/full-client.html" CACHE STRING "Full-client download page")
set(KESTROVA_UPDATER_KEY "" CACHE STRING "Updater verification key: 64 lower-case hex digits")
set(KESTROVA_COMPAT_LOCALIZATION_SHA256 "0000000000000000000000000000000000000000000000000000000000000000"
    CACHE STRING "Expected digest of the standard Russian localization file")
# Placeholder digests differ from each other, so that test builds can tell
# the two catalog profiles apart.
set(KESTROVA_COMPAT_FILE_SHA256 "1111111111111111111111111111111111111111111111111111111111111111"
    CACHE STRING "Expected digest of the compatibility localization file")
set(KESTROVA_LAUNCHER_VERSION "1.0.8.0" CACHE STRING "Version text of this launcher build")
option(KESTROVA_LOCAL_TEST_BUILD
       "A launcher for tests and the demo on this machine: its hosts may be localhost" OFF)

# A key given is a key somebody signs with: such a launcher must not go out
# pointing at this machine (the defaults are localhost).
if(NOT KESTROVA_UPDATER_KEY STREQUAL "" AND WIN32 AND CMAKE_BUILD_TYPE STREQUAL "Release"
   AND NOT KESTROVA_LOCAL_TEST_BUILD)
  set(local_settings "")
  foreach(var KESTROVA_SITE_HOST KESTROVA_CDN_HOST KESTROVA_CLIENT_PAGE)
    # The host of a host[:port] or of an https:// address.
    string(REGEX REPLACE "^[a-zA-Z]+://" "" host "${${var}}")
    string(REGEX REPLACE "[/?#].*$" "" host "${host}")
    string(REGEX REPLACE ":[0-9]*$" "" host "${host}")
    string(TOLOWER "${host}" host)
    if(host STREQUAL "" OR host MATCHES "^(localhost|localhost\\.|.*\\.localhost|127\\.[0-9.]+|0\\.0\\.0\\.0|\\[::1?\\]|::1?)$")
      string(APPEND local_settings "\n  ${var} is \"${${var}}\"")
    endif()
  endforeach()
  if(NOT local_settings STREQUAL "")
    message(FATAL_ERROR "A release launcher with the updater key KESTROVA_UPDATER_KEY must name the operators' "
                        "servers, not this machine:${local_settings}\n"
                        "Give -DKESTROVA_SITE_HOST=, -DKESTROVA_CDN_HOST= and -DKESTROVA_CLIENT_PAGE= (docs/operators.md, "
                        "section 3), or, for a build that only tests and demonstrates on this machine, "
                        "-DKESTROVA_LOCAL_TEST_BUILD=ON.")
  endif()
endif()

if(KESTROVA_UPDATER_KEY STREQUAL "")
  if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT KESTROVA_TESTS)
    message(FATAL_ERROR "A release build needs -DKESTROVA_UPDATER_KEY=<64 hex digits>")
  endif()
  # Development builds verify against a random value made once per build
  # tree: nobody holds a private key for it (a published test-vector key
  # would let anyone sign). Tests that sign pass their own keys explicitly.
  if(NOT KESTROVA_DEV_UPDATER_KEY)
    string(RANDOM LENGTH 64 ALPHABET 0123456789abcdef dev_key)
    set(KESTROVA_DEV_UPDATER_KEY "${dev_key}" CACHE INTERNAL "Random verification key of this build tree")
  endif()
  set(KESTROVA_UPDATER_KEY "${KESTROVA_DEV_UPDATER_KEY}")
endif()

# A refused value is taken out of the cache again, so that the next
# configure of the same build folder starts from the default instead of
# failing on it once more.
function(kestrova_refuse_setting var why)
  set(given "${${var}}")
  unset(${var} CACHE)
  message(FATAL_ERROR "${var} is \"${given}\": ${why}")
endfunction()
foreach(var KESTROVA_UPDATER_KEY KESTROVA_COMPAT_LOCALIZATION_SHA256 KESTROVA_COMPAT_FILE_SHA256)
  string(LENGTH "${${var}}" len)
  if(NOT ${var} MATCHES "^[0-9a-f]+$" OR NOT len EQUAL 64)
    set(how "")
    if(var MATCHES "COMPAT")
      set(how " A release without a compatibility file leaves both KESTROVA_COMPAT_LOCALIZATION_SHA256 and KESTROVA_COMPAT_FILE_SHA256 out (the defaults match no file).")
    endif()
    kestrova_refuse_setting(${var} "must be 64 lower-case hexadecimal digits.${how}")
  endif()
endforeach()
if(NOT KESTROVA_LAUNCHER_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
  kestrova_refuse_setting(KESTROVA_LAUNCHER_VERSION "must have four numeric parts, like 1.0.9.0")
endif()
string(REPLACE "." "," KESTROVA_LAUNCHER_VERSION_COMMAS "${KESTROVA_LAUNCHER_VERSION}")

configure_file(${PROJECT_SOURCE_DIR}/app/links/settings.h.in
               ${PROJECT_BINARY_DIR}/generated/links/settings.h @ONLY)
