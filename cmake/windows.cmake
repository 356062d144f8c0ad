# What a Windows build adds: CLI11 and nlohmann-json from the host's header-only packages (their
# folders copied into the build tree, so that the host's /usr/include never reaches the cross
# compiler), GoogleTest built from the sources of Debian's googletest package, programs that need
# no MinGW runtime DLL, and the Wine prefix that runs the tests, made by the build.

set(ZANDREL_HOST_HEADERS /usr/include CACHE PATH
    "Where the host keeps the CLI and nlohmann header folders (copied for the cross build)")
set(ZANDREL_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")

set(staged ${PROJECT_BINARY_DIR}/staged-include)
foreach(folder IN ITEMS CLI nlohmann)
  if(EXISTS ${ZANDREL_HOST_HEADERS}/${folder})
    file(COPY ${ZANDREL_HOST_HEADERS}/${folder} DESTINATION ${staged})
  endif()
endforeach()
if(EXISTS ${staged}/CLI/CLI.hpp AND NOT TARGET CLI11::CLI11)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${staged}/CLI/..)
  set(CLI11_FOUND TRUE)
endif()
if(EXISTS ${staged}/nlohmann/json.hpp AND NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${staged})
  set(nlohmann_json_FOUND TRUE)
endif()

# Every program and the DLL carry the C and C++ runtimes and the thread library themselves.
add_link_options(-static)

if(ZANDREL_BUILD_TESTS AND EXISTS ${ZANDREL_GTEST_SOURCE}/CMakeLists.txt)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${ZANDREL_GTEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL
                   SYSTEM)
  set(GTest_FOUND TRUE) # its own CMake defines GTest::gtest and GTest::gtest_main
endif()

# Wine's first start makes its prefix, which takes a while: the build does it, once, so that no
# test pays for it (tried again when Wine's first start fails).
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(wine_prefix_env ${CMAKE_CROSSCOMPILING_EMULATOR})
  list(POP_BACK wine_prefix_env) # env and its variables, without wine
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/wine-prefix/system.reg
    COMMAND ${wine_prefix_env} sh ${PROJECT_SOURCE_DIR}/cmake/wine-prefix.sh
    COMMENT "Making the Wine prefix that runs the tests" VERBATIM)
  add_custom_target(wine_prefix ALL DEPENDS ${PROJECT_BINARY_DIR}/wine-prefix/system.reg)
endif()
