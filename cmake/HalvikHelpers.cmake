# Shared build helpers.

# Precompiled Qt headers for a target: the few headers nearly every file includes.
function(halvik_precompile target)
  target_precompile_headers(${target} PRIVATE
    <QtCore/QObject> <QtCore/QString> <QtCore/QByteArray> <QtCore/QList> <QtCore/QHash>
    <QtCore/QMap> <QtCore/QVariant> <QtCore/QLoggingCategory> <QtCore/QDebug>
    <QtCore/QFileInfo> <QtCore/QDir> <QtCore/QDateTime> <memory> <functional>)
endfunction()

# The libraries compile their sources in batches of eight, one compiler run a
# batch: the Qt and project headers are parsed once per batch instead of once
# per file, which cuts a build from scratch by about a third. Rebuilding after
# a change to one file recompiles its batch; configure with
# -DHALVIK_UNITY_BUILD=OFF to compile file by file while editing.
option(HALVIK_UNITY_BUILD "Compile the libraries' sources in batches" ON)
function(halvik_unity target)
  if(HALVIK_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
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

# halvik_add_test(NAME <name> SOURCES <files...> [LIBS <targets...>] [LABELS ...] [TIMEOUT s] [ARGS ...])
# Builds one QtTest executable and registers it with CTest under the same name,
# labelled with its folder below test/ ("ctest -L discovery" runs the tests of
# test/libsync/discovery); ARGS (test functions, for instance) go to that entry.
# Tests link the libraries, the program's among them, as shared libraries.
function(halvik_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ARGS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE Qt6::Test halvik_testutils ${T_LIBS})
  target_compile_options(${T_NAME} PRIVATE ${HALVIK_TEST_COMPILE_OPTIONS})
  if("halvik-drive-lib" IN_LIST T_LIBS)
    target_precompile_headers(${T_NAME} REUSE_FROM halvik_test_pch_gui)
  else()
    target_precompile_headers(${T_NAME} REUSE_FROM halvik_test_pch_core)
  endif()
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
