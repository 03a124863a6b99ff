// Finding, verifying and loading virtual-file plug-ins, with plug-ins built
// in the tree for the purpose, and the folder check for virtual files.
#include "common/plugin.h"
#include "common/vfs.h"
#include "platform/fileapi.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

using namespace FRW;

HALVIK_TEST_IGNORES_CALLERS_LOGGING_RULES

class TestVfsPluginLoading : public QObject
{
    Q_OBJECT

    // Only the plug-ins of one set are found.
    static void usePluginSet(const QString &set)
    {
        // Each set is a folder of the build tree, holding a chosen mix of good and deliberately
        // wrong plug-ins.
        const QString dir = TestUtils::binaryDir() + QStringLiteral("/tests/vfsplugins/") + set;
        // A failure leaves this helper but not the calling slot, which then goes on with the
        // library paths set before.
        QVERIFY2(QDir(dir).exists(), qPrintable(dir));
        // This replaces the whole search list, so installed plug-ins cannot influence a result. It
        // holds for the process until the next call, which is why a slot that looks up plug-ins
        // chooses its set first.
        QCoreApplication::setLibraryPaths({ dir });
    }

private slots:
    void fileNamesComeFromOnePrefix()
    {
        QCOMPARE(pluginFileName(QStringLiteral("vfs"), QStringLiteral("cfapi")), QStringLiteral("halvik-reziviror_vfs_cfapi"));
        QCOMPARE(pluginFileName(QStringLiteral("vfs"), QStringLiteral("suffix")), QStringLiteral("halvik-reziviror_vfs_suffix"));
    }

    void offNeedsNoPlugin()
    {
        // An empty choice of plug-ins shows that Off is built into the library and does not depend
        // on a file.
        usePluginSet(QStringLiteral("none"));
        QVERIFY(isVfsPluginAvailable(Vfs::Off));
        const auto vfs = createVfsFromPlugin(Vfs::Off);
        QVERIFY(vfs);
        QVERIFY(qobject_cast<VfsOff *>(vfs.get()));
        QCOMPARE(vfs->mode(), Vfs::Off);
        // A QObject parent would delete its child as well, so the returned smart pointer has to be
        // the sole owner.
        QVERIFY(!vfs->parent());
    }

    void bestAvailableMode_data()
    {
        QTest::addColumn<QString>("set");
        QTest::addColumn<Vfs::Mode>("best");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("readsServed");
        QTest::newRow("both") << "both" << Vfs::WindowsCfApi << QString() << true;
        // The set is the same as in the row above. With reads not served, the Cloud Files mode is
        // passed over although its plug-in can be loaded, and the suffix mode is next.
        QTest::newRow("both, online-only files cannot open") << "both" << Vfs::WithSuffix << QString() << false;
        QTest::newRow("suffix only") << "suffixonly" << Vfs::WithSuffix << QString() << true;
        // Here the cfapi plug-in has the wrong version and the suffix one is good. A refused
        // plug-in makes the search go on to the next mode instead of ending it.
        QTest::newRow("wrong version falls through") << "wrongversion" << Vfs::WithSuffix << "Plugin has wrong version" << true;
        // No usable plug-in remains in this set or the next, so the search ends at Off.
        QTest::newRow("wrong type") << "wrongtype" << Vfs::Off << "Plugin has wrong type" << true;
        QTest::newRow("wrong interface id") << "wrongiid" << Vfs::Off << "Plugin has wrong IID" << true;
        QTest::newRow("none") << "none" << Vfs::Off << QString() << true;
    }
    void bestAvailableMode()
    {
        QFETCH(QString, set);
        QFETCH(Vfs::Mode, best);
        QFETCH(QString, message);
        QFETCH(bool, readsServed);
        usePluginSet(set);
        qputenv("HALVIK_CLOUD_FILES_SERVE_READS", readsServed ? "1" : "0");
        // The collector has to exist before the search starts, or the reasons for refusals would
        // be missed.
        TestUtils::MessageCollector log;
        QCOMPARE(bestAvailableVfsMode(), best);
        qunsetenv("HALVIK_CLOUD_FILES_SERVE_READS");
        // Rows without a message make no demand on the log.
        if (!message.isEmpty())
            QVERIFY2(log.contains(message), qPrintable(log.messages().join('\n')));
        // Whatever mode is chosen must also be reported as available, and that includes Off when
        // no plug-in was usable.
        QCOMPARE(isVfsPluginAvailable(best), true);
    }

    void createFromPlugin()
    {
        usePluginSet(QStringLiteral("wrongversion"));
        TestUtils::MessageCollector log;
        const auto vfs = createVfsFromPlugin(Vfs::WithSuffix);
        QVERIFY(vfs);
        QCOMPARE(vfs->mode(), Vfs::WithSuffix);
        QCOMPARE(vfs->fileSuffix(), QStringLiteral("suffix"));
        QVERIFY(log.contains(QStringLiteral("Created VFS instance from plugin")));

        // The plug-in of another version is refused.
        log.clear();
        // A refused plug-in gives a null result and not an Off instance, so callers have to check
        // the pointer before using it.
        QVERIFY(!createVfsFromPlugin(Vfs::WindowsCfApi));
        QVERIFY(log.contains(QStringLiteral("Plugin has wrong version")));
        QVERIFY(log.contains(QStringLiteral("Could not load plugin: not existent or bad metadata")));

        // Each call makes a new instance, not yet started.
        const auto second = createVfsFromPlugin(Vfs::WithSuffix);
        QVERIFY(second && second.get() != vfs.get());
        // The parameters are filled by start(), so a null journal shows that creating an instance
        // does not start it.
        QVERIFY(!second->params().journal);
    }

    // Availability is judged by the metadata, without making an object. A plug-in can thus count
    // as available and still give null at creation, when the object from its factory turns out not
    // to be a Vfs.
    void factoryMustMakeAVfs()
    {
        usePluginSet(QStringLiteral("notvfs"));
        TestUtils::MessageCollector log;
        QVERIFY(isVfsPluginAvailable(Vfs::WithSuffix));
        QVERIFY(!createVfsFromPlugin(Vfs::WithSuffix));
        QVERIFY(log.contains(QStringLiteral("does not create a Vfs instance")));
    }

    // Both plug-ins are present, so the refusals come from the mode itself and not from an empty
    // folder.
    void modesWithoutPlugin()
    {
        usePluginSet(QStringLiteral("both"));
        TestUtils::MessageCollector log;
        QVERIFY(!isVfsPluginAvailable(Vfs::XAttr));
        QVERIFY(!isVfsPluginAvailable(static_cast<Vfs::Mode>(42)));
        QVERIFY(!createVfsFromPlugin(static_cast<Vfs::Mode>(42)));
        // Such modes are turned down before a plug-in is looked for, so nothing about one may be
        // logged. The text "lugin" matches both "Plugin" and "plugin".
        for (const auto &m : log.messages())
            QVERIFY2(!m.contains(QLatin1String("lugin")), qPrintable(m));
    }

    void checkAvailability()
    {
        // Only the Cloud Files mode has requirements.
        QVERIFY(Vfs::checkAvailability(QStringLiteral("/"), Vfs::WithSuffix));
        // The same kind of network path is refused below for the Cloud Files mode.
        QVERIFY(Vfs::checkAvailability(QStringLiteral("//server/share"), Vfs::Off));

        QTemporaryDir dir;
        QVERIFY(Vfs::checkAvailability(dir.path(), Vfs::WindowsCfApi));

        // Gives a null text when the check passes and the message otherwise, so one comparison
        // covers both the refusal and its wording.
        auto error = [](const QString &path) {
            const auto result = Vfs::checkAvailability(path, Vfs::WindowsCfApi);
            return result ? QString() : result.error();
        };
        QCOMPARE(error(QStringLiteral("/")),
                 QStringLiteral("Please choose a different location. / is a drive. It doesn't support virtual files."));
        // Compares the ending alone, leaving open how the drive is spelled at the start of the
        // message.
        QVERIFY(error(QStringLiteral("C:/")).endsWith(QLatin1String(" is a drive. It doesn't support virtual files.")));
        QCOMPARE(error(QStringLiteral("//server/share/folder")),
                 QStringLiteral("Please choose a different location. //server/share/folder isn't a NTFS file system. "
                                "It doesn't support virtual files."));

        // A FAT volume.
        const std::string posix = dir.path().toStdString();
        // This folder passed the check above, so the changed file system name is the one thing
        // that can cause the refusal.
        platform::setFileSystemNameOverride(posix, u"FAT32");
        QVERIFY(error(dir.path()).contains(QLatin1String("isn't a NTFS file system")));
        platform::setFileSystemNameOverride(posix, u"");

        // A network drive.
        platform::mapDrive(u'N', posix, u"NTFS");
        // Passing first shows that a mapped NTFS drive is accepted, which leaves the drive type as
        // the reason for the refusal below. The subfolder is not created here, so the check does
        // not need the path to exist.
        QVERIFY(Vfs::checkAvailability(QStringLiteral("N:/folder"), Vfs::WindowsCfApi));
        platform::setDriveTypeOverride(u'N', DRIVE_REMOTE);
        QCOMPARE(error(QStringLiteral("N:/folder")),
                 QStringLiteral("Please choose a different location. N:/folder is a network drive. "
                                "It doesn't support virtual files."));
        platform::setDriveTypeOverride(u'N', DRIVE_UNKNOWN);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestVfsPluginLoading)
#include "test_vfs_plugin_loading.moc"
