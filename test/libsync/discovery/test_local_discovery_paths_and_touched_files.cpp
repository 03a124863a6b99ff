// Which folders a partial local discovery reads from disk, and the three
// seconds in which a path counts as changed by the engine itself.

#include "libsync/discovery/localdiscoveryoptions.h"
#include "testutils/testmain.h"

#include <QtTest/QTest>

using namespace FRW;

namespace {

std::set<QString> set(const QStringList &list)
{
    return std::set<QString>(list.begin(), list.end());
}

}

class TestLocalDiscoveryPathsAndTouchedFiles : public QObject
{
    Q_OBJECT

private slots:
    void normalizeDropsPathsInsideEarlierOnes_data()
    {
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QStringList>("kept");
        QTest::newRow("separators up to slash") << QStringList{"foo", "foo.bar", "foo/x", "foobar", "foo bar"}
                                                << QStringList{"foo", "foobar"};
        QTest::newRow("trailing slash") << QStringList{"a/", "a/b"} << QStringList{"a/"};
        QTest::newRow("unrelated") << QStringList{"a/x", "b", "c/d/e"} << QStringList{"a/x", "b", "c/d/e"};
        QTest::newRow("empty") << QStringList{} << QStringList{};
    }

    void normalizeDropsPathsInsideEarlierOnes()
    {
        QFETCH(QStringList, paths);
        QFETCH(QStringList, kept);
        auto s = set(paths);
        LocalDiscoveryPaths::normalize(s);
        QCOMPARE(s, set(kept));
    }

    void shouldDiscoverLocally_data()
    {
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("discover");
        const QStringList ax{"A/X"};
        QTest::newRow("root") << ax << "" << true;
        QTest::newRow("on the way") << ax << "A" << true;
        QTest::newRow("listed") << ax << "A/X" << true;
        QTest::newRow("inside") << ax << "A/X/Y" << true;
        QTest::newRow("separator below slash") << ax << "A/X.txt" << true;
        QTest::newRow("other folder") << ax << "B" << false;
        QTest::newRow("sibling") << ax << "A/Y" << false;
        QTest::newRow("longer name") << ax << "A/XZ" << false;
        QTest::newRow("trailing slash") << ax << "A/" << false;
        QTest::newRow("empty set, root") << QStringList{} << "" << false;
        QTest::newRow("empty set, folder") << QStringList{} << "A" << false;
        QTest::newRow("several, second on the way") << QStringList{"A/B.txt", "A/C/D"} << "A/C" << true;
        QTest::newRow("listed folder with slash") << QStringList{"A/"} << "A/deep/er" << true;
        QTest::newRow("before the first") << QStringList{"M"} << "B" << false;
    }

    void shouldDiscoverLocally()
    {
        QFETCH(QStringList, paths);
        QFETCH(QString, path);
        QFETCH(bool, discover);
        auto s = set(paths);
        LocalDiscoveryPaths::normalize(s);
        QCOMPARE(LocalDiscoveryPaths::shouldDiscoverLocally(s, path), discover);
    }

    void touchedWindow()
    {
        TouchedFiles touched;
        touched.add(QStringLiteral("/sync/a.txt"), 1000);
        QVERIFY(touched.wasTouched(QStringLiteral("/sync/a.txt"), 1000));
        QVERIFY(touched.wasTouched(QStringLiteral("/sync/a.txt"), 4000));
        QVERIFY(!touched.wasTouched(QStringLiteral("/sync/a.txt"), 4001));
        QVERIFY(!touched.wasTouched(QStringLiteral("/sync/b.txt"), 1000));

        // Touched again later: the newer entry decides.
        touched.add(QStringLiteral("/sync/a.txt"), 3500);
        QVERIFY(touched.wasTouched(QStringLiteral("/sync/a.txt"), 6000));

        // Stored cleaned; the question is not cleaned.
        touched.add(QStringLiteral("/sync//dir/./b.txt"), 3600);
        QVERIFY(touched.wasTouched(QStringLiteral("/sync/dir/b.txt"), 3600));
        QVERIFY(!touched.wasTouched(QStringLiteral("/sync//dir/b.txt"), 3600));

        // Every insertion drops what is older than the window.
        touched.add(QStringLiteral("/sync/c.txt"), 6600);
        QCOMPARE(touched.size(), 2);
        QVERIFY(touched.wasTouched(QStringLiteral("/sync/dir/b.txt"), 6600));
        touched.clear();
        QVERIFY(!touched.wasTouched(QStringLiteral("/sync/c.txt"), 6600));
    }

    void touchedWithTheClock()
    {
        TouchedFiles touched;
        touched.add(QStringLiteral("/sync/now.txt"));
        QVERIFY(touched.wasTouched(QStringLiteral("/sync/now.txt")));
    }
};

HALVIK_TEST_GUILESS_MAIN(TestLocalDiscoveryPathsAndTouchedFiles)
#include "test_local_discovery_paths_and_touched_files.moc"
