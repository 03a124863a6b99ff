// The capabilities document as the client reads it: defaults of an empty
// document, the text threshold, the environment overrides, encryption and
// assistant versions, push kinds, sharing, reset codes, checksums, file
// actions and direct editors.
#include "libsync/account/capabilities.h"
#include "libsync/config/configfile.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QMimeDatabase>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QLoggingCategory>
#include <QtCore/QVariantMap>
#include <QtTest/QTest>

using namespace FRW;

namespace {
// A capabilities map from JSON text, as the connection check hands it over.
QVariantMap caps(const char *json)
{
    // Text that does not parse gives an empty map, not an error. A typing mistake in a test's JSON
    // therefore looks like a server that announced nothing.
    return QJsonDocument::fromJson(QByteArray(json)).toVariant().toMap();
}
}

// The cases need no server: each builds Capabilities from a literal document and asks it
// questions. Only the environment switches need more, because they are fixed for the life of a
// process, so those rows start this same program again.
class TestCapabilities : public QObject
{
    Q_OBJECT
    QTemporaryDir _dir;

private slots:
    void initTestCase()
    {
        // Needed because the default update channel is read through ConfigFile, which must not
        // pick up the user's own settings.
        QVERIFY(ConfigFile::setConfDir(_dir.path()));
        // The environment switches are read once per process: a helper run checks them.
        qunsetenv("FERROW_CHUNKING_NG");
        qunsetenv("FERROW_UPLOAD_CONFLICT_FILES");
        qunsetenv("FERROW_CONTENT_CHECKSUM_TYPE");
    }

    void emptyDocument()
    {
        TestUtils::MessageCollector log;
        // Debug output of this category has to be enabled for the message about the missing
        // context menu to reach the collector. The rule applies to the whole process, so it is
        // cleared again below; encryption() expects an empty log in some rows.
        QLoggingCategory::setFilterRules(QStringLiteral("brimvale.sync.server.capabilities.debug=true"));
        // The braces matter: with round brackets, Capabilities c(QVariantMap()) would declare a
        // function instead of an object.
        Capabilities c{QVariantMap()};
        QVERIFY(!c.isValid());
        // Sharing is the exception among the defaults. A missing section counts as allowed, while
        // the optional features further down count as off when the server does not mention them.
        QVERIFY(c.shareAPI());
        QVERIFY(c.sharePublicLink());
        QCOMPARE(c.shareDefaultPermissions(), 0);
        QVERIFY(!c.clientSideEncryptionAvailable());
        QCOMPARE(c.clientSideEncryptionVersion(), 1.0);
        // With no checksums section at all the answer is SHA1. This differs from a section whose
        // preferred type is empty, which resetCodesAndChecksums covers.
        QCOMPARE(c.preferredUploadChecksumType(), QByteArray("SHA1"));
        QCOMPARE(c.uploadChecksumType(), QByteArray("SHA1"));
        QVERIFY(!c.chunkingNg());
        QVERIFY(!c.uploadConflictFiles());
        QCOMPARE(c.availablePushNotifications(), PushNotificationTypes(PushNotificationType::None));
        QVERIFY(c.pushNotificationsWebSocketUrl().isEmpty());
        QVERIFY(!c.serverColor().isValid());
        QVERIFY(!c.serverTextColor().isValid());
        // Without a support section the channel comes from the client's own configuration, so the
        // expected value is asked of ConfigFile and not written out.
        QCOMPARE(c.desktopEnterpriseChannel(), ConfigFile().defaultUpdateChannel());
        QCOMPARE(c.maxChunkSize(), 0);
        QCOMPARE(c.maxConcurrentChunkUploads(), 0);
        QVERIFY(c.httpErrorCodesThatResetFailingChunkedUploads().isEmpty());
        QVERIFY(c.forbiddenFilenames().isEmpty());
        QVERIFY(!c.userStatus());
        QVERIFY(!c.filesLockAvailable());
        QVERIFY(!c.bvAssistantEnabled());
        QVERIFY(!c.isClientStatusReportingEnabled());
        QVERIFY(!c.serverHasClientIntegration());
        QVERIFY(c.fileActionsByMimeType(QMimeDatabase().mimeTypeForName(QStringLiteral("text/plain"))).isEmpty());
        QLoggingCategory::setFilterRules(QString());
        QVERIFY(log.contains(QStringLiteral("There is no context menu available in the capabilities.")));
    }

    // The expected values follow from comparing the setting as text with "1.0", character by
    // character. They are not what a comparison of version numbers would give.
    void textThreshold_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("expected");
        QTest::newRow("1.0") << QByteArray("{\"files\":{\"locking\":\"1.0\"}}") << true;
        QTest::newRow("1.1") << QByteArray("{\"files\":{\"locking\":\"1.1\"}}") << true;
        QTest::newRow("2") << QByteArray("{\"files\":{\"locking\":\"2\"}}") << true;
        // As text this passes at the second character, because "0" sorts after ".". The result
        // agrees with the numeric one only by way of that character.
        QTest::newRow("10") << QByteArray("{\"files\":{\"locking\":\"10\"}}") << true;
        // "1" is a prefix of "1.0" and so sorts before it, although the two are equal as numbers.
        QTest::newRow("1") << QByteArray("{\"files\":{\"locking\":\"1\"}}") << false;
        QTest::newRow("0.9") << QByteArray("{\"files\":{\"locking\":\"0.9\"}}") << false;
        QTest::newRow("empty") << QByteArray("{\"files\":{\"locking\":\"\"}}") << false;
        QTest::newRow("absent") << QByteArray("{\"files\":{}}") << false;
        // A boolean becomes the text "true" or "false", and both begin with a letter that sorts
        // after "1". This is why the next row, with false, is expected to be available as well.
        QTest::newRow("boolean true") << QByteArray("{\"files\":{\"locking\":true}}") << true;
        QTest::newRow("boolean false") << QByteArray("{\"files\":{\"locking\":false}}") << true;
    }

    void textThreshold()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, expected);
        const auto map = caps(json.constData());
        QCOMPARE(Capabilities(map).filesLockAvailable(), expected);

        // The same rule for the other threshold keys.
        QVariantMap other;
        other.insert(QStringLiteral("dav"),
            QVariantMap{{QStringLiteral("chunking"), map.value(QStringLiteral("files")).toMap().value(QStringLiteral("locking"))},
                {QStringLiteral("bulkupload"), map.value(QStringLiteral("files")).toMap().value(QStringLiteral("locking"))}});
        // value() on a missing key gives an invalid variant, and inserting that would leave the
        // key present. An empty dav map replaces it so that the "absent" row stays truly absent
        // for the other two settings.
        if (!map.value(QStringLiteral("files")).toMap().contains(QStringLiteral("locking"))) {
            other.insert(QStringLiteral("dav"), QVariantMap());
        }
        QCOMPARE(Capabilities(other).chunkingNg(), expected);
        QCOMPARE(Capabilities(other).bulkUpload(), expected);
    }

    void encryption_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("available");
        QTest::addColumn<double>("version");
        QTest::addColumn<QString>("message");

        QTest::newRow("no section") << QByteArray("{}") << false << 1.0 << "";
        // Disabled ends up with 0.0 whatever api-version says, whereas a missing section gives
        // 1.0. The version alone thus cannot tell whether encryption is on.
        QTest::newRow("disabled") << QByteArray("{\"end-to-end-encryption\":{\"enabled\":false,\"api-version\":\"2.0\"}}") << false << 0.0 << "";
        QTest::newRow("no version") << QByteArray("{\"end-to-end-encryption\":{\"enabled\":true}}") << true << 1.0 << "";
        QTest::newRow("2.0") << QByteArray("{\"end-to-end-encryption\":{\"enabled\":true,\"api-version\":\"2.0\"}}") << true << 2.0 << "";
        // The whole text reads as the number 2.0, but without a minor part the scheme is refused.
        // Version and availability can therefore disagree, and callers have to ask for both.
        QTest::newRow("2") << QByteArray("{\"end-to-end-encryption\":{\"enabled\":true,\"api-version\":\"2\"}}") << false << 2.0
                           << "Didn't understand version scheme (minor), E2EE disabled";
        QTest::newRow("0.9") << QByteArray("{\"end-to-end-encryption\":{\"enabled\":true,\"api-version\":\"0.9\"}}") << false << 0.9
                             << "Incompatible E2EE API version:";
        QTest::newRow("x.1") << QByteArray("{\"end-to-end-encryption\":{\"enabled\":true,\"api-version\":\"x.1\"}}") << false << 0.0
                             << "Didn't understand version scheme (major), E2EE disabled";
        // The reverse disagreement: the major and minor parts are enough for availability, but
        // "2.0.1" as a whole is not a number, so the version reads 0.0.
        QTest::newRow("2.0.1") << QByteArray("{\"end-to-end-encryption\":{\"enabled\":true,\"api-version\":\"2.0.1\"}}") << true << 0.0 << "";
    }

    void encryption()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, message);
        // Created before the Capabilities object so that anything logged while it is being built
        // is caught too.
        TestUtils::MessageCollector log;
        Capabilities c(caps(json.constData()));
        QTEST(c.clientSideEncryptionAvailable(), "available");
        QTEST(c.clientSideEncryptionVersion(), "version");
        if (message.isEmpty()) {
            // A row without a message demands complete silence, not merely the absence of one
            // particular text.
            QVERIFY(log.messages().isEmpty());
        } else {
            QVERIFY(log.contains(message));
        }
    }

    void assistant_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("message");
        QTest::newRow("1.0.9") << QByteArray("{\"assistant\":{\"enabled\":true,\"version\":\"1.0.9\"}}") << true << false;
        // Shows that the parts are compared as numbers. As text, "1.0.10" would sort before
        // "1.0.9" and be refused.
        QTest::newRow("1.0.10") << QByteArray("{\"assistant\":{\"enabled\":true,\"version\":\"1.0.10\"}}") << true << false;
        QTest::newRow("1.1.0") << QByteArray("{\"assistant\":{\"enabled\":true,\"version\":\"1.1.0\"}}") << true << false;
        // A suffix after the third part does not count against the version.
        QTest::newRow("1.0.9-beta") << QByteArray("{\"assistant\":{\"enabled\":true,\"version\":\"1.0.9-beta\"}}") << true << false;
        QTest::newRow("1.0") << QByteArray("{\"assistant\":{\"enabled\":true,\"version\":\"1.0\"}}") << false << true;
        QTest::newRow("no version") << QByteArray("{\"assistant\":{\"enabled\":true}}") << false << true;
        // The message stays away here, although a version too low does produce it. A server that
        // has the assistant switched off is not warned about its version.
        QTest::newRow("not enabled") << QByteArray("{\"assistant\":{\"enabled\":false,\"version\":\"2.0\"}}") << false << false;
    }

    void assistant()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, message);
        TestUtils::MessageCollector log;
        QTEST(Capabilities(caps(json.constData())).bvAssistantEnabled(), "enabled");
        // Compared in both directions, so the message must appear when expected and must be
        // missing otherwise.
        QCOMPARE(log.contains(QStringLiteral("The BV Assistant app only provides a direct link starting at 1.0.9.")), message);
    }

    void pushKinds_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("kinds");
        // The kinds are separate bits, so adding them gives the same value as combining them as
        // flags.
        QTest::newRow("files and notifications") << QByteArray("{\"notify_push\":{\"type\":[\"files\",\"notifications\"]}}")
                                                 << int(PushNotificationType::Files) + int(PushNotificationType::Notifications);
        // A plain string in place of a list is read as a list with one element.
        QTest::newRow("single string") << QByteArray("{\"notify_push\":{\"type\":\"files\"}}") << int(PushNotificationType::Files);
        QTest::newRow("capital letter") << QByteArray("{\"notify_push\":{\"type\":[\"Files\"]}}") << 0;
        // The three known kinds together make 7, and the unknown "other" adds nothing and does no
        // harm.
        QTest::newRow("all") << QByteArray("{\"notify_push\":{\"type\":[\"activities\",\"files\",\"notifications\",\"other\"]}}") << 7;
    }

    void pushKinds()
    {
        QFETCH(QByteArray, json);
        QTEST(int(Capabilities(caps(json.constData())).availablePushNotifications()), "kinds");
    }

    void pushWebSocketUrl()
    {
        // No type list is given here, so the address is read on its own and does not depend on
        // which kinds are announced.
        Capabilities c(caps("{\"notify_push\":{\"endpoints\":{\"websocket\":\"wss://s.example/push/ws\"}}}"));
        QCOMPARE(c.pushNotificationsWebSocketUrl(), QUrl(QStringLiteral("wss://s.example/push/ws")));
    }

    void sharing_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("api");
        QTest::addColumn<bool>("publicLink");
        QTest::addColumn<int>("permissions");
        // Without a public section the link answer stays true even though the sharing API is off.
        // In the next row the section exists and says enabled, and only then does the disabled API
        // turn the answer to false.
        QTest::newRow("api off, no public") << QByteArray("{\"files_sharing\":{\"api_enabled\":false}}") << false << true << 0;
        QTest::newRow("api off, public on") << QByteArray("{\"files_sharing\":{\"api_enabled\":false,\"public\":{\"enabled\":true}}}") << false
                                            << false << 0;
        QTest::newRow("public off") << QByteArray("{\"files_sharing\":{\"public\":{\"enabled\":false}}}") << true << false << 0;
        QTest::newRow("permissions") << QByteArray("{\"files_sharing\":{\"default_permissions\":31,\"public\":{\"enabled\":true}}}") << true
                                     << true << 31;
    }

    void sharing()
    {
        QFETCH(QByteArray, json);
        Capabilities c(caps(json.constData()));
        QTEST(c.shareAPI(), "api");
        QTEST(c.sharePublicLink(), "publicLink");
        QTEST(c.shareDefaultPermissions(), "permissions");
    }

    void sharingDetails()
    {
        // The internal and remote expiry limits are nested inside the public section, next to the
        // one for links. The remote days are given as the string "21" and must still come out as a
        // number, and they are read even though that limit is not enforced.
        Capabilities c(caps("{\"files_sharing\":{\"resharing\":true,\"public\":{\"enabled\":true,"
            "\"password\":{\"enforced\":true,\"askForOptionalPassword\":true},"
            "\"expire_date\":{\"enforced\":true,\"days\":7},"
            "\"expire_date_internal\":{\"enforced\":true,\"days\":14},"
            "\"expire_date_remote\":{\"enforced\":false,\"days\":\"21\"}},"
            "\"sharebymail\":{\"password\":{\"enforced\":true}}}}"));
        QVERIFY(c.shareResharing());
        QVERIFY(c.sharePublicLinkEnforcePassword());
        QVERIFY(c.sharePublicLinkAskOptionalPassword());
        QVERIFY(c.sharePublicLinkEnforceExpireDate());
        QCOMPARE(c.sharePublicLinkExpireDateDays(), 7);
        QVERIFY(c.shareInternalEnforceExpireDate());
        QCOMPARE(c.shareInternalExpireDateDays(), 14);
        QVERIFY(!c.shareRemoteEnforceExpireDate());
        QCOMPARE(c.shareRemoteExpireDateDays(), 21);
        QVERIFY(c.shareEmailPasswordEnforced());
    }

    void resetCodesAndChecksums()
    {
        Capabilities c(caps("{\"dav\":{\"httpErrorCodesThatResetFailingChunkedUploads\":[502,\"503\",\"x\"]},"
            "\"checksums\":{\"supportedTypes\":[\"SHA1\",\"MD5\"]},"
            "\"files\":{\"chunked_upload\":{\"max_size\":5368709120,\"max_parallel_count\":4},"
                     "\"forbidden_filenames\":[\".htaccess\"],\"forbidden_filename_characters\":\"\\\\\","
                     "\"blacklisted_files\":[\".htaccess\"]}}"));
        // A number and a numeric string both work. Text that is no number is not dropped but
        // becomes 0, so the list keeps its length of three.
        QCOMPARE(c.httpErrorCodesThatResetFailingChunkedUploads(), (QList<int>{502, 503, 0}));
        QCOMPARE(c.supportedChecksumTypes(), (QList<QByteArray>{"SHA1", "MD5"}));
        // 5368709120 is 5 * 1024 * 1024 * 1024 and lies above the 32-bit range, so the size has to
        // be carried in 64 bits all the way.
        QCOMPARE(c.maxChunkSize(), Q_INT64_C(5368709120));
        QCOMPARE(c.maxConcurrentChunkUploads(), 4);
        // The document names .htaccess under two keys, and the result holds it once.
        QCOMPARE(c.forbiddenFilenames(), QStringList{QStringLiteral(".htaccess")});
        // The escaping is undone twice, by C++ and by JSON, which leaves a single backslash. The
        // setting is a plain string and comes out as a list with one element.
        QCOMPARE(c.forbiddenFilenameCharacters(), QStringList{QStringLiteral("\\")});

        // An empty preferred type falls back to the first supported one.
        Capabilities empty(caps("{\"checksums\":{\"preferredUploadType\":\"\",\"supportedTypes\":[\"MD5\",\"SHA1\"]}}"));
        QCOMPARE(empty.uploadChecksumType(), QByteArray("MD5"));
        Capabilities none(caps("{\"checksums\":{\"preferredUploadType\":\"\"}}"));
        // With an empty preferred type and no supported types there is nothing to fall back to, so
        // the result is empty. SHA1 is not used here, because the section exists.
        QCOMPARE(none.uploadChecksumType(), QByteArray());
    }

    void flagsAndColours()
    {
        // Several features depend on a key being present, not on its value: governance is null and
        // activity is empty, yet both count. Diagnostics is the string "1" to show that it is
        // converted to a boolean.
        Capabilities c(caps("{\"governance\":null,\"activity\":{},\"notifications\":{\"ocs-endpoints\":[]},"
            "\"groupfolders\":{\"hasGroupFolders\":true},\"security_guard\":{\"diagnostics\":\"1\"},"
            "\"client_integration\":{\"app\":{}},\"user_status\":{\"enabled\":true,\"supports_emoji\":true},"
            "\"support\":{\"hasValidSubscription\":true,\"desktopEnterpriseChannel\":\"stable\"},"
            "\"theming\":{\"color\":\"#0082c9\",\"color-text\":\"not a colour\"},\"uploadConflictFiles\":true}"));
        QVERIFY(c.isValid());
        QVERIFY(c.governanceAvailable());
        QVERIFY(c.hasActivities());
        QVERIFY(c.notificationsAvailable());
        QVERIFY(c.groupFoldersAvailable());
        QVERIFY(c.isClientStatusReportingEnabled());
        QVERIFY(c.serverHasClientIntegration());
        QVERIFY(c.userStatus());
        QVERIFY(c.userStatusSupportsEmoji());
        QVERIFY(!c.userStatusSupportsBusy());
        QVERIFY(c.serverHasValidSubscription());
        QCOMPARE(c.desktopEnterpriseChannel(), QStringLiteral("stable"));
        // The six hex digits split into the pairs 00, 82 and c9. The invalid text colour next to
        // it gives an invalid value and leaves this one alone.
        QCOMPARE(c.serverColor(), RgbColor(0x00, 0x82, 0xc9));
        QVERIFY(!c.serverTextColor().isValid());
        QVERIFY(c.uploadConflictFiles());
        // An empty notifications section is not enough. The ocs-endpoints key has to exist, though
        // its list may be empty, as in the document above.
        QVERIFY(!Capabilities(caps("{\"notifications\":{}}")).notificationsAvailable());
        // The supports_busy flag is true but does not count while user status itself is disabled.
        QVERIFY(!Capabilities(caps("{\"user_status\":{\"enabled\":false,\"supports_busy\":true}}")).userStatusSupportsBusy());
    }

    void fileActions_data()
    {
        QTest::addColumn<QString>("mimeType");
        QTest::addColumn<QStringList>("names");
        // An action is listed once for each of its filters that matches. b-image matches through
        // "image/png" and again through "image/", and b-blanks holds two blank filters around its
        // comma, so both appear twice. a-all has no filters and matches everything.
        QTest::newRow("png") << "image/png" << QStringList{"a-all", "b-image", "b-image", "b-png", "b-blanks", "b-blanks"};
        // "image/" has an empty group after its slash, which matches every type.
        QTest::newRow("c source") << "text/x-csrc" << QStringList{"a-all", "b-image", "b-text", "b-blanks", "b-blanks"};
        QTest::newRow("pdf") << "application/pdf" << QStringList{"a-all", "b-image", "b-blanks", "b-blanks"};
    }

    void fileActions()
    {
        QFETCH(QString, mimeType);
        QFETCH(QStringList, names);
        // The app whose name sorts first comes first, whatever the reply's order.
        Capabilities c(caps("{\"client_integration\":{"
            "\"zeta\":{\"context-menu\":["
                "{\"name\":\"b-image\",\"mimetype_filters\":\"image/png, image/\"},"
                "{\"name\":\"b-text\",\"mimetype_filters\":\"text/plain\"},"
                "{\"name\":\"b-png\",\"mimetype_filters\":\"png\"},"
                "{\"name\":\"b-blanks\",\"mimetype_filters\":\" , \"}]},"
            "\"alpha\":{\"context-menu\":[{\"name\":\"a-all\",\"url\":\"/ocs/x\",\"params\":{\"k\":\"v\"}}]},"
            "\"empty\":{}}}"));
        // The "empty" app has no context menu and must be passed over without adding an entry.
        const auto actions = c.fileActionsByMimeType(QMimeDatabase().mimeTypeForName(mimeType));
        QStringList got;
        for (const auto &action : actions) {
            got << action.value(QStringLiteral("name")).toString();
        }
        QCOMPARE(got, names);
        // The action's nested parameters have to reach the caller as they were sent. The first
        // action is a-all, the only one that carries any.
        QCOMPARE(actions.first().value(QStringLiteral("params")).toMap().value(QStringLiteral("k")).toString(), QStringLiteral("v"));
    }

    void directEditors()
    {
        QMimeDatabase db;
        Capabilities c{QVariantMap()};
        // Taken before any editor is added, to show further down that the later additions to c do
        // not reach it.
        const Capabilities before = c;
        DirectEditor first(QStringLiteral("text"), QStringLiteral("Text"));
        first.addMimetype("text/markdown");
        DirectEditor second(QStringLiteral("office"), QStringLiteral("Office"));
        second.addMimetype("text/markdown");
        second.addOptionalMimetype("application/pdf");
        DirectEditor alias(QStringLiteral("alias"), QStringLiteral("Alias"));
        alias.addMimetype("text/x-markdown"); // another name of the type, not the canonical one
        // Added first on purpose: if the alias counted as a match, it would be found ahead of the
        // editor expected below. The capabilities get only addresses of local objects here, which
        // remain owned by this function.
        c.addDirectEditor(&alias);
        c.addDirectEditor(&first);
        c.addDirectEditor(&second);
        c.addDirectEditor(nullptr);

        // Two editors handle this type, and the one added earlier wins.
        QCOMPARE(c.getDirectEditorForMimetype(db.mimeTypeForName(QStringLiteral("text/markdown"))), &first);
        QCOMPARE(c.getDirectEditorForOptionalMimetype(db.mimeTypeForName(QStringLiteral("application/pdf"))), &second);
        // The main and optional lists are searched separately, so an editor that offers a type
        // only as optional is not returned as a main one.
        QCOMPARE(c.getDirectEditorForMimetype(db.mimeTypeForName(QStringLiteral("application/pdf"))), nullptr);
        // Four calls were made, but the null pointer is not stored, which leaves three.
        QCOMPARE(c.directEditors().size(), 3);
        // A copy made before keeps its own list.
        Capabilities copy = before;
        QCOMPARE(copy.getDirectEditorForMimetype(db.mimeTypeForName(QStringLiteral("text/markdown"))), nullptr);
    }

    // The environment switches, in helper runs with a fresh process each.
    void environmentSwitches_data()
    {
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("chunking 0 beats the server") << "FERROW_CHUNKING_NG" << "0" << "chunkingNg=0";
        QTest::newRow("chunking 1 without dav") << "FERROW_CHUNKING_NG" << "1" << "chunkingNg=1";
        // The helper puts this question to a document that already announces chunking, so the row
        // shows that only "0" among these values switches it off.
        QTest::newRow("chunking other text") << "FERROW_CHUNKING_NG" << "yes" << "chunkingNg=1";
        QTest::newRow("conflicts 0 beats the server") << "FERROW_UPLOAD_CONFLICT_FILES" << "0" << "uploadConflictFiles=0";
        QTest::newRow("conflicts 2") << "FERROW_UPLOAD_CONFLICT_FILES" << "2" << "uploadConflictFiles=1";
        // The text is read as a number with its base taken from the prefix, so 0x10 is 16 and
        // counts as on.
        QTest::newRow("conflicts 0x10") << "FERROW_UPLOAD_CONFLICT_FILES" << "0x10" << "uploadConflictFiles=1";
        // Unlike the chunking switch, text that is not a number counts as 0 here and overrides the
        // server's true.
        QTest::newRow("conflicts not a number") << "FERROW_UPLOAD_CONFLICT_FILES" << "many" << "uploadConflictFiles=0";
        QTest::newRow("checksum MD5") << "FERROW_CONTENT_CHECKSUM_TYPE" << "MD5" << "checksum=MD5";
    }

    void environmentSwitches()
    {
        QFETCH(QString, variable);
        QFETCH(QString, value);
        QFETCH(QString, expected);
        QProcess helper;
        // initTestCase has removed the switches from this process, so the copied environment
        // contains none of them and each helper sees exactly the one inserted below.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(variable, value);
        helper.setProcessEnvironment(env);
        helper.start(QCoreApplication::applicationFilePath(), TestUtils::ownArguments({QStringLiteral("-helper")}));
        QVERIFY(helper.waitForFinished(30000));
        const QString out = QString::fromUtf8(helper.readAllStandardOutput());
        // The helper prints all three answers in every run, and a row looks only for its own. The
        // full output goes into the failure message.
        QVERIFY2(out.contains(expected), qPrintable(out));
    }
};

// The helper run: prints what the switches give for a server that says the opposite.
static int runHelper()
{
    Capabilities c(caps("{\"dav\":{\"chunking\":\"1.0\"},\"uploadConflictFiles\":true,\"checksums\":{\"preferredUploadType\":\"SHA1\"}}"));
    Capabilities noDav{QVariantMap()};
    // The value "1" is tried on a document without a dav section, where chunking would be off, so
    // only the variable can turn it on. Other values are tried on a document where chunking is on.
    const bool chunking = qgetenv("FERROW_CHUNKING_NG") == "1" ? noDav.chunkingNg() : c.chunkingNg();
    printf("chunkingNg=%d uploadConflictFiles=%d checksum=%s\n", int(chunking), int(c.uploadConflictFiles()),
        c.uploadChecksumType().constData());
    return 0;
}

static int runTestCapabilities(int argc, char **argv)
{
    // Checked before any Qt Test code starts. Qt Test would reject the unknown option, and
    // initTestCase would remove the very variable the helper is meant to read.
    if (argc > 1 && qstrcmp(argv[1], "-helper") == 0) {
        return runHelper();
    }
    QCoreApplication app(argc, argv);
    TestCapabilities test;
    return QTest::qExec(&test, argc, argv);
}
HALVIK_TEST_OWN_MAIN(runTestCapabilities)

#include "test_capabilities.moc"
