# Shared build helpers.

# Precompiled Qt headers for a target: the few headers nearly every file includes.
function(halvik_precompile target)
  target_precompile_headers(${target} PRIVATE
    <QtCore/QObject> <QtCore/QString> <QtCore/QByteArray> <QtCore/QList> <QtCore/QHash>
    <QtCore/QMap> <QtCore/QVariant> <QtCore/QLoggingCategory> <QtCore/QDebug>
    <QtCore/QFileInfo> <QtCore/QDir> <QtCore/QDateTime> <memory> <functional>)
endfunction()

# halvik_add_test(NAME <name> SOURCES <files...> [LIBS <targets...>] [LABELS ...] [TIMEOUT s] [ARGS ...])
# Builds one QtTest executable and registers it with CTest under the same name,
# labelled with its folder below test/ ("ctest -L discovery" runs the tests of
# test/libsync/discovery); ARGS (test functions, for instance) go to that entry.
# Each test links the whole GUI library statically: with its debug sections a test
# binary is ~130 MB and the tests alone fill ~13 GB, and linking takes three times
# as long. Tests keep their symbols (backtraces name functions); configure with
# -DHALVIK_TEST_DEBUG_INFO=ON to step through one in a debugger.
option(HALVIK_TEST_DEBUG_INFO "Keep debug sections in test executables" OFF)

function(halvik_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ARGS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE Qt6::Test halvik_testutils ${T_LIBS})
  if(NOT HALVIK_TEST_DEBUG_INFO)
    target_link_options(${T_NAME} PRIVATE -Wl,--strip-debug)
  endif()
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin/tests")
  halvik_add_test_run(NAME ${T_NAME} TARGET ${T_NAME} TIMEOUT "${T_TIMEOUT}" LABELS "${T_LABELS}" ARGS ${T_ARGS})
endfunction()

# halvik_add_test_run(NAME <name> TARGET <test executable> [LABELS ...] [TIMEOUT s] [ARGS ...]
#                     [ENVIRONMENT <VAR=value...>])
# One more CTest entry for a test executable, for instance for some of its test
# functions, so that CTest runs the parts of a long test side by side, or in a
# changed environment (the caller's logging rules, which must not matter);
# labelled with its folder below test/ like the test itself.
function(halvik_add_test_run)
  cmake_parse_arguments(T "" "NAME;TARGET;TIMEOUT" "LABELS;ARGS;ENVIRONMENT" ${ARGN})
  file(RELATIVE_PATH T_FOLDER "${PROJECT_SOURCE_DIR}/test" "${CMAKE_CURRENT_SOURCE_DIR}")
  list(APPEND T_LABELS "${T_FOLDER}")
  add_test(NAME ${T_NAME} COMMAND ${T_TARGET} ${T_ARGS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(environment "HALVIK_BINARY_DIR=${CMAKE_BINARY_DIR}" "HALVIK_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${T_ENVIRONMENT})
  if(T_TIMEOUT GREATER 300)
    # QtTest's own watchdog stops a test function after 300 s whatever CTest allows: a long
    # function (the agitation's seed lists) on a loaded machine gets the time given here.
    math(EXPR function_ms "(${T_TIMEOUT} - 10) * 1000")
    list(APPEND environment "QTEST_FUNCTION_TIMEOUT=${function_ms}")
  endif()
  set_tests_properties(${T_NAME} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    LABELS "${T_LABELS}"
    ENVIRONMENT "${environment}")
endfunction()

# halvik_defer_libraries(<target>): the target's calls into OpenSSL's libcrypto,
# libp11, libsodium and libfuse3 go through stubs that open those libraries on
# their first call (src/common/deferredlibraries.cpp), so a program that never
# calls them does not map and relocate them at start. The stubs are objects of
# the target, ahead of every library on its link line, and --as-needed then
# drops those libraries from what the target needs at start.
# The stubs are written for x86-64 ELF; elsewhere the libraries are linked as usual.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(HALVIK_DEFER_LIBRARIES ON)
else()
  set(HALVIK_DEFER_LIBRARIES OFF)
endif()

function(halvik_defer_libraries target)
  if(NOT HALVIK_DEFER_LIBRARIES)
    return()
  endif()
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:halvik_deferred_libraries>)
  target_link_options(${target} PRIVATE -Wl,--as-needed)
endfunction()

# halvik_soname(<variable> <library file>): the library's soname, the name the
# loader and dlopen() know it by.
function(halvik_soname variable library)
  execute_process(COMMAND "${CMAKE_OBJDUMP}" -p "${library}" OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
  if(failed OR NOT dump MATCHES "SONAME +([^\n ]+)")
    message(FATAL_ERROR "cannot read the soname of ${library}")
  endif()
  set(${variable} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# halvik_hide_symbols(<library>): the library exports only what its export macro
# marks (LODIX_EXPORT, REZIVIROR_EXPORT), the classes and functions programs,
# plug-ins and tests call, and its calls to its own exported functions are bound
# when it is linked. Each symbol the loader must look up by name costs a start
# (a vtable slot, a typeinfo, a pointer to one of the library's own functions),
# and every exported name enlarges the tables all other look-ups pass through.
# Still looked up at start, so that the process keeps one copy of each:
# - data (metaobjects, vtables, static members): a program may hold a copied one;
# - everything outside namespace FRW (cmake/interposable-symbols.list): the
#   platform layer is a static library, compiled apart with default visibility,
#   that lands in the common library, in the sync library and in programs and
#   tests that call it directly; only the loader's binding of every caller to
#   the first copy keeps one copy of its state (last error, handle tables, the
#   Windows version a test sets).
# Programs must be position independent (CMAKE_POSITION_INDEPENDENT_CODE), as
# for Qt's own libraries: a signal's address taken in a program must be the one
# the library compares with.
# An inline function or inline variable in a header that holds state must belong
# to an exported class: a hidden one has a copy in every library and program.
function(halvik_hide_symbols target)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  set(list "${PROJECT_SOURCE_DIR}/cmake/interposable-symbols.list")
  target_link_options(${target} PRIVATE "LINKER:--dynamic-list-data" "LINKER:--dynamic-list=${list}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${list}")
endfunction()

# halvik_use_library_headers(<target> <library>...): the target compiles
# against the libraries' headers as their users do (their include directories
# and compile definitions) without linking them, for the targets that take the
# libraries' code from elsewhere: built in, or from the process that loads them.
function(halvik_use_library_headers target)
  foreach(library ${ARGN})
    target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:${library},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:${library},INTERFACE_COMPILE_DEFINITIONS>)
  endforeach()
endfunction()

# halvik_plugin_uses_host_libraries(<plug-in>): a plug-in of the common and sync
# libraries (the virtual-file plug-ins) compiles against their headers but does
# not name the shared libraries as its own needs: the loader binds its calls to
# the copy the loading process already holds, the shared libraries in the
# desktop program and the tests, the built-in copy in the sync driver
# (halvik_build_libraries_in). Naming them would make the driver map the
# shared libraries beside its own copy when it opens a plug-in: two of every
# static object (global statics, logging categories, the registries), each half
# of the process seeing another. The plug-in's symbols are all bound when it is
# opened, so a process without the libraries refuses it at load with the
# missing name instead of stopping at its first call.
function(halvik_plugin_uses_host_libraries target)
  halvik_use_library_headers(${target} halvik-reziviror halvik-vudav_lodix)
  # What the libraries pass on to their users, but the libraries themselves and
  # the platform layer: its functions come from the host's copy too, as they
  # came from the common library's when the plug-in named it.
  target_link_libraries(${target} PRIVATE Qt6::Core Qt6::Concurrent Qt6::Network)
  target_link_options(${target} PRIVATE "LINKER:-z,now")
endfunction()

# halvik_build_libraries_in(<program>): the program holds the common and sync
# libraries' own objects (the very objects of the shared libraries, all of
# them) instead of loading the shared libraries: the loader then has two
# objects fewer to map and relocate and looks none of their symbols up by
# name, which is most of a short program's start (the sync driver's empty
# run). The program exports the libraries' symbols to the plug-ins it opens
# (halvik_plugin_uses_host_libraries), and links the libraries' other
# libraries itself, with the stubs that open libcrypto, libp11, libsodium and
# libfuse3 on first use.
function(halvik_build_libraries_in target)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:halvik-vudav_lodix> $<TARGET_OBJECTS:halvik-reziviror>)
  halvik_use_library_headers(${target} halvik-reziviror halvik-vudav_lodix)
  target_link_libraries(${target} PRIVATE
    Qt6::Core Qt6::Concurrent Qt6::Network halvik_platform
    SQLite::SQLite3 ZLIB::ZLIB OpenSSL::Crypto OpenSSL::SSL PkgConfig::SODIUM PkgConfig::LIBP11)
  # Only the libraries' exported symbols, not the program's own.
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  halvik_defer_libraries(${target})
endfunction()
