// Creating, changing and deleting shares through the share list, against the
// development server: the requests in their recorded form, the rows that
// follow the server's answers, generated passwords (only from the
// cryptographic source, never a weak or empty one), and a failed change
// that leaves the controls usable.
#include "filedetailsfixture.h"

#include "gui/filedetails/filedetailsqml.h"
#include "gui/filedetails/sharemodel.h"
#include "testutils/testmain.h"

using namespace FRW;
using namespace FileDetailsTest;

namespace {
// Read as UTF-8 because some of the characters are not ASCII. Characters such as "!" are missing
// on purpose of the check: they count for no class in hasEveryClass().
const QString specials = QString::fromUtf8("ªº\\/|\"'*+-_´¨{}·#$%&()=[]<>;:@~");

// Tests for a digit, an upper-case letter, a lower-case letter and a special character. The
// letters are limited to A to Z and a to z, so an accented letter does not count.
bool hasEveryClass(const QString &password)
{
    const auto any = [&](auto test) { return std::any_of(password.cbegin(), password.cend(), test); };
    return any([](QChar c) { return c.isDigit(); }) && any([](QChar c) { return c >= u'A' && c <= u'Z'; })
        && any([](QChar c) { return c >= u'a' && c <= u'z'; }) && any([](QChar c) { return specials.contains(c); });
}

// A byte source that hands out the pattern again and again.
ShareModel::RandomBytes repeating(QByteArray pattern, int failAfterBytes = -1)
{
    // The position is shared through a pointer, because copying the function object would
    // otherwise give each copy a count of its own and start the pattern over.
    auto handedOut = std::make_shared<int>(0);
    return [=](int size) {
        // A request that would pass the limit gets nothing at all, not a shorter array. With a
        // limit of 64 a first request for 64 bytes is served and the next one fails; with 0 the
        // first fails already, and -1 means no limit.
        if (failAfterBytes >= 0 && *handedOut + size > failAfterBytes) {
            return QByteArray();
        }
        QByteArray out;
        while (out.size() < size) {
            // The pattern goes on across calls: with 4 bytes in the pattern and 6 handed out, the
            // next byte is the one at index 2.
            out.append(pattern.at((*handedOut + out.size()) % pattern.size()));
        }
        *handedOut += size;
        return out;
    };
}
}

// Each case works on a server with /Docs, a file and a subfolder in it, and on a share list that
// load() fills. The requests show what was sent and the rows show what the answers did.
class TestShareModelChanges : public QObject
{
    Q_OBJECT

    std::unique_ptr<Fixture> f;
    // The model and the folders use the account state inside the fixture, so they have to go
    // before it; cleanup() sees to that order.
    std::unique_ptr<Folders> folders;
    // Points into the folders object and owns nothing, so it is valid only as long as the folders
    // live.
    Folders::Entry *docs = nullptr;
    std::unique_ptr<ShareModel> model;

    // The cases that need special capabilities set them before load(), so the model starts out
    // with them.
    void setCapabilities(const QVariantMap &publicPart, const QVariantMap &extra = {})
    {
        f->account->setCapabilities(sharingCapabilities(publicPart, extra));
    }

    // Writes into the server's store directly, so nothing is recorded as a request. The path has
    // no leading slash here, while the client's requests carry one. The id returned is the one in
    // the path of a later PUT.
    qint64 addShare(int type, const QString &with, int permissions, const QString &path = QStringLiteral("Docs/a.txt"))
    {
        DevServer::ShareRecord share;
        share.owner = QStringLiteral("alice");
        share.path = path;
        share.shareType = type;
        share.shareWith = with;
        share.permissions = permissions;
        return f->shares().addShare(share);
    }

    // Opens the list for an item of the Docs folder and returns once the first fetch is through.
    // Shares that a case wants in the list from the start have to be added before.
    void load(const QString &name = QStringLiteral("a.txt"))
    {
        model = std::make_unique<ShareModel>();
        model->setAccountState(f->state.data());
        model->setLocalPath(docs->ref.cleanPath + QLatin1Char('/') + name);
        // Both conditions have to hold: no fetch running, and the first one completed. A timeout
        // leaves only load(), so the calling case goes on with its own checks.
        QVERIFY(QTest::qWaitFor([&] { return !model->fetchOngoing() && model->hasInitialShareFetchCompleted(); }, 20000));
        // Drops the requests of loading, so the cases count from their own first action.
        f->server.server.clearRequests();
    }

    // Finds the first row of the type, or -1 if there is none. Rows can move or be replaced when
    // an answer comes in, so the cases look the row up again for each check and keep no index.
    int rowOf(int type) const
    {
        for (int row = 0; row < model->rowCount(); ++row) {
            if (model->index(row).data(ShareModel::ShareTypeRole).toInt() == type) {
                return row;
            }
        }
        return -1;
    }

    SharePtr shareOf(int type) const { return model->index(rowOf(type)).data(ShareModel::ShareRole).value<SharePtr>(); }

    // Takes the last recorded request, so at least one has to be there; the cases call it after
    // waiting for their request.
    QMap<QString, QString> lastFields() const { return Fixture::fields(f->shareRequests().last()); }

private slots:
    // Runs once, before the first init(), so the types are registered before any model exists.
    void initTestCase() { registerFileDetailsQmlTypes(); }

    void init()
    {
        f = std::make_unique<Fixture>();
        // Empty sharing settings are the common starting point, with no password asked for and
        // none enforced.
        setCapabilities({});
        folders = std::make_unique<Folders>();
        docs = &folders->add(QStringLiteral("docs"), QStringLiteral("/Docs"), f->state.data());
        // The folder is made before the file and the subfolder that go into it.
        f->server.model.mkdir(QStringLiteral("alice"), QStringLiteral("Docs"));
        f->server.model.putFile(QStringLiteral("alice"), QStringLiteral("Docs/a.txt"), "text", 0);
        f->server.model.mkdir(QStringLiteral("alice"), QStringLiteral("Docs/Reports"));
        // The client's side gets records of the same two items, which load() then opens by their
        // local path. The file relies on the default type, the folder names its own.
        addRecord(*docs, QStringLiteral("a.txt"), "00000017");
        addRecord(*docs, QStringLiteral("Reports"), "00000018", ItemTypeDirectory);
    }

    void cleanup()
    {
        // The random source is static and outlives the model, so it is reset here, where it also
        // happens after a failed case; otherwise the next cases would draw from the broken source.
        ShareModel::setRandomSource({});
        model.reset();
        folders.reset();
        f.reset();
    }

    // A byte below 188 becomes the character 33 + (byte mod 94): 110 leaves 16 and gives 49, which
    // is "1". The password has 24 drawn characters, and each missing class adds one, so a row that
    // draws only "a" ends at 24 + 3 = 27. A length of 0 stands for a failed source.
    void generatedPasswords_data()
    {
        QTest::addColumn<QByteArray>("pattern");
        QTest::addColumn<int>("failAfter");
        QTest::addColumn<QString>("expectedStart");
        QTest::addColumn<int>("expectedLength");
        // 64 is "a" (33 + 64); a digit, an upper-case letter and a special character are inserted.
        QTest::newRow("one class drawn") << QByteArray(1, char(64)) << -1 << QStringLiteral("") << 27;
        // 250 lies in the biased tail above 2 * 94: dropped, never folded onto a character.
        QTest::newRow("biased bytes dropped") << QByteArray("\xfa\x40", 2) << -1 << QStringLiteral("") << 27;
        // 94 + 16 is "1", 94 + 32 "A", 64 "a", 2 "#": every class already there ("!" is no special character).
        QTest::newRow("every class drawn") << QByteArray("\x6e\x7e\x40\x02", 4) << -1 << QStringLiteral("1Aa#1Aa#") << 24;
        // With the limit at 0 the first request fails, and the result is an empty string, not a
        // password from fewer bytes.
        QTest::newRow("source fails") << QByteArray(1, char(64)) << 0 << QString() << 0;
        // The characters take 48 bytes of the first 64; the insertions need more.
        QTest::newRow("source fails while inserting") << QByteArray("\xfa\x40", 2) << 64 << QString() << 0;
    }
    void generatedPasswords()
    {
        QFETCH(QByteArray, pattern);
        QFETCH(int, failAfter);
        QFETCH(QString, expectedStart);
        QFETCH(int, expectedLength);
        const QString password = ShareModel::generatePassword(repeating(pattern, failAfter));
        QCOMPARE(password.size(), expectedLength);
        // An empty start matches every password. Only the row that needs no insertions names one,
        // because there the drawn characters stay just as they came.
        QVERIFY(password.startsWith(expectedStart));
        // An empty result is the right answer to a failing source and has no classes to check.
        if (expectedLength > 0) {
            QVERIFY2(hasEveryClass(password), qPrintable(password));
        }
    }

    // The cryptographic source: 24 to 28 characters, every class, no repeats.
    void generatedPasswordsFromTheSystem()
    {
        QSet<QString> seen;
        for (int i = 0; i < 50; ++i) {
            const QString password = ShareModel::generatePassword();
            // The lower end is 24 drawn characters with every class among them, the upper end is
            // 24 plus one insertion for each of the four classes.
            QVERIFY(password.size() >= 24 && password.size() <= 28);
            QVERIFY2(hasEveryClass(password), qPrintable(password));
            seen.insert(password);
        }
        // The set keeps equal strings once, so a single repeat would leave it below 50.
        QCOMPARE(seen.size(), 50);
    }

    // Links: the plain request; a generated password when the server asks
    // for an optional one; an enforced password refused (403) asks the user.
    void linkCreation_data()
    {
        // The password map is what the server announces to the client; the last column also makes
        // the server itself refuse links without one.
        QTest::addColumn<QVariantMap>("password");
        QTest::addColumn<bool>("generated");
        QTest::addColumn<bool>("asksTheUser");
        QTest::newRow("plain") << QVariantMap{} << false << false;
        QTest::newRow("optional password") << QVariantMap{{QStringLiteral("askForOptionalPassword"), true}} << true << false;
        QTest::newRow("enforced password") << QVariantMap{{QStringLiteral("enforced"), true}} << false << true;
    }
    void linkCreation()
    {
        QFETCH(QVariantMap, password);
        QFETCH(bool, generated);
        QFETCH(bool, asksTheUser);
        setCapabilities({{QStringLiteral("password"), password}});
        // Announcing the rule and enforcing it are separate settings. The enforced row needs both,
        // since it is the refusal that makes the model ask.
        f->shares().setLinkPasswordEnforced(asksTheUser);
        load();
        // As long as the item has no link, a placeholder row stands where one can be made.
        QVERIFY(rowOf(Share::TypePlaceholderLink) >= 0);
        QSignalSpy asked(model.get(), &ShareModel::requestPasswordForLinkShare);

        model->createNewLinkShare();
        QVERIFY(f->waitForRequests(1));
        QCOMPARE(f->shareCalls(), QStringList{QStringLiteral("POST ")});
        QMap<QString, QString> fields = lastFields();
        // take() removes the password from the map, so the other fields can be compared as a whole
        // in all three rows. Without such a field it gives an empty string.
        const QString sent = fields.take(QStringLiteral("password"));
        QCOMPARE(fields, (QMap<QString, QString>{{QStringLiteral("path"), QStringLiteral("/Docs/a.txt")}, {QStringLiteral("shareType"), QStringLiteral("3")}}));
        // In the enforced row the first request goes out without a password, too; a generated one
        // is sent only where the password is optional.
        QCOMPARE(!sent.isEmpty(), generated);
        if (generated) {
            QVERIFY(hasEveryClass(sent));
        }
        if (asksTheUser) {
            // The question follows the server's answer, so it is polled for and not checked at
            // once.
            QTRY_COMPARE(asked.size(), 1);
            QCOMPARE(rowOf(Share::TypeLink), -1);
            // The second attempt stands for the user's answer and has to carry exactly the typed
            // text.
            model->createNewLinkShareWithPassword(QStringLiteral("typed-Pass1"));
            QVERIFY(f->waitForRequests(2));
            QCOMPARE(lastFields().value(QStringLiteral("password")), QStringLiteral("typed-Pass1"));
        }
        QTRY_VERIFY(rowOf(Share::TypeLink) >= 0);
        // The real link takes the place of the placeholder; the two must not show side by side.
        QCOMPARE(rowOf(Share::TypePlaceholderLink), -1);
        // The accepted second attempt must not ask again.
        QCOMPARE(asked.size(), asksTheUser ? 1 : 0);
    }

    // Without a working random source no link is made where the server asks
    // for a password, and password protection is not switched on empty.
    void noShareWithAWeakPassword()
    {
        setCapabilities({{QStringLiteral("password"), QVariantMap{{QStringLiteral("askForOptionalPassword"), true}}}});
        // An unprotected link is already there, so password protection has something to be
        // switched on for.
        addShare(Share::TypeLink, QString(), 17);
        load();
        // An empty array is how a source reports failure. It is set after load(), so only the two
        // actions below meet it.
        ShareModel::setRandomSource([](int) { return QByteArray(); });
        QSignalSpy errors(model.get(), &ShareModel::serverError);
        model->createNewLinkShare();
        model->toggleSharePasswordProtect(shareOf(Share::TypeLink), true);
        // One error for each of the two actions, both emitted inside the call, since no request is
        // made that could report one later.
        QCOMPARE(errors.size(), 2);
        QCoreApplication::processEvents();
        QCOMPARE(f->shareCalls(), QStringList());
        // The switch has to stay off, as showing protection without a password on the server would
        // mislead the user.
        QVERIFY(!model->index(rowOf(Share::TypeLink)).data(ShareModel::PasswordProtectEnabledRole).toBool());
    }

    // A user share: what the user received (empty path), the share, then the
    // whole list again, from which the row comes.
    void userShare()
    {
        load();
        QSignalSpy changed(model.get(), &ShareModel::sharesChanged);
        model->createNewUserGroupShare(ShareePtr::create(QStringLiteral("bob"), QStringLiteral("Bob"), Sharee::User));
        // The row comes from the list fetched last, so once it is there all three requests have
        // been recorded and the check below needs no wait.
        QTRY_VERIFY(rowOf(Share::TypeUser) >= 0);
        QCOMPARE(f->shareCalls(), (QStringList{QStringLiteral("GET "), QStringLiteral("POST "), QStringLiteral("GET ")}));
        const auto requests = f->shareRequests();
        QCOMPARE(Fixture::fields(requests.at(0)),
            (QMap<QString, QString>{{QStringLiteral("path"), QString()}, {QStringLiteral("shared_with_me"), QStringLiteral("true")}}));
        // The permissions are left out, so the server applies its own defaults.
        QCOMPARE(Fixture::fields(requests.at(1)), (QMap<QString, QString>{{QStringLiteral("path"), QStringLiteral("/Docs/a.txt")},
                                                       {QStringLiteral("shareType"), QStringLiteral("0")}, {QStringLiteral("shareWith"), QStringLiteral("bob")}}));
        QCOMPARE(Fixture::fields(requests.at(2)).value(QStringLiteral("reshares")), QStringLiteral("true"));
        QVERIFY(changed.size() > 0);
        // The recipient now counts as one the item is shared with.
        QCOMPARE(model->sharees().size(), 1);
    }

    // An e-mail recipient with an enforced password: the user is asked first,
    // and the share goes out with the password typed.
    void emailShareWithEnforcedPassword()
    {
        // The rule for mail shares sits beside the settings for public links, not inside them, so
        // it goes in through the extra part.
        setCapabilities({}, {{QStringLiteral("sharebymail"), QVariantMap{{QStringLiteral("password"), QVariantMap{{QStringLiteral("enforced"), true}}}}}});
        load();
        QSignalSpy asked(model.get(), &ShareModel::requestPasswordForEmailSharee);
        const auto sharee = ShareePtr::create(QStringLiteral("carol@example.org"), QStringLiteral("carol@example.org"), Sharee::Email);
        model->createNewUserGroupShare(sharee);
        // The question comes inside the call: for mail the announced rule is enough, and no
        // refused request is needed first, unlike for an enforced link password.
        QCOMPARE(asked.size(), 1);
        QCoreApplication::processEvents();
        QCOMPARE(f->shareCalls(), QStringList());

        // The recipient is taken from the signal, which proves that it carries all that is needed
        // to go on.
        model->createNewUserGroupShareWithPassword(asked.first().first().value<ShareePtr>(), QStringLiteral("mail-Pass1"));
        QTRY_VERIFY(rowOf(Share::TypeEmail) >= 0);
        // Index 0 is the GET for the received shares; the POST comes second.
        const auto post = f->shareRequests().at(1);
        QCOMPARE(post.method, QByteArray("POST"));
        QCOMPARE(Fixture::fields(post).value(QStringLiteral("shareType")), QStringLiteral("4"));
        QCOMPARE(Fixture::fields(post).value(QStringLiteral("password")), QStringLiteral("mail-Pass1"));
        QVERIFY(model->index(rowOf(Share::TypeEmail)).data(ShareModel::PasswordEnforcedRole).toBool());
    }

    // Permission changes: one PUT of the new set, or none for the mode shown.
    void permissionChanges_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<int>("before");
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("sent"); // -1: nothing sent
        // Editing adds the bit 2: 17 + 2 = 19, while read (1) and reshare (16) stay.
        QTest::newRow("editing on") << "a.txt" << 17 << "editing on" << 19;
        // The same bit goes again: 31 - 2 = 29, with create and delete left alone.
        QTest::newRow("editing off") << "a.txt" << 31 << "editing off" << 29;
        // Resharing is the bit 16, so 31 - 16 = 15.
        QTest::newRow("resharing off") << "a.txt" << 31 << "resharing off" << 15;
        QTest::newRow("view only") << "Reports" << 31 << "mode 0" << 1;
        // Mode 1 on a folder is read, update, create and delete: 1 + 2 + 4 + 8 = 15. Resharing is
        // not added.
        QTest::newRow("upload and editing") << "Reports" << 1 << "mode 1" << 15;
        // A file drop keeps create alone, 4, so even reading goes.
        QTest::newRow("file drop") << "Reports" << 31 << "mode 2" << 4;
        // 31 is 15 plus the reshare bit and already shows as mode 1, so picking that mode again
        // changes nothing and sends nothing.
        QTest::newRow("current mode") << "Reports" << 31 << "mode 1" << -1;
    }
    void permissionChanges()
    {
        QFETCH(QString, item);
        QFETCH(int, before);
        QFETCH(QString, action);
        QFETCH(int, sent);
        const qint64 id = addShare(Share::TypeUser, QStringLiteral("bob"), before, QStringLiteral("Docs/") + item);
        load(item);
        QTRY_VERIFY(rowOf(Share::TypeUser) >= 0);
        const SharePtr share = shareOf(Share::TypeUser);
        const QVariant value = QVariant::fromValue(share);
        if (action == QLatin1String("editing on") || action == QLatin1String("editing off")) {
            model->toggleShareAllowEditingFromQml(value, action.endsWith(QLatin1String("on")));
        } else if (action == QLatin1String("resharing off")) {
            model->toggleShareAllowResharingFromQml(value, false);
        } else {
            // The last character of the action is the number of the mode, as in "mode 2".
            model->changePermissionModeFromQml(value, ShareModel::SharePermissionsMode(action.right(1).toInt()));
        }
        if (sent < 0) {
            QCoreApplication::processEvents();
            QCOMPARE(f->shareCalls(), QStringList());
            // The row must not be left waiting either, as no answer will come that could free it.
            QVERIFY(!model->index(rowOf(Share::TypeUser)).data(ShareModel::IsSharePermissionsChangeInProgress).toBool());
            return;
        }
        // The flag is set inside the call, before any answer, and this is what holds back the
        // second change below.
        QVERIFY(model->index(rowOf(Share::TypeUser)).data(ShareModel::IsSharePermissionsChangeInProgress).toBool());
        // A second change while the first is unconfirmed sends nothing.
        model->toggleShareAllowResharingFromQml(value, true);
        QVERIFY(f->waitForRequests(1));
        // The list would have two entries if the second toggle had been sent.
        QCOMPARE(f->shareCalls(), QStringList{QStringLiteral("PUT /%1").arg(id)});
        QCOMPARE(lastFields(), (QMap<QString, QString>{{QStringLiteral("permissions"), QString::number(sent)}}));
        QTRY_VERIFY(!model->index(rowOf(Share::TypeUser)).data(ShareModel::IsSharePermissionsChangeInProgress).toBool());
        // The object taken before the change is the one that gets updated, so a pointer held by
        // the view stays right.
        QCOMPARE(int(share->permissions()), sent);
        // Editing is read from the bit 2: 19 has it, while 29 and 4 do not.
        QCOMPARE(model->index(rowOf(Share::TypeUser)).data(ShareModel::EditingAllowedRole).toBool(), bool(sent & 2));
    }

    // Expiry, note, label and hide download of a link: one field each, and the row follows.
    void linkFieldChanges()
    {
        const qint64 id = addShare(Share::TypeLink, QString(), 17);
        load();
        QTRY_VERIFY(rowOf(Share::TypeLink) >= 0);
        // The same share object serves all steps, while the row is looked up again for every
        // check.
        const QVariant share = QVariant::fromValue(shareOf(Share::TypeLink));
        const auto row = [&] { return model->index(rowOf(Share::TypeLink)); };
        const QString put = QStringLiteral("PUT /%1").arg(id);
        // A step is an action, the one field it has to send, the value of that field, and a test
        // of the row that is polled until the answer shows.
        struct Step
        {
            std::function<void()> act;
            QString field;
            QString value;
            std::function<bool()> shown;
        };
        // Switching expiry on without a day takes tomorrow, which is the value the first step
        // expects.
        const QDate tomorrow = QDate::currentDate().addDays(1);
        // One second before midnight UTC: only the day, 2030-03-01, may be sent, and the row gives
        // back the start of that day, not the time passed in.
        const qint64 march = QDateTime(QDate(2030, 3, 1), QTime(23, 59, 59), Qt::UTC).toMSecsSinceEpoch();
        // The first three steps build on each other: expiry goes on with tomorrow, moves to March
        // 2030 and goes off again, which sends an empty value.
        const QList<Step> steps{
            {[&] { model->toggleShareExpirationDateFromQml(share, true); }, QStringLiteral("expireDate"), tomorrow.toString(Qt::ISODate),
                [&] { return row().data(ShareModel::ExpireDateRole).toLongLong() == tomorrow.startOfDay(Qt::UTC).toMSecsSinceEpoch(); }},
            {[&] { model->setShareExpireDateFromQml(share, march); }, QStringLiteral("expireDate"), QStringLiteral("2030-03-01"),
                [&] { return row().data(ShareModel::ExpireDateRole).toLongLong() == QDate(2030, 3, 1).startOfDay(Qt::UTC).toMSecsSinceEpoch(); }},
            {[&] { model->toggleShareExpirationDateFromQml(share, false); }, QStringLiteral("expireDate"), QString(),
                [&] { return !row().data(ShareModel::ExpireDateEnabledRole).toBool(); }},
            {[&] { model->setShareNoteFromQml(share, QStringLiteral("for the team")); }, QStringLiteral("note"), QStringLiteral("for the team"),
                [&] { return row().data(ShareModel::NoteRole).toString() == QLatin1String("for the team"); }},
            {[&] { model->setLinkShareLabelFromQml(share, QStringLiteral("Press")); }, QStringLiteral("label"), QStringLiteral("Press"),
                [&] { return row().data().toString() == QLatin1String("Share link (Press)"); }},
            {[&] { model->toggleHideDownloadFromQml(share, true); }, QStringLiteral("hideDownload"), QStringLiteral("true"),
                [&] { return row().data(ShareModel::HideDownloadEnabledRole).toBool(); }},
            {[&] { model->setSharePasswordFromQml(share, QStringLiteral("new-Pass1")); }, QStringLiteral("password"), QStringLiteral("new-Pass1"),
                [&] { return row().data(ShareModel::PasswordRole).toString() == QLatin1String("new-Pass1"); }},
        };
        // Requests are not cleared between steps, so step n waits for n requests in all, and one
        // that sent two would upset the total checked at the end.
        int count = 0;
        for (const Step &step : steps) {
            step.act();
            QVERIFY(f->waitForRequests(++count));
            QCOMPARE(f->shareCalls().last(), put);
            QCOMPARE(lastFields(), (QMap<QString, QString>{{step.field, step.value}}));
            // Waiting for the row makes each step start from a confirmed state, with no earlier
            // change still on its way.
            QTRY_VERIFY2(step.shown(), qPrintable(step.field));
        }
        // Hide download for a share that is no link sends nothing.
        model->toggleHideDownloadFromQml(QVariant::fromValue(model->index(rowOf(Share::TypePlaceholderLink)).data(ShareModel::ShareRole)), true);
        QCoreApplication::processEvents();
        // Still one request per step, so the attempt on the placeholder sent nothing.
        QCOMPARE(f->shareRequests().size(), count);
    }

    // A refused permission change reports the error and frees the controls:
    // the next change goes out.
    void failedChangeFreesTheControls()
    {
        const qint64 id = addShare(Share::TypeUser, QStringLiteral("bob"), 17);
        load();
        QTRY_VERIFY(rowOf(Share::TypeUser) >= 0);
        const SharePtr share = shareOf(Share::TypeUser);
        QSignalSpy errors(model.get(), &ShareModel::serverError);
        // The fault is tied to this share's PUT, so the fetches before and after are not touched
        // by it.
        f->server.server.addFault(GuiTest::fault("PUT", sharesPath + QStringLiteral("/%1").arg(id), 400,
            R"({"ocs":{"meta":{"status":"failure","statuscode":400,"message":"Cannot increase permissions"},"data":[]}})"));
        model->toggleShareAllowEditing(share, true);
        QVERIFY(GuiTest::waitFor(errors));
        // The second argument is the server's own message, which is what the user gets to read.
        QCOMPARE(errors.first().at(1).toString(), QStringLiteral("Cannot increase permissions"));
        // If the flag stayed set after the refusal, the next change would be held back like one
        // made too early.
        QVERIFY(!model->index(rowOf(Share::TypeUser)).data(ShareModel::IsSharePermissionsChangeInProgress).toBool());
        // From here on the server answers for itself, so the same change can succeed.
        f->server.server.clearFaults();
        // The refusal left the share at 17, so editing is still off and switching it on is a real
        // change again: 17 + 2 = 19.
        model->toggleShareAllowEditing(share, true);
        QTRY_COMPARE(int(share->permissions()), 19);
    }

    // Leaving the item and coming back: every share gets its row again.
    void reloadKeepsEveryShare()
    {
        // A link and a user share together, so both kinds of row have to come back and not just
        // the first.
        addShare(Share::TypeLink, QString(), 17);
        addShare(Share::TypeUser, QStringLiteral("bob"), 31);
        load();
        QTRY_VERIFY(rowOf(Share::TypeUser) >= 0 && rowOf(Share::TypeLink) >= 0);
        // Reports has no shares, so the rows of a.txt have to go and be built anew on the way
        // back.
        model->setLocalPath(docs->ref.cleanPath + QStringLiteral("/Reports"));
        QVERIFY(QTest::qWaitFor([&] { return model->hasInitialShareFetchCompleted(); }, 20000));
        model->setLocalPath(docs->ref.cleanPath + QStringLiteral("/a.txt"));
        QTRY_VERIFY_WITH_TIMEOUT(rowOf(Share::TypeUser) >= 0 && rowOf(Share::TypeLink) >= 0, 20000);
        // The item has a real link, so the placeholder must not be left over from the folder
        // visited in between.
        QCOMPARE(rowOf(Share::TypePlaceholderLink), -1);
    }
};

HALVIK_TEST_MAIN(TestShareModelChanges)
#include "test_share_model_changes.moc"
