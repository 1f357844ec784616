# Shared compile settings, third-party targets and the helpers every folder uses.

# Every compile goes through ccache when it is installed; its cache lives outside the tree
# (scripts/test and scripts/run point CCACHE_DIR at ~/.cache/ostrelle/ccache).
option(OSTRELLE_CCACHE "Compile through ccache when it is installed" ON)
if(OSTRELLE_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(OSTRELLE_CCACHE_PROGRAM ccache)
  if(OSTRELLE_CCACHE_PROGRAM)
    # Keyed relative to the tree, so that another clone or build folder on the same machine (CI
    # builds a fresh clone) finds what earlier builds compiled. The build folder is left out of
    # the key too: debug information then names it relatively, which the debuggers follow.
    set(_launcher /usr/bin/env "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}" CCACHE_NOHASHDIR=true
        "${OSTRELLE_CCACHE_PROGRAM}")
    set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
  endif()
endif()

set(OSTRELLE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
    -Wimplicit-fallthrough)
if(OSTRELLE_WERROR)
  list(APPEND OSTRELLE_WARNINGS -Werror)
  # GCC's maybe-uninitialized misfires on a std::variant moved through an error path (GCC bug
  # 80635): still shown, never fatal.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND OSTRELLE_WARNINGS -Wno-error=maybe-uninitialized)
  endif()
endif()

# Sanitizer and fuzz builds keep line tables only (-g1): their reports name file and line, and
# they compile a quarter faster than with full debug information.
if(OSTRELLE_SANITIZE STREQUAL "thread")
  # Boost.Asio's fences are outside what the sanitizer models; its own code is not what the
  # sanitizer run checks.
  add_compile_options(-fsanitize=thread -g1 -O1)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
  add_link_options(-fsanitize=thread)
elseif(OSTRELLE_SANITIZE STREQUAL "address")
  # Unoptimised: it compiles in half the time of -O1, and the tests it runs wait more than they
  # compute.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g1 -O0)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT OSTRELLE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "OSTRELLE_SANITIZE must be empty, 'thread' or 'address'")
endif()
# clang links the address sanitizer's runtime statically, and its operator new clashes with the
# tests' allocation counter; the shared runtime (as GCC links it) lets the program's own
# definitions win. (clang-14's shared thread sanitizer runtime crashes at start here, so that build
# stays on GCC.)
if(OSTRELLE_SANITIZE STREQUAL "address" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=libclang_rt.asan-x86_64.so
                  OUTPUT_VARIABLE _runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(_runtime_dir "${_runtime}" DIRECTORY)
  add_link_options(-shared-libsan "-Wl,-rpath,${_runtime_dir}")
endif()

if(OSTRELLE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "OSTRELLE_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -g1 -O1)
  add_link_options(-fsanitize=address,undefined)
endif()

# Header-only libraries from Debian are used in both builds. The Windows build must not see
# /usr/include as a whole, so it gets a folder that links only these libraries' headers.
add_library(ostrelle_thirdparty INTERFACE)
if(WIN32)
  set(_hdr "${CMAKE_BINARY_DIR}/thirdparty-include")
  file(MAKE_DIRECTORY "${_hdr}")
  foreach(_dir fmt tl nlohmann toml++ boost)
    if(EXISTS "/usr/include/${_dir}" AND NOT EXISTS "${_hdr}/${_dir}")
      file(CREATE_LINK "/usr/include/${_dir}" "${_hdr}/${_dir}" SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(ostrelle_thirdparty SYSTEM INTERFACE "${_hdr}")
  target_compile_definitions(ostrelle_thirdparty INTERFACE FMT_HEADER_ONLY=1 UNICODE _UNICODE
                             WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
else()
  find_package(fmt REQUIRED)
  target_link_libraries(ostrelle_thirdparty INTERFACE fmt::fmt)
endif()

# GoogleTest from Debian's source package, built with this toolchain and these sanitizers.
if(NOT OSTRELLE_FUZZ AND NOT TARGET gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
endif()

# Most of a unit's compile time is the standard library and the header-only libraries, so each
# target compiles its sources a few at a time as one unit. The grouping files live in the build
# folder and include the sources by paths relative to it: another clone then writes the same files
# and its compiles hit the compiler cache. Generated and non-C++ sources compile on their own. Two
# files of one target therefore cannot both define a file-local name.
option(OSTRELLE_UNITY "Compile each target's sources in groups of a few" ON)
set(OSTRELLE_UNITY_GROUP 8 CACHE STRING "Most sources compiled as one unit")
# GCC takes an included source for a header and warns of its classes holding file-local types.
if(OSTRELLE_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND OSTRELLE_WARNINGS -Wno-subobject-linkage)
endif()

# ostrelle_unity_sources(target OUT_VAR sources...): the sources to compile for `target`.
function(ostrelle_unity_sources target out)
  set(_single "")
  set(_grouped "")
  foreach(_s IN LISTS ARGN)
    get_filename_component(_abs "${_s}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_source_file_property(_generated "${_s}" GENERATED)
    if(NOT OSTRELLE_UNITY OR NOT _s MATCHES "\\.cpp$" OR _generated
       OR NOT _abs MATCHES "^${PROJECT_SOURCE_DIR}/")
      list(APPEND _single "${_s}")
    else()
      list(APPEND _grouped "${_abs}")
    endif()
  endforeach()
  list(LENGTH _grouped _count)
  if(_count LESS 2)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  # Even groups: nine sources make groups of five and four, not eight and one.
  math(EXPR _groups "(${_count} + ${OSTRELLE_UNITY_GROUP} - 1) / ${OSTRELLE_UNITY_GROUP}")
  math(EXPR _size "(${_count} + ${_groups} - 1) / ${_groups}")
  # At the build folder's top, where the compiles run: the included files' names (in line tables
  # and log lines) then read as the sources' own paths relative to the build folder.
  set(_units "")
  math(EXPR _last "${_groups} - 1")
  foreach(_index RANGE ${_last})
    math(EXPR _first "${_index} * ${_size}")
    if(_first GREATER_EQUAL _count)
      break()
    endif()
    list(SUBLIST _grouped ${_first} ${_size} _members)
    set(_text "")
    foreach(_abs IN LISTS _members)
      file(RELATIVE_PATH _rel "${CMAKE_BINARY_DIR}" "${_abs}")
      string(APPEND _text "#include \"${_rel}\"\n")
    endforeach()
    set(_unit "${CMAKE_BINARY_DIR}/${target}.unity${_index}.cpp")
    file(CONFIGURE OUTPUT "${_unit}" CONTENT "${_text}" @ONLY)
    list(APPEND _units "${_unit}")
  endforeach()
  set(${out} ${_units} ${_single} PARENT_SCOPE)
endfunction()

# ostrelle_library(name SOURCES ... [DEPS ...]): a static library of the project's own code.
function(ostrelle_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  ostrelle_unity_sources(${name} _sources ${ARG_SOURCES})
  add_library(${name} STATIC ${_sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(${name} PRIVATE ${OSTRELLE_WARNINGS})
  target_link_libraries(${name} PUBLIC ostrelle_thirdparty ${ARG_DEPS})
endfunction()

# Test binaries are named after their folder under tests/: "<folder>[_<part>]_tests" (Wine-only
# ones "<folder>_win32_tests"), fuzzers "<folder>_<reader>_fuzzer". Checked so that one scheme holds.
function(ostrelle_check_test_name name suffix)
  file(RELATIVE_PATH _rel "${PROJECT_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "/.*" "" _folder "${_rel}")
  if(NOT name MATCHES "^${_folder}(_[a-z0-9]+)*_${suffix}$")
    message(FATAL_ERROR "${name}: a binary in tests/${_rel} is named ${_folder}[_<part>]_${suffix}")
  endif()
endfunction()

# ostrelle_test(name SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds]): one GoogleTest
# executable, run by CTest (under Wine in the Windows build). Labels that scripts/test acts on:
#   tsan     also run under ThreadSanitizer (the tsan_tests target builds these)
#   no_asan  left out of the AddressSanitizer run (the asan_tests target builds all others and
#            labels them asan)
#   slow     left out when OSTRELLE_TEST_SKIP names "slow" (quick local runs)
function(ostrelle_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  ostrelle_check_test_name(${name} tests)
  if(OSTRELLE_FUZZ)
    return()
  endif()
  ostrelle_unity_sources(${name} _sources ${ARG_SOURCES})
  add_executable(${name} ${_sources})
  target_compile_options(${name} PRIVATE ${OSTRELLE_WARNINGS})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    # scripts/wine-run ends the program first, so that the log says it timed out under Wine.
    math(EXPR _wine_timeout "${ARG_TIMEOUT} - 30")
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "OSTRELLE_WINE_TIMEOUT=${_wine_timeout}")
  endif()
  # "asan" marks what the asan_tests target builds, so that the AddressSanitizer run selects
  # exactly those and never a test of a program it did not build.
  if(NOT "no_asan" IN_LIST ARG_LABELS)
    list(APPEND ARG_LABELS asan)
    set_property(GLOBAL APPEND PROPERTY OSTRELLE_ASAN_TESTS ${name})
  endif()
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if("tsan" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY OSTRELLE_TSAN_TESTS ${name})
  endif()
endfunction()

# ostrelle_fuzzer(name SOURCES ... [DEPS ...]): a libFuzzer target, built only with OSTRELLE_FUZZ.
function(ostrelle_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  ostrelle_check_test_name(${name} fuzzer)
  if(NOT OSTRELLE_FUZZ)
    return()
  endif()
  ostrelle_unity_sources(${name} _sources ${ARG_SOURCES})
  add_executable(${name} ${_sources})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY OSTRELLE_FUZZERS ${name})
endfunction()

# The cache folder scripts/setup fills outside the tree (ONNX Runtime, Windows builds of Debian
# source packages); found the way scripts/setup chooses it.
if(DEFINED ENV{OSTRELLE_CACHE})
  set(_cache_default "$ENV{OSTRELLE_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_cache_default "$ENV{XDG_CACHE_HOME}/ostrelle")
else()
  set(_cache_default "$ENV{HOME}/.cache/ostrelle")
endif()
set(OSTRELLE_CACHE_DIR "${_cache_default}" CACHE PATH "Folder scripts/setup fills with dependencies")

# libsodium, one library on both builds: Debian's libsodium-dev on Linux; on Windows the static
# build that scripts/setup makes from Debian's source package.
add_library(ostrelle_sodium INTERFACE)
if(WIN32)
  set(_sodium "${OSTRELLE_CACHE_DIR}/mingw-w64-x86_64/libsodium")
  if(NOT EXISTS "${_sodium}/lib/libsodium.a")
    message(FATAL_ERROR "libsodium for Windows is missing in ${_sodium}; run scripts/setup")
  endif()
  target_include_directories(ostrelle_sodium SYSTEM INTERFACE "${_sodium}/include")
  target_compile_definitions(ostrelle_sodium INTERFACE SODIUM_STATIC=1)
  # Its random numbers come from advapi32.
  target_link_libraries(ostrelle_sodium INTERFACE "${_sodium}/lib/libsodium.a" advapi32)
else()
  find_path(SODIUM_INCLUDE_DIR sodium.h REQUIRED)
  find_library(SODIUM_LIBRARY sodium REQUIRED)
  target_include_directories(ostrelle_sodium SYSTEM INTERFACE "${SODIUM_INCLUDE_DIR}")
  target_link_libraries(ostrelle_sodium INTERFACE "${SODIUM_LIBRARY}")
endif()
