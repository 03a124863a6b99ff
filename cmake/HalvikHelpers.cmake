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
