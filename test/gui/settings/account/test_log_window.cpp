// The log window: its switch kept in the settings file, its geometry kept in
// its own group, and "Open folder" making the log folder for its owner only.
#include "../../guifixture.h"

#include "gui/settings/logbrowser.h"
#include "libsync/config/logger.h"
#include "testutils/testmain.h"

#include <QtCore/QFileInfo>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QPushButton>

using namespace FRW;

// Operates the log window like a user and checks what outlives it. The first test closes one
// window and opens a second to prove that switch and size come back from the settings file; the
// other replaces the folder opener to learn which path the button would show. Settings go to the
// program folders held by _folders.
class TestLogWindow : public QObject
{
    Q_OBJECT

    GuiTest::ProgramFolders _folders;

private slots:
    void switchIsKeptAndGeometryStored()
    {
        {
            LogBrowser window;
            QCOMPARE(window.windowTitle(), QStringLiteral("Log Output"));
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            auto *box = window.findChild<QCheckBox *>(QStringLiteral("enableLoggingButton"));
            QVERIFY(!box->isChecked());
            // Clicks near the left edge at half height, where the box itself is; the middle of the
            // widget may be empty space.
            QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(4, box->height() / 2));
            QVERIFY(ConfigFile().automaticLogDir());
            QVERIFY(_folders.settingsText().contains("logToTemporaryLogDir=true"));
            window.resize(700, 333);
            QTRY_COMPARE(window.size(), QSize(700, 333));
            window.activateWindow();
            // A key shortcut works only in the active window, so F12 has to wait for that.
            QVERIFY(QTest::qWaitForWindowActive(&window));
            QTest::keyClick(&window, Qt::Key_F12);
            QVERIFY(!window.isVisible());
            QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(4, box->height() / 2));
            QVERIFY(!ConfigFile().automaticLogDir());
            // Set behind the window's back, so the next window can show a checked box only by
            // reading the settings.
            ConfigFile().setAutomaticLogDir(true);
        }
        QVERIFY(_folders.settingsText().contains("[LogBrowser]\ngeometry="));
        LogBrowser again;
        QCOMPARE(again.size(), QSize(700, 333));
        QVERIFY(again.findChild<QCheckBox *>(QStringLiteral("enableLoggingButton"))->isChecked());
    }

    void openFolderMakesAnOwnerOnlyFolder()
    {
        const QString path = Logger::instance()->temporaryFolderLogDirPath();
        // Removed first, so the folder found afterwards must have been made by the click.
        QDir(path).removeRecursively();
        QString opened;
        LogBrowser::setFolderOpenerForTesting([&opened](const QString &folder) { opened = folder; });
        LogBrowser window;
        QTest::mouseClick(window.findChild<QPushButton *>(QStringLiteral("openFolderButton")), Qt::LeftButton);
        // The replacement refers to the local variable, so it is taken out before the test ends.
        LogBrowser::setFolderOpenerForTesting({});
        QCOMPARE(opened, path);
        QVERIFY(QFileInfo(path).isDir());
        // Removing the owner's bits must leave nothing, which means no rights for group or others.
        QCOMPARE(QFileInfo(path).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser | QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner),
            QFile::Permissions());
    }
};

HALVIK_TEST_MAIN(TestLogWindow)
#include "test_log_window.moc"
