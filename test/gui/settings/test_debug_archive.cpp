// The diagnostic zip read back with libzip: its entries, their order, modes
// and size cap; redaction of real log lines and of the command line; and
// failures that show their box and leave no temporary file.
#include "settingspagefixture.h"

#include "gui/settings/advancedsettings.h"
#include "gui/settings/debugarchive.h"
#include "libsync/config/logger.h"
#include "testutils/testmain.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include <optional>
#include <zip.h>

using namespace FRW;

Q_LOGGING_CATEGORY(lcTestLogin, "halvik.test.login", QtInfoMsg)

namespace {
struct Entry
{
    QString name;
    quint32 mode = 0;
    QByteArray data;
};

QList<Entry> readZip(const QString &path)
{
    QList<Entry> out;
    int error = 0;
    zip_t *zip = zip_open(path.toLocal8Bit().constData(), ZIP_RDONLY, &error);
    if (!zip)
        return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
        Entry e;
        e.name = QString::fromUtf8(zip_get_name(zip, zip_uint64_t(i), 0));
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(zip, zip_uint64_t(i), 0, &system, &attributes);
        e.mode = system == ZIP_OPSYS_UNIX ? attributes >> 16 : 0;
        zip_stat_t st;
        zip_stat_index(zip, zip_uint64_t(i), 0, &st);
        e.data.resize(qsizetype(st.size));
        zip_file_t *file = zip_fopen_index(zip, zip_uint64_t(i), 0);
        zip_fread(file, e.data.data(), st.size);
        zip_fclose(file);
        out << e;
    }
    zip_close(zip);
    return out;
}

QStringList leftovers(const QString &tempDir)
{
    return QDir(tempDir).entryList({QStringLiteral("*debug-archive*")}, QDir::Files | QDir::Hidden);
}

const QByteArray secrets[] = {"alice-secret", "app&pass=word+1", "YWxpY2U6YWxpY2Utc2VjcmV0", "eyJhbGciOi.tok-en_9", "pollTok3n"};
}

class TestDebugArchive : public QObject
{
    Q_OBJECT

    SettingsPageTest::Settings _settings;
    QTemporaryDir _dir;
    QString _logs;
    QString _tmp;

    void useTemp(const QString &path) { qputenv("TMPDIR", path.toLocal8Bit()); }

private slots:
    void initTestCase()
    {
        _logs = _dir.filePath(QStringLiteral("logs"));
        _tmp = _dir.filePath(QStringLiteral("tmp"));
        QDir().mkpath(_logs);
        QDir().mkpath(_tmp);
        useTemp(_tmp);
        Logger::instance()->setLogDir(_logs);
        Logger::instance()->setLogFlush(true);
        Logger::instance()->setLogFile(_logs + QStringLiteral("/halvik-drive.log"));
    }

    void redaction_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("longer key ending in password") << QByteArray("userPassword = hunter2 next") << QByteArray("userPassword = <redacted> next");
        QTest::newRow("value ends at comma, semicolon") << QByteArray("psk:abc,x wifi_password=p;y") << QByteArray("psk:<redacted>,x wifi_password=<redacted>;y");
        QTest::newRow("quoted value loses its quotes") << QByteArray("password=\"a b\"") << QByteArray("password=<redacted> b\"");
        QTest::newRow("authorization bearer") << QByteArray("Authorization: Bearer abc.def") << QByteArray("Authorization: <redacted> <redacted>");
        QTest::newRow("bearer anywhere") << QByteArray("got bEaReR xyz-1") << QByteArray("got Bearer <redacted>");
        QTest::newRow("basic credentials") << QByteArray("Authorization: Basic YWxpY2U6cHc=") << QByteArray("Authorization: <redacted> <redacted>");
        QTest::newRow("basic after a header name") << QByteArray("header basic YWxpY2U6cHc= end") << QByteArray("header Basic <redacted> end");
        QTest::newRow("apppassword option") << QByteArray("halvik-drive --apppassword s3cr3t --user alice") << QByteArray("halvik-drive --apppassword <redacted> --user alice");
        QTest::newRow("app token") << QByteArray("app-token: t0k") << QByteArray("app-token: <redacted>");
        QTest::newRow("single component path stays") << QByteArray("at /tmp and C:\\x") << QByteArray("at /tmp and C:\\x");
        QTest::newRow("unix path") << QByteArray("open /home/alice/Sync/a.txt now") << QByteArray("open <path> now");
        QTest::newRow("drive path") << QByteArray("c:\\Users\\alice\\x.txt") << QByteArray("<path>");
        QTest::newRow("url keeps scheme") << QByteArray("https://host.example/remote.php/dav") << QByteArray("https:/<path>");
        QTest::newRow("invalid utf-8") << QByteArray("a\xff b") << QByteArray("a\xef\xbf\xbd b");
    }
    void redaction()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        QCOMPARE(DebugArchive::redactDiagnosticData(input), expected);
    }

    void commandLineLosesTheAppPasswordWhole()
    {
        const QByteArray line = DebugArchive::redactedCommandLine({QStringLiteral("/usr/bin/halvik-drive"), QStringLiteral("--apppassword"),
            QStringLiteral("app&pass=word+1 x"), QStringLiteral("--userid"), QStringLiteral("alice"), QStringLiteral("--apppassword=pw 2")});
        QCOMPARE(line, QByteArray("<path> --apppassword <redacted> --userid alice --apppassword=<redacted>"));
    }

    void archiveHoldsRedactedLogsThenTheThreeNotes()
    {
        // Real lines of the program's logger, with the secrets a session meets.
        qCInfo(lcTestLogin) << "request headers: Authorization: Basic YWxpY2U6YWxpY2Utc2VjcmV0";
        qCInfo(lcTestLogin) << "Authorization: Bearer eyJhbGciOi.tok-en_9";
        qCInfo(lcTestLogin).noquote() << "login flow poll password=alice-secret app_token=pollTok3n";
        qCInfo(lcTestLogin).noquote() << "started with --apppassword app&pass=word+1";

        QFile big(_logs + QStringLiteral("/big.log"));
        QVERIFY(big.open(QIODevice::WriteOnly));
        const QByteArray line(1023, 'x');
        for (int i = 0; i < 21 * 1024; ++i)
            big.write(line + '\n');
        big.close();
        QCOMPARE(big.size(), 21 * 1024 * 1024);

        // A line that still waits to be written (as lines below warnings do) is in the archive too.
        Logger::instance()->setLogFlush(false);
        qCInfo(lcTestLogin) << "the line just before the archive";
        const QString dest = _dir.filePath(QStringLiteral("out/archive.zip"));
        QDir().mkpath(QFileInfo(dest).path());
        QVERIFY(DebugArchive::createDebugArchive(dest));
        Logger::instance()->setLogFlush(true);
        QVERIFY(leftovers(_tmp).isEmpty());
        QCOMPARE(QFileInfo(dest).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFileDevice::Permissions());

        const auto entries = readZip(dest);
        QStringList names;
        for (const auto &e : entries)
            names << e.name;
        QCOMPARE(names.size(), 5);
        QVERIFY(names.at(0).startsWith(QLatin1String("logs/")) && names.at(1).startsWith(QLatin1String("logs/")));
        QCOMPARE(names.mid(2),
            (QStringList{QStringLiteral("_client_parameters.txt"), QStringLiteral("_client_buildinfo.txt"), QStringLiteral("_HALVIK_DIAGNOSTIC_SCOPE.txt")}));
        for (const auto &e : entries) {
            QCOMPARE(e.mode, 0100644u);
            for (const QByteArray &secret : secrets)
                QVERIFY2(!e.data.contains(secret), qPrintable(e.name + QLatin1String(": ") + QLatin1String(secret)));
            if (e.name == QLatin1String("logs/big.log"))
                QCOMPARE(e.data.size(), 20971520);
            if (e.name == QLatin1String("logs/halvik-drive.log")) {
                QVERIFY(e.data.contains("Authorization: <redacted> <redacted>"));
                QVERIFY(e.data.contains("password=<redacted>"));
                QVERIFY(e.data.contains("the line just before the archive"));
            }
        }
        QCOMPARE(entries.last().data,
            QByteArray("Halvik Zizir diagnostic bundle\nLogs are capped and redacted. Credentials, tokens, private keys, PSKs, configuration "
                       "databases, sync journals, and file paths are excluded.\n"));
        QCOMPARE(entries.at(2).data, DebugArchive::redactedCommandLine(QCoreApplication::arguments()));
        QFile::remove(_logs + QStringLiteral("/big.log"));
    }

    void failuresShowTheirBoxAndLeaveNoTemporaryFile_data()
    {
        QTest::addColumn<QString>("case_");
        QTest::newRow("temporary folder unusable") << QStringLiteral("tmp");
        QTest::newRow("archive cannot be written") << QStringLiteral("write");
        QTest::newRow("destination cannot be removed") << QStringLiteral("busy");
        QTest::newRow("destination folder missing") << QStringLiteral("rename");
    }
    void failuresShowTheirBoxAndLeaveNoTemporaryFile()
    {
        QFETCH(QString, case_);
        QString dest = _dir.filePath(QStringLiteral("failed.zip"));
        if (case_ == QLatin1String("tmp")) {
            // A file where the folder should be stops even root.
            const QString notAFolder = _dir.filePath(QStringLiteral("tmp-is-a-file"));
            QFile(notAFolder).open(QIODevice::WriteOnly);
            useTemp(notAFolder);
        } else if (case_ == QLatin1String("busy")) {
            dest = _dir.filePath(QStringLiteral("busy.zip"));
            QDir().mkpath(dest + QStringLiteral("/inside"));
        } else {
            dest = _dir.filePath(QStringLiteral("missing/folder/failed.zip"));
        }
        SettingsPageTest::BoxCloser boxes;
        {
            std::optional<SettingsPageTest::FileSizeLimit> limit;
            if (case_ == QLatin1String("write"))
                limit.emplace(64);
            QVERIFY(!DebugArchive::createDebugArchive(dest));
        }
        useTemp(_tmp);
        QCOMPARE(boxes.titles, QStringList{QStringLiteral("Failed to create debug archive")});
        QVERIFY(leftovers(_tmp).isEmpty());
        QVERIFY(!QFileInfo(dest).isFile());
    }

    // The page's button asks where to save through the save dialog; the name
    // is typed into the dialog's own file name field, as a user does.
    void advancedPageButtonExportsThroughTheSaveDialog()
    {
        AdvancedSettings page;
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        const QString dest = _dir.filePath(QStringLiteral("from-page.zip"));
        QString dialogTitle;
        QTimer answer;
        answer.setInterval(20);
        connect(&answer, &QTimer::timeout, this, [&] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                auto *dialog = qobject_cast<QFileDialog *>(w);
                auto *name = dialog && dialog->isVisible() ? dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")) : nullptr;
                if (!name || !dialogTitle.isEmpty())
                    continue;
                dialogTitle = dialog->windowTitle();
                name->setText(dest);
                QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
            }
        });
        answer.start();
        SettingsPageTest::BoxCloser boxes;
        QTest::mouseClick(page.findChild<QPushButton *>(QStringLiteral("debugArchiveButton")), Qt::LeftButton);
        QCOMPARE(dialogTitle, QStringLiteral("Create Debug Archive"));
        QCOMPARE(boxes.titles, QStringList{QStringLiteral("Debug Archive Created")});
        QVERIFY(boxes.texts.first().endsWith(dest));
        QVERIFY(QFileInfo(dest).isFile());
    }
};

HALVIK_TEST_MAIN(TestDebugArchive)
#include "test_debug_archive.moc"
