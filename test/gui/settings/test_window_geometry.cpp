// Window and table-header geometry in the settings file, kept by the
// program's side of ConfigFile for real widgets.
#include "libsync/config/configfile.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtGui/QStandardItemModel>
#include <QtTest/QTest>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QWidget>

using namespace FRW;

// Saves the geometry of real widgets through ConfigFile and restores it into fresh ones with the
// same object name, the key that both halves share. The settings file is also read directly, so a
// save is seen in storage as well as in its effect. initTestCase() runs before the tests and
// points the settings at temporary directories.
class TestWindowGeometry : public QObject
{
    Q_OBJECT

    QTemporaryDir _home;
    QTemporaryDir _registry;

    // The path is asked from ConfigFile at each call, so it follows the redirection made in
    // initTestCase().
    std::unique_ptr<QSettings> file() { return std::make_unique<QSettings>(ConfigFile().configFile(), QSettings::IniFormat); }

private slots:
    void initTestCase()
    {
        TestUtils::useTemporarySettings(_home.path(), _registry.path());
    }

    void windowGeometryIsStoredUnderTheWindowName()
    {
        ConfigFile cfg;
        QWidget w;
        w.setObjectName(QStringLiteral("Settings"));
        w.resize(321, 123);
        cfg.saveGeometry(&w);
        QVERIFY(!file()->value(QStringLiteral("Settings/geometry")).toByteArray().isEmpty());

        QWidget restored;
        restored.setObjectName(QStringLiteral("Settings"));
        cfg.restoreGeometry(&restored);
        QCOMPARE(restored.size(), QSize(321, 123));

        // Nothing stored leaves a window as it is.
        QWidget other;
        other.setObjectName(QStringLiteral("LogBrowser"));
        other.resize(200, 100);
        cfg.restoreGeometry(&other);
        QCOMPARE(other.size(), QSize(200, 100));
    }

    void headerStateIsStoredUnderTheHeaderName()
    {
        ConfigFile cfg;
        // Both calls have to accept a null header; the test gets past them only if neither
        // dereferences it.
        cfg.saveGeometryHeader(nullptr);
        cfg.restoreGeometryHeader(nullptr);

        QStandardItemModel model(1, 3);
        QHeaderView header(Qt::Horizontal);
        header.setObjectName(QStringLiteral("ActivityHeader"));
        header.setModel(&model);
        header.resizeSection(1, 222);
        cfg.saveGeometryHeader(&header);
        QVERIFY(!file()->value(QStringLiteral("ActivityHeader/geometry")).toByteArray().isEmpty());

        QHeaderView restored(Qt::Horizontal);
        restored.setObjectName(QStringLiteral("ActivityHeader"));
        // Without a model a header has no sections, and sectionSize(1) would be 0 whatever was
        // restored.
        restored.setModel(&model);
        cfg.restoreGeometryHeader(&restored);
        QCOMPARE(restored.sectionSize(1), 222);
    }
};

HALVIK_TEST_MAIN(TestWindowGeometry)
#include "test_window_geometry.moc"
