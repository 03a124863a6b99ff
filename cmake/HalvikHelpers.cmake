# Shared build helpers.

# Precompiled Qt headers for a target: the few headers nearly every file includes.
function(halvik_precompile target)
  target_precompile_headers(${target} PRIVATE
    <QtCore/QObject> <QtCore/QString> <QtCore/QByteArray> <QtCore/QList> <QtCore/QHash>
    <QtCore/QMap> <QtCore/QVariant> <QtCore/QLoggingCategory> <QtCore/QDebug>
    <QtCore/QFileInfo> <QtCore/QDir> <QtCore/QDateTime> <memory> <functional>)
endfunction()

# The libraries compile their sources in batches, one compiler run a batch:
# the Qt and project headers are parsed, and the Qt templates all files use are
# instantiated and compiled, once per batch instead of once per file, which cuts
# a build from scratch by about a third. Thirty-two files a batch cost a sixth
# less CPU than eight. Rebuilding after a change to one file recompiles its
# batch; configure with -DHALVIK_UNITY_BUILD=OFF to compile file by file while
# editing (or with a smaller HALVIK_UNITY_BATCH_SIZE).
option(HALVIK_UNITY_BUILD "Compile the libraries' sources in batches" ON)
set(HALVIK_UNITY_BATCH_SIZE 32 CACHE STRING "Library source files compiled together in one batch")
function(halvik_unity target)
  if(HALVIK_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${HALVIK_UNITY_BATCH_SIZE})
  endif()
endfunction()

# The precompiled headers the tests share, each compiled once by a small
# program of its own (test/testutils): the core one, QtCore and QtTest's case
# machinery, for every test; the GUI one adds Qt Gui, Widgets, Qml and Quick for
# the tests of the program library. A precompiled header is used only where
# the compiler sees the same macros as where it was made, so tests leave out
# QtTest's per-folder QT_TESTCASE_BUILDDIR and QT_TESTCASE_SOURCEDIR (find
# test data from HALVIK_SOURCE_DIR instead); a test the header does not fit
# (other options) compiles more slowly, and the compiler says why.
#
# Tests keep their symbols (backtraces name functions) but are compiled without
# debug sections and without optimisation, which cuts their compile time to
# less than half (the libraries they test keep the build type's, so the tests
# run as fast: their own code only drives the libraries); configure with
# -DHALVIK_TEST_DEBUG_INFO=ON to step through one in a debugger.
option(HALVIK_TEST_DEBUG_INFO "Build test executables with the build type's debug sections and optimisation" OFF)
set(HALVIK_TEST_COMPILE_OPTIONS -UQT_TESTCASE_BUILDDIR -UQT_TESTCASE_SOURCEDIR -Winvalid-pch)
if(NOT HALVIK_TEST_DEBUG_INFO)
  list(APPEND HALVIK_TEST_COMPILE_OPTIONS -g0 -O0)
endif()
set(HALVIK_TEST_PCH_CORE
  <QtCore/QObject> <QtCore/QString> <QtCore/QStringList> <QtCore/QByteArray> <QtCore/QList>
  <QtCore/QHash> <QtCore/QMap> <QtCore/QSet> <QtCore/QVariant> <QtCore/QUrl> <QtCore/QUuid>
  <QtCore/QDateTime> <QtCore/QDir> <QtCore/QFile> <QtCore/QFileInfo> <QtCore/QTemporaryDir>
  <QtCore/QJsonArray> <QtCore/QJsonDocument> <QtCore/QJsonObject> <QtCore/QCborMap>
  <QtCore/QCborArray> <QtCore/QAbstractItemModel> <QtCore/QCoreApplication> <QtCore/QTimer>
  <QtCore/QEventLoop> <QtCore/QLoggingCategory> <QtCore/QDebug> <QtCore/QRegularExpression>
  <QtCore/QProcess> <QtCore/QThread> <QtCore/QPointer>
  <QtTest/qtestcase.h> <QtTest/qtestdata.h> <QtTest/qbenchmark.h> <QtTest/qsignalspy.h>
  <memory> <functional> <optional> <vector> <map> <algorithm>)
set(HALVIK_TEST_PCH_GUI
  <QtGui/QColor> <QtGui/QIcon> <QtGui/QImage> <QtGui/QPixmap> <QtGui/QGuiApplication>
  <QtGui/QStandardItemModel> <QtWidgets/QApplication> <QtWidgets/QWidget> <QtWidgets/QDialog>
  <QtWidgets/QAbstractButton> <QtWidgets/QLabel> <QtWidgets/QLineEdit> <QtWidgets/QMenu>
  <QtQml/QQmlEngine> <QtQml/QQmlComponent> <QtQml/QQmlContext> <QtQml/QJSValue>
  <QtQuick/QQuickItem> <QtQuick/QQuickWindow>)

# halvik_add_test(NAME <name> SOURCES <files...> [LIBS <targets...>] [LABELS ...] [TIMEOUT s] [ARGS ...]
#                 [INCLUDES <dirs...>] [DEFINITIONS <macros...>] [GROUP <word>])
# Adds a QtTest class to its folder's test program and registers it with CTest
# under its name, labelled with its folder below test/ ("ctest -L discovery"
# runs the tests of test/libsync/discovery); ARGS (test functions, for
# instance) go to that entry. The test file ends with HALVIK_TEST_MAIN (or its
# GUI and GUILESS forms, see testutils/testmain.h) instead of QTEST_MAIN.
#
# The tests of a folder share one program (tests_<folder>, in bin/tests), so
# the Qt and project templates they all use are compiled and linked once per
# folder instead of once per test; its first argument names the test to run
# (the test file's name). The program links the LIBS, and is compiled with the
# INCLUDES and DEFINITIONS, of all its tests. GROUP puts a test into a program
# of its own in the folder (tests_<folder>_<word>), for one that needs other
# libraries linked or a folder of its own. <name> stays a build target, which
# builds the program and whatever add_dependencies(<name> ...) adds (helper
# programs, plug-ins); halvik_test_program() gives the program's target.
# Tests link the libraries, the program's among them, as shared libraries.
function(halvik_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;GROUP" "SOURCES;LIBS;LABELS;ARGS;INCLUDES;DEFINITIONS" ${ARGN})
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}/test" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" program "tests_${folder}")
  if(T_GROUP)
    string(APPEND program "_${T_GROUP}")
  endif()
  if(NOT TARGET ${program})
    halvik_add_test_program(${program})
  endif()
  target_sources(${program} PRIVATE ${T_SOURCES})
  target_link_libraries(${program} PRIVATE ${T_LIBS})
  target_include_directories(${program} PRIVATE ${T_INCLUDES})
  target_compile_definitions(${program} PRIVATE ${T_DEFINITIONS})
  if("halvik-drive-lib" IN_LIST T_LIBS)
    set_target_properties(${program} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM halvik_test_pch_gui)
  endif()

  # The test's name for the program: its first source file's.
  foreach(source ${T_SOURCES})
    if(source MATCHES "\\.cpp$")
      get_filename_component(key "${source}" NAME_WE)
      break()
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY HALVIK_TEST_PROGRAM_${T_NAME} ${program})
  set_property(GLOBAL PROPERTY HALVIK_TEST_KEY_${T_NAME} ${key})
  add_custom_target(${T_NAME})
  add_dependencies(${T_NAME} ${program})
  halvik_add_test_run(NAME ${T_NAME} TARGET ${T_NAME} TIMEOUT "${T_TIMEOUT}" LABELS "${T_LABELS}" ARGS ${T_ARGS})
endfunction()

# A folder's test program (see halvik_add_test), without tests yet. Its test
# files are compiled in batches, one compiler run a batch, as the libraries'
# sources are (HALVIK_UNITY_BUILD): the Qt and project templates all tests use
# are instantiated and compiled once a batch instead of once a file. A file
# that cannot share a batch sets SKIP_UNITY_BUILD_INCLUSION, saying why.
# Configure with -DHALVIK_TEST_UNITY_BUILD=OFF to compile file by file while
# editing.
option(HALVIK_TEST_UNITY_BUILD "Compile the test files of a folder in batches" ON)
set(HALVIK_TEST_UNITY_BATCH_SIZE 8 CACHE STRING "Test files compiled together in one batch")
function(halvik_add_test_program program)
  add_executable(${program})
  target_link_libraries(${program} PRIVATE Qt6::Test halvik_testutils halvik_test_main)
  target_compile_options(${program} PRIVATE ${HALVIK_TEST_COMPILE_OPTIONS})
  set_target_properties(${program} PROPERTIES
    PRECOMPILE_HEADERS_REUSE_FROM halvik_test_pch_core
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin/tests")
  if(NOT HALVIK_TEST_DEBUG_INFO)
    target_link_options(${program} PRIVATE -Wl,--strip-debug)
  endif()
  if(HALVIK_TEST_UNITY_BUILD)
    set_target_properties(${program} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${HALVIK_TEST_UNITY_BATCH_SIZE})
  endif()
  # AutoMoc's file of the moc output of the program's headers includes what
  # it needs: the precompiled header (150-200 MB to load) would only slow it.
  set_source_files_properties("${CMAKE_CURRENT_BINARY_DIR}/${program}_autogen/mocs_compilation.cpp"
    PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()

# halvik_test_program(<variable> <test name>): the target of the program that
# runs a test added with halvik_add_test, for its target properties.
function(halvik_test_program variable name)
  get_property(program GLOBAL PROPERTY HALVIK_TEST_PROGRAM_${name})
  if(NOT program)
    message(FATAL_ERROR "${name} is not a test added with halvik_add_test")
  endif()
  set(${variable} ${program} PARENT_SCOPE)
endfunction()

# halvik_test_command(<variable> <test name>): the command line that runs a
# test added with halvik_add_test, for add_test().
function(halvik_test_command variable name)
  halvik_test_program(program ${name})
  get_property(key GLOBAL PROPERTY HALVIK_TEST_KEY_${name})
  set(${variable} ${program} ${key} PARENT_SCOPE)
endfunction()

# halvik_add_test_run(NAME <name> TARGET <test added with halvik_add_test> [LABELS ...] [TIMEOUT s] [ARGS ...]
#                     [ENVIRONMENT <VAR=value...>])
# One more CTest entry for a test executable, for instance for some of its test
# functions, so that CTest runs the parts of a long test side by side, or in a
# changed environment (the caller's logging rules, which must not matter);
# labelled with its folder below test/ like the test itself.
function(halvik_add_test_run)
  cmake_parse_arguments(T "" "NAME;TARGET;TIMEOUT" "LABELS;ARGS;ENVIRONMENT" ${ARGN})
  file(RELATIVE_PATH T_FOLDER "${PROJECT_SOURCE_DIR}/test" "${CMAKE_CURRENT_SOURCE_DIR}")
  list(APPEND T_LABELS "${T_FOLDER}")
  halvik_test_command(command ${T_TARGET})
  add_test(NAME ${T_NAME} COMMAND ${command} ${T_ARGS})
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

# halvik_use_jemalloc(<target>): the program allocates with jemalloc instead of
# glibc's allocator. A sync makes and frees many small objects for every file
# (requests, replies, items, strings) from several threads; glibc's allocator
# spent about a sixth of a small-file sync's CPU on them, jemalloc a third
# less. Linked even where nothing names it, so that it replaces malloc for
# every library of the process.
function(halvik_use_jemalloc target)
  # One item, so that CMake keeps the flags around the library.
  target_link_directories(${target} PRIVATE ${JEMALLOC_LIBRARY_DIRS})
  target_link_libraries(${target} PRIVATE "-Wl,--push-state,--no-as-needed,-ljemalloc,--pop-state")
endfunction()
