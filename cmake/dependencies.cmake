# Third-party libraries, all from Debian packages.

# nlohmann/json: the cross compiler gets a folder that holds only nlohmann/,
# never the whole of /usr/include.
set(KESTROVA_JSON_INCLUDE ${PROJECT_BINARY_DIR}/json-include)
if(NOT EXISTS ${KESTROVA_JSON_INCLUDE}/nlohmann)
  file(MAKE_DIRECTORY ${KESTROVA_JSON_INCLUDE})
  file(CREATE_LINK /usr/include/nlohmann ${KESTROVA_JSON_INCLUDE}/nlohmann SYMBOLIC)
endif()
add_library(kestrova_json INTERFACE)
target_include_directories(kestrova_json SYSTEM INTERFACE ${KESTROVA_JSON_INCLUDE})

# libgcrypt (static on Windows: NAMES libgcrypt.a first, or the import library wins).
if(WIN32)
  find_library(GCRYPT_LIBRARY NAMES libgcrypt.a gcrypt REQUIRED)
  find_library(GPGERROR_LIBRARY NAMES libgpg-error.a gpg-error REQUIRED)
  find_path(GCRYPT_INCLUDE_DIR gcrypt.h REQUIRED)
  add_library(kestrova_gcrypt INTERFACE)
  target_include_directories(kestrova_gcrypt SYSTEM INTERFACE ${GCRYPT_INCLUDE_DIR})
  target_link_libraries(kestrova_gcrypt INTERFACE ${GCRYPT_LIBRARY} ${GPGERROR_LIBRARY} ws2_32)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
  add_library(kestrova_gcrypt INTERFACE)
  target_link_libraries(kestrova_gcrypt INTERFACE PkgConfig::GCRYPT)
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
  add_library(kestrova_curl INTERFACE)
  target_link_libraries(kestrova_curl INTERFACE PkgConfig::CURL)
endif()

find_package(Threads REQUIRED)

if(KESTROVA_TESTS)
  if(WIN32)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  else()
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)
endif()
