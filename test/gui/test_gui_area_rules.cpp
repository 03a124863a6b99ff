// What scripts/check-gui-areas lets through and what it stops, on small
// trees of areas: QML imports of another area's folder, of the top of
// src/gui, relative ones and resources under another folder's path fail; the
// shared controls, an area's own folder and listed exceptions pass.
#include "testutils/testmain.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

namespace {

// A small copy of the src/gui layout is written to a temporary directory, and the script is run on
// it as a separate process. The tree starts from a set of files that passes, and a data row
// replaces or adds at most one of them, so a failure comes from that one change. The outcome is
// read from the exit code and from the text the script prints. This README is part of the tree:
// its table is where the script finds the one listed exception, filedetails to activity, which two
// of the rows depend on.
const char readme[] = R"(# src/gui

## Known exceptions

| from | to | why |
|---|---|---|
| `filedetails/` | `activity/` | The file's activity list is the activity area's list. |
)";

// Builds the CMake text that puts one file under a resource prefix. With "tray",
// "/qml/src/gui/tray" and "Tray.qml" the file ends up at /qml/src/gui/tray/Tray.qml, which is the
// path the QML imports name.
QString resources(const QString &name, const QString &prefix, const QString &file)
{
    return QStringLiteral("qt_add_resources(halvik-drive-lib %1\n  PREFIX \"%2\"\n  FILES\n    %3\n)\n").arg(name, prefix, file);
}

// A tree that keeps every rule: each area's QML under its folder's path, the
// file details importing the listed activity folder and the shared controls.
QMap<QString, QString> goodTree()
{
    // The keys are paths relative to the tree's root, and a row swaps a file by inserting under
    // the same key. The activity entry is written out by hand because it needs BASE: that strips
    // "qml/" from the file name, and the prefix, ending in /qml, puts it back. The tray's icons
    // lie under /client/theme and still pass, as they are not QML.
    return {
        {QStringLiteral("README.md"), QString::fromLatin1(readme)},
        {QStringLiteral("qmlcontrols/CMakeLists.txt"), resources("controls", "/qml/src/gui/qmlcontrols", "Box.qml")},
        {QStringLiteral("qmlcontrols/Box.qml"), QStringLiteral("import QtQuick\nItem {}\n")},
        {QStringLiteral("activity/CMakeLists.txt"),
            QStringLiteral("qt_add_resources(halvik-drive-lib activity\n  PREFIX \"/qml/src/gui/activity/qml\"\n  BASE qml\n  FILES\n    qml/List.qml\n)\n")},
        {QStringLiteral("activity/qml/List.qml"), QStringLiteral("import QtQuick\nimport \"qrc:/qml/src/gui/qmlcontrols\"\nBox {}\n")},
        {QStringLiteral("filedetails/CMakeLists.txt"), resources("details", "/qml/src/gui/filedetails", "View.qml")},
        {QStringLiteral("filedetails/View.qml"),
            QStringLiteral("import QtQuick\nimport Style\nimport \"qrc:/qml/src/gui/activity/qml\"\nimport \"qrc:/qml/src/gui/qmlcontrols\"\nList {}\n")},
        {QStringLiteral("tray/CMakeLists.txt"),
            resources("tray", "/qml/src/gui/tray", "Tray.qml") + resources("icons", "/client/theme", "icons/tray.svg")},
        {QStringLiteral("tray/Tray.qml"), QStringLiteral("import QtQuick\nimport \"qrc:/qml/src/gui/tray\"\nimport \"../qmlcontrols\"\nBox {}\n")},
        {QStringLiteral("tray/systray.cpp"), QStringLiteral("#include \"gui/tray/systray.h\"\n#include \"gui/folders/folderman.h\"\n")},
        {QStringLiteral("search/CMakeLists.txt"), resources("search", "/qml/src/gui/search", "Search.qml")},
        {QStringLiteral("search/Search.qml"), QStringLiteral("import QtQuick\nimport com.brimvale.desktopclient\nItem {}\n")},
    };
}

}

class TestGuiAreaRules : public QObject
{
    Q_OBJECT

private slots:
    // A row names the file to change, its new content and a text the script must print. An empty
    // file name leaves the good tree as it is.
    void check_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("complaint"); // empty: the tree passes

        QTest::newRow("own folder, shared controls, listed exception") << QString() << QString() << QString();
        QTest::newRow("another area's folder")
            << "search/Search.qml" << "import QtQuick\nimport \"qrc:/qml/src/gui/tray\"\nItem {}\n"
            << "search/ imports tray without a listed reason";
        // Seen from search/, "../tray" is the same folder as the qrc path of the row above, so the
        // same complaint is expected.
        QTest::newRow("another area's folder, relative")
            << "search/Search.qml" << "import QtQuick\nimport \"../tray\"\nItem {}\n"
            << "search/ imports tray without a listed reason";
        QTest::newRow("the top of src/gui")
            << "search/Search.qml" << "import QtQuick\nimport \"qrc:/qml/src/gui\"\nItem {}\n"
            << "search/ imports src/gui without a listed reason";
        // The shared controls may be imported by the areas, but the permission does not run the
        // other way.
        QTest::newRow("shared controls importing an area")
            << "qmlcontrols/Box.qml" << "import QtQuick\nimport \"qrc:/qml/src/gui/tray\"\nItem {}\n"
            << "qmlcontrols/ imports tray without a listed reason";
        // The good tree's filedetails/View.qml already imports activity, so this one import back
        // closes the circle.
        QTest::newRow("two areas importing each other")
            << "activity/qml/List.qml" << "import QtQuick\nimport \"qrc:/qml/src/gui/filedetails\"\nItem {}\n"
            << "areas include each other: activity -> filedetails -> activity";
        // Only the prefix changes here; Search.qml itself stays as it was and imports nothing
        // forbidden.
        QTest::newRow("QML under another folder's path")
            << "search/CMakeLists.txt" << resources("search", "/qml/src/gui/tray", "Search.qml")
            << "QML resource search lies under /qml/src/gui/tray, not under its folder's path /qml/src/gui/search";
        // View.qml drops its activity import while the README still lists it, so a table row that
        // has outlived its use fails as well.
        QTest::newRow("listed exception no longer used")
            << "filedetails/View.qml" << "import QtQuick\nimport \"qrc:/qml/src/gui/qmlcontrols\"\nBox {}\n"
            << "listed exception filedetails -> activity no longer exists";
        // The good tree has no search/search.cpp, so this row adds a file instead of replacing
        // one.
        QTest::newRow("C++ include of another area")
            << "search/search.cpp" << "#include \"gui/tray/systray.h\"\n"
            << "search/ includes tray without a listed reason";
    }
    void check()
    {
        QFETCH(QString, file);
        QFETCH(QString, content);
        QFETCH(QString, complaint);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Built anew for each row, so one row's change cannot reach the next.
        auto tree = goodTree();
        if (!file.isEmpty())
            tree.insert(file, content);
        for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
            const QString path = dir.filePath(it.key());
            // QFile does not create missing directories, and keys such as activity/qml/List.qml
            // need two levels.
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            // Being local to the loop, the file is flushed and closed at the end of each pass,
            // before the script reads the tree.
            QFile out(path);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(it.value().toUtf8());
        }

        QProcess check;
        // Both macros have to be string literals, as QStringLiteral takes nothing else. The
        // temporary directory stands in for src/gui.
        check.start(QStringLiteral(HALVIK_PYTHON), {QStringLiteral(HALVIK_CHECK_GUI_AREAS), dir.path()});
        // Also false when the interpreter could not be started, so that case does not get as far
        // as the exit code.
        QVERIFY(check.waitForFinished(60000));
        const QString said = QString::fromUtf8(check.readAllStandardOutput() + check.readAllStandardError());
        if (complaint.isEmpty()) {
            QVERIFY2(check.exitCode() == 0, qPrintable(said));
        } else {
            QCOMPARE(check.exitCode(), 1);
            // The exit code alone would not do: Python also ends with 1 on an uncaught exception.
            // The text shows that the expected rule was the one that failed, and the script may
            // print other lines beside it.
            QVERIFY2(said.contains(complaint), qPrintable(said));
        }
    }
};

HALVIK_TEST_MAIN(TestGuiAreaRules)
#include "test_gui_area_rules.moc"
