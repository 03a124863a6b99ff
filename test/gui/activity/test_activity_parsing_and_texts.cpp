// The activity record as the feed uses it: identity and order, the server's
// JSON turned into records (rich subjects, previews, actions, links), the
// file-type icon of MIME types from the system database, and the texts,
// icon names and actions the tray shows of a record.
#include "activitytestutils.h"
#include "testutils/testmain.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QMimeDatabase>
#include <QtCore/QVariantMap>
#include <QtCore/QMimeType>
#include <QtCore/QVariantList>
#include <QtTest/QTest>

using namespace FRW;
using namespace ActivityTest;

namespace {
// The port 8443 and the path /sub are both there on purpose: links are expected to keep the port
// but drop /sub, while icon addresses keep both.
const QString accountUrl = QStringLiteral("https://cloud.example.com:8443/sub");
// Starts with a slash because it is appended straight to accountUrl, which has none at its end.
const QString iconBase = QStringLiteral("/index.php/apps/theming/img/core/filetypes/");

AccountPtr testAccount()
{
    auto account = Account::create();
    account->setUrl(QUrl(accountUrl));
    // Compared with the "user" field of an entry to tell the user's own file activity, so the rows
    // for it depend on this exact spelling.
    account->setDavUser(QStringLiteral("alice"));
    return account;
}

// Malformed JSON gives a null document whose object is empty, so a typo here would look like an
// entry without fields. Callers that take their JSON from a table check it with isObject() first.
Activity parse(const QByteArray &json)
{
    return Activity::fromActivityJson(QJsonDocument::fromJson(json).object(), testAccount());
}

// Sets just what ordering and identity tests need. The account name stays empty, so a test about
// identity has to fill it in itself.
Activity dated(qint64 id, const QDateTime &when)
{
    Activity a;
    a._type = Activity::ActivityType;
    a._id = id;
    a._dateTime = when;
    return a;
}

// Leaves the id and link at their defaults. A path matters for file parameters, because the
// preview title is then taken from the path and not from the name.
Activity::RichSubjectParameter parameter(const QString &type, const QString &name, const QString &path = QString())
{
    Activity::RichSubjectParameter p;
    p._type = type;
    p._name = name;
    p._path = path;
    return p;
}

}

// Most checks are table-driven: Qt Test calls the slot ending in _data first and then runs its
// partner once per row, so the column names in addColumn and QFETCH must match, in name and in
// type.
class TestActivityParsingAndTexts : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the other slots. The lookups by type name further down find a type after it
    // has been registered under that name.
    void initTestCase() { registerActivityMetaTypes(); }

    // Covers the rules the feed relies on to find, replace and sort records, so a change to the
    // comparison operators shows up here first.
    void recordIdentityOrderAndDefaults()
    {
        const Activity fresh;
        QCOMPARE(fresh._type, Activity::DummyFetchingActivityType);
        QCOMPARE(fresh._id, 0);
        QCOMPARE(fresh._expireAtMsecs, -1);
        QVERIFY(fresh._shouldNotify);
        QVERIFY(!fresh._dateTime.isValid());

        // Identity is type, id and account name: an updated copy is the same entry.
        Activity a = dated(7, QDateTime::currentDateTimeUtc());
        a._accName = QStringLiteral("alice@host");
        Activity updated = a;
        updated._message = QStringLiteral("new");
        updated._links.append(action(QStringLiteral("Open"), "WEB"));
        updated._dateTime = a._dateTime.addDays(1);
        QVERIFY(a == updated);
        // The two variants hold separate copies with different contents, so they are equal only
        // when QVariant compares them through the record's own operator==.
        QCOMPARE(QVariant::fromValue(a), QVariant::fromValue(updated));
        Activity otherAccount = a;
        otherAccount._accName = QStringLiteral("alice@other");
        QVERIFY(a != otherAccount);
        Activity otherType = a;
        otherType._type = Activity::NotificationType;
        QVERIFY(a != otherType);
        // The entry at position 0 has the same type and id but another account name, so the search
        // must pass it and find the record at position 1, although the copy searched for has a
        // newer date and text.
        QCOMPARE(ActivityList({otherAccount, a}).indexOf(updated), 1);

        // Ascending order is newest first; entries without a date last.
        const QDate day(2024, 5, 1);
        // The times are 10:00 for id 1, none for id 2, 12:00 for id 3 and 11:00 for id 4, so
        // neither the input order nor the ids already match the result.
        ActivityList list{dated(1, QDateTime(day, QTime(10, 0), Qt::UTC)), dated(2, QDateTime()),
            dated(3, QDateTime(day, QTime(12, 0), Qt::UTC)), dated(4, QDateTime(day, QTime(11, 0), Qt::UTC))};
        std::sort(list.begin(), list.end());
        QList<qint64> ids;
        for (const auto &entry : list) {
            ids.append(entry._id);
        }
        // Newest first puts 12:00, 11:00 and 10:00 in front, which are the ids 3, 4 and 1, and the
        // undated id 2 ends the list.
        QCOMPARE(ids, (QList<qint64>{3, 4, 1, 2}));
        // std::sort needs a strict ordering. If a record counted as less than itself, sorting
        // would be undefined behaviour.
        QVERIFY(!(list.at(0) < list.at(0)));

        // A parameter slot holding something else reads as an empty parameter.
        const auto p = Activity::richParameter(QVariant(QStringLiteral("not a parameter")));
        QVERIFY(p._type.isEmpty() && p._id.isEmpty() && p._name.isEmpty() && p._path.isEmpty() && p._link.isEmpty());

        // The types are looked up by their text names, and the name doubles as the failure message
        // so that the missing one can be told from the output.
        for (const char *name : {"FRW::Activity", "FRW::ActivityLink", "FRW::PreviewData", "FRW::ParloNotificationData",
                 "FRW::ActivityList", "QList<FRW::Activity>", "FRW::RichSubjectParameter"}) {
            QVERIFY2(QMetaType::fromName(name).isValid(), name);
        }
    }

    // Each row pairs one JSON entry with the fields it is about. Keys in the expected map are
    // field names, with dots leading into lists and parameters, as in "previews.0.source";
    // "paramKeys" holds the parameter keys joined by commas.
    void parsesServerEntries_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QVariantMap>("expected");

        // Icon addresses hang below the whole account URL, so this one contains /sub, unlike the
        // links expected in the rows below.
        const QString pdfIcon = accountUrl + iconBase + QStringLiteral("application-pdf.svg");
        // The type and the account name are set even when the server sends nothing; the id, date,
        // link and lists stay at their empty values.
        QTest::newRow("empty object") << QByteArray("{}")
                                      << QVariantMap{{"type", QVariant::fromValue(Activity::ActivityType)}, {"id", 0},
                                             {"accName", "alice@cloud.example.com:8443"}, {"dateTime", QDateTime()}, {"link", QUrl()},
                                             {"links.count", 0}, {"paramKeys", ""}, {"isMultiObjectActivity", false}};
        QTest::newRow("plain fields") << QByteArray(R"({"activity_id": 12, "type": "file_changed", "object_type": "files",
                "object_id": 77, "object_name": "/a/b.txt", "subject": "You changed b.txt", "message": "m",
                "datetime": "2024-05-01T10:00:00+02:00", "icon": "https:\/\/x/change.svg", "objects": {"1": "a", "2": "b"}})")
                                      << QVariantMap{{"id", 12}, {"fileAction", "file_changed"}, {"objectId", 77}, {"objectName", "/a/b.txt"},
                                             {"file", "/a/b.txt"}, {"subject", "You changed b.txt"}, {"message", "m"},
                                             {"dateTime", QDateTime(QDate(2024, 5, 1), QTime(8, 0), Qt::UTC)},
                                             {"icon", "https://x/change.svg"}, {"isMultiObjectActivity", true}};
        // Numbers that do not fit are dropped, not rounded: 1.5 gives 0 and not 1. The second
        // value is 2 to the power of 32, one more than an unsigned 32-bit number can hold, and
        // gives 0 too.
        QTest::newRow("numbers out of range or not integral") << QByteArray(R"({"activity_id": 1.5, "object_id": 4294967296})")
                                                              << QVariantMap{{"id", 0}, {"objectId", 0}};
        // Both places that name {user} are replaced, not just the first. The link /f/9 is resolved
        // against the host and port, without the account's /sub, and the user's missing path reads
        // as empty.
        QTest::newRow("rich subject") << QByteArray(R"({"subject_rich": ["{user} shared {file} with {user}",
                {"user": {"type": "user", "id": "bob", "name": "Bob"},
                 "file": {"type": "file", "id": "9", "name": "report.pdf", "path": "docs/report.pdf", "link": "/f/9"}}]})")
                                      << QVariantMap{{"subjectDisplay", "Bob shared report.pdf with Bob"}, {"paramKeys", "file,user"},
                                             {"params.file.path", "docs/report.pdf"},
                                             {"params.file.link", QUrl("https://cloud.example.com:8443/f/9")}, {"params.user.path", ""}};
        // The text names {file} but no such parameter was sent. The placeholder is cut out, which
        // leaves the blank before it, and an empty parameter is entered under the key so that
        // later lookups find one.
        QTest::newRow("missing key removed and entered") << QByteArray(R"({"subject_rich": ["{user} changed {file}",
                {"user": {"type": "user", "id": "bob", "name": "Bob"}}]})")
                                                         << QVariantMap{{"subjectDisplay", "Bob changed "}, {"paramKeys", "file,user"},
                                                                {"params.file.name", ""}};
        // The key {a} stays in the text as it is although its parameter exists, while {user} is
        // replaced. subjectWithoutParameter() treats such keys differently, as subjectTexts()
        // shows.
        QTest::newRow("one-character key kept") << QByteArray(R"({"subject_rich": ["{a} and {user}",
                {"a": {"name": "A"}, "user": {"type": "user", "name": "Bob"}}]})")
                                                << QVariantMap{{"subjectDisplay", "{a} and Bob"}};
        // The text is of use only together with its parameters, so a lone first element leaves the
        // rich subject, the display text and the keys empty.
        QTest::newRow("one element only") << QByteArray(R"({"subject_rich": ["{user} did it"]})")
                                          << QVariantMap{{"subjectRich", ""}, {"subjectDisplay", ""}, {"paramKeys", ""}};
        QTest::newRow("extra elements ignored") << QByteArray(R"({"subject_rich": ["{user}!", {"user": {"name": "Bob"}}, "x"]})")
                                                << QVariantMap{{"subjectDisplay", "Bob!"}};
        // The entry has no link of its own. Parameter a has none either and c is written first in
        // the JSON, yet b is expected: it comes before c both in sorted key order and in the text.
        QTest::newRow("calendar takes its first parameter link") << QByteArray(R"({"object_type": "calendar", "subject_rich": ["{b} {c}",
                {"c": {"name": "C", "link": "https:\/\/cal.example.com/c"}, "a": {"name": "A"}, "b": {"name": "B", "link": "/b"}}]})")
                                                                 << QVariantMap{{"link", QUrl("https://cloud.example.com:8443/b")}};
        // The parameter's link is a fallback and must not replace a link the server gave for the
        // entry itself.
        QTest::newRow("calendar keeps its own link") << QByteArray(R"({"object_type": "calendar", "link": "https:\/\/x.example.com/own",
                "subject_rich": ["{b}", {"b": {"name": "B", "link": "/b"}}]})")
                                                     << QVariantMap{{"link", QUrl("https://x.example.com:8443/own")}};
        // For a type that is not an image the server's thumbnail address is replaced by the type
        // icon and the flag turns from false to true, while the file id and name pass through. The
        // entry's own icon is mapped to the local image provider by its file name, delete.svg.
        QTest::newRow("pdf preview gets the type icon") << QByteArray(R"({"icon": "https:\/\/x/img/delete.svg", "previews": [
                {"mimeType": "application/pdf", "source": "https:\/\/x/thumb", "isMimeTypeIcon": false, "fileId": 5,
                 "filename": "a.pdf", "link": "https:\/\/x/f/5", "view": "files"}]})")
                                                        << QVariantMap{{"previews.0.source", pdfIcon}, {"previews.0.isMimeTypeIcon", true},
                                                               {"previews.0.fileId", 5}, {"previews.0.filename", "a.pdf"},
                                                               {"icon", "image://svgimage-custom-color/delete.svg"}};
        // The source "s" is discarded here as well; text/csv has no icon of its own and shares the
        // one for plain text.
        QTest::newRow("text preview gets the type icon") << QByteArray(R"({"previews": [{"mimeType": "text/csv", "source": "s"}]})")
                                                         << QVariantMap{{"previews.0.source", QString(accountUrl + iconBase + "text.svg")}};
        // Images keep the source they came with. The stray 3 in the array still yields a preview,
        // an empty one, so positions match the server's list. The icon is picked by the path,
        // where add-color.svg gives add.svg; the delete.svg in the query has no say.
        QTest::newRow("image preview keeps the server's") << QByteArray(R"({"icon": "https:\/\/x/add-color.svg?delete.svg", "previews": [
                {"mimeType": "image/png", "source": "https:\/\/x/thumb", "isMimeTypeIcon": true}, 3]})")
                                                          << QVariantMap{{"previews.0.source", "https://x/thumb"}, {"previews.0.isMimeTypeIcon", true},
                                                                 {"previews.1.source", ""}, {"icon", "image://svgimage-custom-color/add.svg"}};
        // The same delete.svg as in the pdf row, but without previews the address is left as the
        // server sent it.
        QTest::newRow("icon without previews unchanged") << QByteArray(R"({"icon": "https:\/\/x/delete.svg"})")
                                                         << QVariantMap{{"icon", "https://x/delete.svg"}};
        // Two conditions must hold together: the object type is "files" and the user is the
        // account's user. The next two rows break one each by changing the case of a single
        // letter.
        QTest::newRow("own file activity") << QByteArray(R"({"object_type": "files", "user": "alice"})")
                                           << QVariantMap{{"isCurrentUserFileActivity", true}};
        QTest::newRow("user differs in case") << QByteArray(R"({"object_type": "files", "user": "Alice"})")
                                              << QVariantMap{{"isCurrentUserFileActivity", false}};
        QTest::newRow("object type differs in case") << QByteArray(R"({"object_type": "Files", "user": "alice"})")
                                                     << QVariantMap{{"isCurrentUserFileActivity", false}};
        // Labels are percent-decoded as UTF-8, so %20 becomes a blank and %C3%A9 becomes one
        // accented letter. An action's link stays relative here, unlike the entry's own link. The
        // element "junk" becomes an empty action, which keeps the count at 3.
        QTest::newRow("actions") << QByteArray(R"({"actions": [{"label": "Open%20file%C3%A9", "link": "/apps/x", "type": "WEB", "primary": true},
                {"label": "Dismiss", "link": "https:\/\/x/n/1", "type": "DELETE"}, "junk"]})")
                                 << QVariantMap{{"links.count", 3}, {"links.0.label", "Open file\u00e9"}, {"links.0.link", "/apps/x"},
                                        {"links.0.verb", QByteArray("WEB")}, {"links.0.primary", true}, {"links.1.primary", false},
                                        {"links.2.label", ""}, {"links.2.verb", QByteArray()}};
        // The question mark must survive as the start of the query. If the whole string were set
        // as a path, it would be escaped and dir and fileid would be lost.
        QTest::newRow("server-relative link") << QByteArray(R"({"link": "/apps/files/?dir=/Photos&fileid=12"})")
                                              << QVariantMap{{"link", QUrl("https://cloud.example.com:8443/apps/files/?dir=/Photos&fileid=12")}};
        QTest::newRow("absolute link to another host takes the port") << QByteArray(R"({"link": "https:\/\/other.example.com/x"})")
                                                                      << QVariantMap{{"link", QUrl("https://other.example.com:8443/x")}};
    }

    void parsesServerEntries()
    {
        QFETCH(QByteArray, json);
        QFETCH(QVariantMap, expected);
        // Guards the table itself: a row with broken JSON would otherwise be parsed as an empty
        // entry and fail, or even pass, for the wrong reason.
        QVERIFY(QJsonDocument::fromJson(json).isObject());
        compareFields(parse(json), expected);
    }

    void fileTypeIconsFromTheMimeDatabase_data()
    {
        QTest::addColumn<QString>("mimeType");
        QTest::addColumn<QString>("icon");
        // The order of the checks shows in image/svg+xml: SVG is a kind of XML, which the MIME
        // database derives from plain text, so it gets the text icon and not the image one. Types
        // without a matching group, such as application/zip, fall back to file.svg.
        const QList<QPair<const char *, const char *>> rows{{"", "file.svg"}, {"no/such-type", "file.svg"}, {"text/plain", "text.svg"},
            {"text/csv", "text.svg"}, {"text/markdown", "text.svg"}, {"image/svg+xml", "text.svg"}, {"image/png", "image.svg"},
            {"audio/mpeg", "audio.svg"}, {"video/mp4", "video.svg"}, {"application/vnd.oasis.opendocument.text", "x-office-document.svg"},
            {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "x-office-document.svg"},
            {"application/vnd.oasis.opendocument.spreadsheet", "x-office-document.svg"},
            {"application/vnd.ms-excel", "x-office-document.svg"},
            {"application/vnd.oasis.opendocument.graphics", "x-office-drawing.svg"},
            {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "x-office-presentation.svg"},
            {"application/pdf", "application-pdf.svg"}, {"application/zip", "file.svg"}};
        for (const auto &[type, icon] : rows) {
            // An empty type name would leave its row without a readable tag in the test output.
            QTest::newRow(*type ? type : "invalid") << QString::fromLatin1(type) << QString::fromLatin1(icon);
        }
    }

    void fileTypeIconsFromTheMimeDatabase()
    {
        QFETCH(QString, mimeType);
        QFETCH(QString, icon);
        // An unknown or empty name gives an invalid QMimeType, so the first two rows check that
        // the icon lookup copes with one.
        const QMimeType type = QMimeDatabase().mimeTypeForName(mimeType);
        // The path is relative to the installation; it takes the account URL in front, as in
        // pdfIcon above, to become a full address.
        QCOMPARE(Activity::relativeFileTypeIconPath(type), iconBase + icon);
    }

    void previewTitleAndSubtitle_data()
    {
        QTest::addColumn<Activity>("activity");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");

        // The base for the cases below. Its subject and message differ, so a subtitle shows which
        // of the two it was taken from.
        Activity plain;
        plain._type = Activity::ActivityType;
        plain._subject = QStringLiteral("Subject");
        plain._message = QStringLiteral("Message");
        // Copies the base record at the time of the call and changes the object name alone.
        const auto named = [&](const QString &objectName) {
            Activity a = plain;
            a._objectName = objectName;
            return a;
        };
        // Outer blanks are trimmed and the last path component becomes the title, which leaves the
        // subject free for the subtitle.
        QTest::newRow("path with blanks") << named(QStringLiteral("  /a/b/report.pdf  ")) << "report.pdf" << "Subject";
        QTest::newRow("dot") << named(QStringLiteral(".")) << "." << "Subject";
        // Nothing follows the last separator, so there is no file name to show and the whole text
        // is kept instead of an empty title.
        QTest::newRow("ends in a separator") << named(QStringLiteral("/a/b/")) << "/a/b/" << "Subject";
        // A name of blanks counts as no name. The subject moves up to the title, and the subtitle
        // goes on to the message so that the two lines do not say the same.
        QTest::newRow("blank falls back to the subject") << named(QStringLiteral("   ")) << "Subject" << "Message";

        Activity rich = plain;
        rich._subjectRich = QStringLiteral("{user}   changed\t{file} ");
        // The file's name and the last part of its path differ on purpose: the title report.pdf
        // can come from the path alone.
        rich._subjectRichParameters = {{"user", QVariant::fromValue(parameter("user", "Bob"))},
            {"file", QVariant::fromValue(parameter("file", "ignored-name", "/docs/report.pdf"))}};
        // The parameter used as title is left out of the subtitle, and the runs of blanks and the
        // tab shrink to single blanks, so the text ends up as "Bob changed".
        QTest::newRow("file parameter is primary") << rich << "report.pdf" << "Bob changed";

        Activity calendar = plain;
        calendar._subjectRich = QStringLiteral("{user} updated {cal} {event}");
        calendar._subjectRichParameters = {{"user", QVariant::fromValue(parameter("user", "Bob"))},
            {"cal", QVariant::fromValue(parameter("calendar", "Work"))}, {"event", QVariant::fromValue(parameter("event", "Meeting"))}};
        // The event wins over the calendar whatever their order in the text, and just the event is
        // left out: the calendar's name still appears in the subtitle.
        QTest::newRow("event before calendar") << calendar << "Meeting" << "Bob updated Work";
        calendar._subjectRichParameters.remove(QStringLiteral("event"));
        // Without the event the calendar moves up to the title and leaves the subtitle. The
        // placeholder {event} now has no parameter and stays in the text as it is.
        QTest::newRow("calendar only when nothing else") << calendar << "Work" << "Bob updated {event}";

        Activity userOnly = plain;
        userOnly._subjectRich = QStringLiteral("{user} logged in");
        userOnly._subjectDisplay = QStringLiteral("Bob logged in");
        userOnly._subjectRichParameters = {{"user", QVariant::fromValue(parameter("user", "Bob"))}};
        // A user says who acted, not on what, so it does not become the title. The display text
        // does, and the subtitle takes the message to avoid repeating it.
        QTest::newRow("user only has no primary parameter") << userOnly << "Bob logged in" << "Message";
        Activity userWithFile = userOnly;
        userWithFile._file = QStringLiteral("x/notes.txt");
        // The file gives the title now, so the display text is free again and becomes the subtitle
        // in place of the message.
        QTest::newRow("user only, title from the file") << userWithFile << "notes.txt" << "Bob logged in";

        Activity syncFile;
        syncFile._type = Activity::SyncFileItemType;
        syncFile._file = QStringLiteral("x/notes.txt");
        syncFile._subject = QStringLiteral("notes.txt");
        // File name and subject are both notes.txt. The subtitle then falls to the message, and it
        // stays empty rather than showing the title twice.
        QTest::newRow("equal texts give the message") << syncFile << "notes.txt" << "";
    }

    void previewTitleAndSubtitle()
    {
        QFETCH(Activity, activity);
        QFETCH(QString, title);
        QFETCH(QString, subtitle);
        const auto [actualTitle, actualSubtitle] = activity.previewTitleAndSubtitle();
        QCOMPARE(actualTitle, title);
        QCOMPARE(actualSubtitle, subtitle);
    }

    // Checks the order of preference: the display text made from the rich subject comes before the
    // plain subject, and the message stands in when there is no subject.
    void subjectTexts()
    {
        Activity a;
        a._subject = QStringLiteral("S");
        QCOMPARE(a.displaySubject(), QStringLiteral("S"));
        a._subjectDisplay = QStringLiteral("D");
        QCOMPARE(a.displaySubject(), QStringLiteral("D"));
        Activity messageOnly;
        messageOnly._message = QStringLiteral("M");
        QCOMPARE(messageOnly.subjectOrMessage(), QStringLiteral("M"));
        // A one-character key is replaced here, unlike at parse time.
        Activity rich = parse(R"({"subject_rich": ["{a} and {user} x", {"a": {"name": "A"}, "user": {"name": "Bob"}}]})");
        // Cutting {user} out of "{a} and {user} x" would leave two blanks in a row; the result has
        // one, so the text is tidied after the cut.
        QCOMPARE(rich.subjectWithoutParameter(QStringLiteral("user")), QStringLiteral("A and x"));
        // With no key to leave out, the text equals the one made at parse time, where the
        // one-character key was kept.
        QCOMPARE(rich.subjectWithoutParameter(QString()), QStringLiteral("{a} and Bob x"));
    }

    // Types are written as plain numbers and cast to the enum in the test, so renumbering
    // Activity::Type changes what these rows check.
    void systemIconNames_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("fileAction");
        QTest::addColumn<QString>("objectType");
        QTest::addColumn<QString>("icon");
        QTest::newRow("fetching") << 0 << 0 << "" << "" << "clock";
        QTest::newRow("more") << 6 << 0 << "" << "" << "clock";
        QTest::newRow("notification") << 2 << 0 << "" << "" << "bell";
        QTest::newRow("settings notification") << 1 << 0 << "" << "" << "bell";
        QTest::newRow("sync result") << 3 << 0 << "" << "" << "exclamationmark.triangle";
        // A conflict is decided before the file action; otherwise file_renamed would give the
        // pencil.
        QTest::newRow("file conflict") << 4 << int(SyncFileItem::Conflict) << "file_renamed" << "" << "exclamationmark.triangle";
        // An ignored file counts as a sync problem in predicates(), yet here the file action still
        // picks the icon.
        QTest::newRow("file ignored, renamed") << 4 << int(SyncFileItem::FileIgnored) << "file_renamed" << "" << "pencil";
        QTest::newRow("file deleted") << 4 << int(SyncFileItem::Success) << "file_deleted" << "" << "trash";
        QTest::newRow("file changed") << 4 << 0 << "file_changed" << "" << "doc";
        // The object type is looked at before the file action, or this row would show the trash.
        QTest::newRow("chat activity") << 5 << 0 << "file_deleted" << "call" << "message";
        QTest::newRow("calendar activity") << 5 << 0 << "" << "calendar" << "calendar";
        QTest::newRow("deleted activity") << 5 << 0 << "file_deleted" << "files" << "trash";
        // Type 4 turns the same action into a pencil; for type 5 a rename falls through to the
        // plain document.
        QTest::newRow("renamed activity never pencil") << 5 << 0 << "file_renamed" << "files" << "doc";
    }

    void systemIconNames()
    {
        QFETCH(int, type);
        QFETCH(int, status);
        QFETCH(QString, fileAction);
        QFETCH(QString, objectType);
        QFETCH(QString, icon);
        Activity a;
        a._type = Activity::Type(type);
        a._syncFileItemStatus = SyncFileItem::Status(status);
        a._fileAction = fileAction;
        a._objectType = objectType;
        QCOMPARE(a.systemIconName(), icon);
    }

    // Follows the links of a record through actionLinks() to the maps that previewActions() builds
    // for the tray.
    void actionsOffered()
    {
        Activity a;
        a._type = Activity::NotificationType;
        for (int i = 0; i < 6; ++i) {
            a._links.append(action(QStringLiteral("L%1").arg(i), "POST"));
        }
        // A DELETE link is hidden on an ordinary notification, and so is the link without a label
        // set up on the next line.
        a._links[1]._verb = "DELETE";
        a._links[2]._label.clear();
        // Reads the position each link has in _links, not its place in the result. A click can
        // then be matched to the right link although hidden ones are missing from the list.
        const auto indexes = [](const QList<IndexedActivityLink> &links) {
            QList<int> out;
            for (const auto &l : links) {
                out.append(l.actionIndex);
            }
            return out;
        };
        // Positions 0 to the limit are considered; hidden ones leave gaps.
        QCOMPARE(indexes(a.actionLinks(3)), (QList<int>{0, 3}));
        // A limit of -1 means no limit: positions 0 to 5 are considered and just 1 and 2 drop out.
        QCOMPARE(indexes(a.actionLinks(-1)), (QList<int>{0, 3, 4, 5}));
        a._objectType = QStringLiteral("remote_share");
        // For a remote share the DELETE link at position 1 is offered too; position 2 still has no
        // label and stays hidden.
        QCOMPARE(indexes(a.actionLinks(3)), (QList<int>{0, 1, 3}));
        Activity chat;
        chat._objectType = QStringLiteral("chat");
        chat._links = {action(QStringLiteral("Open"), "WEB"), action(QStringLiteral("Reply"), "REPLY"), action(QStringLiteral("Plain"), "")};
        // On a chat entry the WEB link at position 0 is hidden, while a link with an empty verb is
        // still offered.
        QCOMPARE(indexes(chat.actionLinks(-1)), (QList<int>{1, 2}));

        // A record with nothing to act on gets no Dismiss entry either.
        QVERIFY(Activity().previewActions().isEmpty());
        const QVariantList actions = chat.previewActions();
        QCOMPARE(actions.size(), 3);
        QCOMPARE(actions.at(0).toMap(), (QVariantMap{{"label", "Reply"}, {"actionType", "openActivities"}, {"actionIndex", 1}, {"verb", "REPLY"}}));
        // Whole maps are compared, so this also checks that an empty verb leaves the "verb" key
        // out instead of adding it with an empty value.
        QCOMPARE(actions.at(1).toMap(), (QVariantMap{{"label", "Plain"}, {"actionType", "trigger"}, {"actionIndex", 2}}));
        // The index -1 marks an entry that belongs to no link, so it must not be used as a
        // position in _links.
        QCOMPARE(actions.at(2).toMap(), (QVariantMap{{"label", "Dismiss"}, {"actionType", "dismiss"}, {"actionIndex", -1}, {"verb", "DELETE"}}));

        // Problems the user must solve cannot be dismissed.
        chat._syncFileItemStatus = SyncFileItem::Conflict;
        QVERIFY(!chat.canDismiss());
        // The two link actions remain and just the added Dismiss entry is gone.
        QCOMPARE(chat.previewActions().size(), 2);
    }

    // One record is changed step by step, so the status FileIgnored set in the middle still
    // applies to the types tried after it.
    void predicates()
    {
        Activity a;
        a._type = Activity::SyncFileItemType;
        a._syncFileItemStatus = SyncFileItem::Success;
        QVERIFY(!a.isSyncProblem() && a.isRecentActivityCandidate() && !a.isNotification());
        a._syncFileItemStatus = SyncFileItem::FileIgnored;
        QVERIFY(a.isSyncProblem() && !a.isRecentActivityCandidate());
        a._type = Activity::SyncResultType;
        QVERIFY(a.isSyncProblem() && !a.isRecentActivityCandidate());
        a._type = Activity::OpenSettingsNotificationType;
        QVERIFY(a.isNotification() && !a.isRecentActivityCandidate());
    }
};

// The Q_OBJECT class is defined in a .cpp file, so the moc output has to be included below for its
// slots to be found and linked.
HALVIK_TEST_GUILESS_MAIN(TestActivityParsingAndTexts)
#include "test_activity_parsing_and_texts.moc"
