// The search model against the development server: the provider list once
// per model, one search per provider after the typing pause, groups in
// provider order, paging, late answers, errors, the window states, opening a
// result and the usage events.
#include "searchfixture.h"

#include "gui/search/unifiedsearchresultslistmodel.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrlQuery>

using namespace FRW;
using namespace SearchTest;
using State = UnifiedSearchResultsListModel::SearchState;

// The transport travels through a QVariant in the test's data table. The macro specialises a Qt
// template, so it stands at global scope, before the unnamed namespace.
Q_DECLARE_METATYPE(SyncTest::Transport)

namespace {

// Reads one role from the top row to the bottom, so that a single comparison covers content, order
// and row count at once. A row that has nothing for the role still adds an empty string, so the
// list is as long as the model.
QStringList column(const UnifiedSearchResultsListModel &model, int role)
{
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row) {
        out.append(model.data(model.index(row), role).toString());
    }
    return out;
}

// The pause after typing here: the program's pause would be most of each case's time,
// and the terms of one case are set without the event loop running between them.
constexpr std::chrono::milliseconds quickPause{50};

// The model after a term was typed and every answer is in: nothing waits,
// and the server has answered every request for a while.
bool searchSettles(UnifiedSearchResultsListModel &model, const Fixture &f)
{
    // Counts the idle checks in a row. A single idle moment proves little, since it can fall
    // between one answer and the request that follows from it.
    int quiet = 0;
    return QTest::qWaitFor(
        [&] {
            const auto requests = f.server.requests();
            // Status 0 marks a request that has no answer yet. A held-back answer therefore keeps
            // the model unsettled until the time runs out, so the tests release what they hold
            // before they wait here.
            const bool answered = std::all_of(requests.cbegin(), requests.cend(), [](const auto &r) { return r.status != 0; });
            const bool idle = !model.waitingForSearchTermEditEnd() && !model.isSearchInProgress() && !model.isFetchMoreInProgress() && answered;
            // One busy check starts the count again: idle, idle, busy and then five times idle
            // gives 1, 2, 0, 1, 2, 3, 4, 5, and only the last of these ends the wait.
            quiet = idle ? quiet + 1 : 0;
            return quiet >= 5;
        },
        20000);
}

QList<DevServer::SearchEntry> entries(const QString &word, int count)
{
    QList<DevServer::SearchEntry> out;
    for (int i = 1; i <= count; ++i) {
        out.append(entry(QStringLiteral("%1 %2").arg(word).arg(i), QStringLiteral("line %1").arg(i)));
    }
    return out;
}

}

// Where a test needs a server, it builds its own fixture first and the model after it. Locals are
// destroyed in reverse, so the model goes while its account state still exists, and no recorded
// request or fault carries over to the next test.
class TestUnifiedSearchModel : public QObject
{
    Q_OBJECT

private slots:
    void searchesEveryUsableProviderOnce_data()
    {
        QTest::addColumn<Transport>("transport");
        // The same test runs once per transport, and the expectations are the same for both: the
        // path and query the server records must not depend on how the request got there.
        QTest::newRow("in process") << Transport::InProcess;
        QTest::newRow("loopback http") << Transport::Http;
    }

    void searchesEveryUsableProviderOnce()
    {
        QFETCH(Transport, transport);
        Fixture f(transport);
        // Five providers are listed but three are usable: the one without a name and the current
        // chat one are left out. The orders 5, 10 and 20 put Files before Mail before Deck, which
        // differs from the order of this list.
        f.search()->setProviders({{QStringLiteral("mail"), QStringLiteral("Mail"), 10}, {QStringLiteral("files"), QStringLiteral("Files"), 5},
            {QStringLiteral("parlo-message-current"), QStringLiteral("Current chat"), 1}, {QStringLiteral("nameless"), QString(), 1},
            // An id that is not one plain path segment.
            {QStringLiteral("deck/cards & boards"), QStringLiteral("Deck"), 20}});
        f.search()->setEntries(QStringLiteral("mail"), {entry(QStringLiteral("Report mail"))});
        f.search()->setEntries(QStringLiteral("files"), {entry(QStringLiteral("report.odt")), entry(QStringLiteral("Report 2.pdf"))});
        f.search()->setEntries(QStringLiteral("deck/cards & boards"), {entry(QStringLiteral("Report card"))});
        // The skipped provider does have a matching entry, so a search sent to it would show up as
        // an extra row as well as an extra request.
        f.search()->setEntries(QStringLiteral("parlo-message-current"), {entry(QStringLiteral("report chat"))});

        UnifiedSearchResultsListModel model(f.state.data());
        model.setTypingPause(quickPause);
        // Typed letter by letter, well within the pause.
        for (const QString &term : {QStringLiteral("r"), QStringLiteral("re"), QStringLiteral("rep"), QStringLiteral("report")}) {
            // No event loop runs between these calls, so the typing pause cannot end in between,
            // and only the last term, "report", is ever searched for.
            model.setSearchTerm(term);
        }
        QVERIFY(searchSettles(model, f));

        QCOMPARE(f.providerListRequests().size(), 1);
        const auto searches = f.searchRequests();
        // Five listed providers less the two skipped ones. The one with a slash, spaces and an
        // ampersand in its id counts too, so its request must still arrive under the providers
        // path.
        QCOMPARE(searches.size(), 3);
        for (const auto &request : searches) {
            QCOMPARE(QUrlQuery(QString::fromLatin1(request.query)).queryItemValue(QStringLiteral("term")), QStringLiteral("report"));
            // A cursor belongs to the following pages only; the first request for a term must go
            // without one.
            QVERIFY(!QUrlQuery(QString::fromLatin1(request.query)).hasQueryItem(QStringLiteral("cursor")));
        }
        // The name is given per row, not per group, so Files stands twice for its two entries.
        QCOMPARE(column(model, UnifiedSearchResultsListModel::ProviderNameRole),
            QStringList({QStringLiteral("Files"), QStringLiteral("Files"), QStringLiteral("Mail"), QStringLiteral("Deck")}));
        QCOMPARE(column(model, UnifiedSearchResultsListModel::TitleRole),
            QStringList({QStringLiteral("report.odt"), QStringLiteral("Report 2.pdf"), QStringLiteral("Report mail"), QStringLiteral("Report card")}));
        QCOMPARE(model.searchState(), State::Results);

        // A second term reuses the providers.
        model.setSearchTerm(QStringLiteral("mail"));
        QVERIFY(searchSettles(model, f));
        QCOMPARE(f.providerListRequests().size(), 1);
        // Three searches for "report" and three for "mail". The count of provider list requests
        // stays at one, because the model keeps the list for its lifetime.
        QCOMPARE(f.searchRequests().size(), 6);
        QCOMPARE(column(model, UnifiedSearchResultsListModel::TitleRole), QStringList({QStringLiteral("Report mail")}));
    }

    // The groups stand by provider order, then name, whichever answers first.
    void groupsByOrderThenName()
    {
        Fixture f;
        // Beta and Zeta share order 7, so the name decides between them. Their ids run the other
        // way round, which would show a sort by id. The provider without an order is expected
        // ahead of all the numbered ones.
        f.search()->setProviders({{QStringLiteral("b"), QStringLiteral("Beta"), 7}, {QStringLiteral("a"), QStringLiteral("Zeta"), 7},
            {QStringLiteral("c"), QStringLiteral("Alpha"), 9}, {QStringLiteral("d"), QStringLiteral("Unordered"), std::nullopt}});
        for (const QString &id : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")}) {
            f.search()->setEntries(id, {entry(QStringLiteral("x from ") + id)});
        }
        // The providers that go first answer last.
        f.holdBack(QStringLiteral("/ocs/v2.php/search/providers/d/search"));
        f.holdBack(QStringLiteral("/ocs/v2.php/search/providers/b/search"));
        UnifiedSearchResultsListModel model(f.state.data());
        model.setTypingPause(quickPause);
        model.setSearchTerm(QStringLiteral("x"));
        // Zeta and Alpha are in before anything is released. The two late groups then have to be
        // inserted above rows that already stand, so a model that merely appends would fail the
        // comparison below.
        QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(), 2, 20000);
        QTRY_COMPARE(f.server.heldReplyCount(), 2);
        f.server.releaseAllHeld();
        QVERIFY(searchSettles(model, f));
        QCOMPARE(column(model, UnifiedSearchResultsListModel::ProviderNameRole),
            QStringList({QStringLiteral("Unordered"), QStringLiteral("Beta"), QStringLiteral("Zeta"), QStringLiteral("Alpha")}));
    }

    void paging_data()
    {
        QTest::addColumn<int>("available");
        QTest::addColumn<int>("pageSize");
        QTest::addColumn<bool>("offersMore");
        // With seven entries in pages of five, two are left for a second page. The other rows show
        // that neither condition is enough alone: a page of four is not continued although two
        // entries remain, and a full page of five offers nothing when no entry is left.
        QTest::newRow("a full page of five with more behind") << 7 << 5 << true;
        QTest::newRow("pages of four are never continued") << 6 << 4 << false;
        QTest::newRow("everything on the first page") << 5 << 5 << false;
    }

    void paging()
    {
        QFETCH(int, available);
        QFETCH(int, pageSize);
        QFETCH(bool, offersMore);
        Fixture f;
        f.search()->setProviders({{QStringLiteral("files"), QStringLiteral("Files"), 1}, {QStringLiteral("mail"), QStringLiteral("Mail"), 2}});
        f.search()->setEntries(QStringLiteral("files"), entries(QStringLiteral("note"), available));
        f.search()->setEntries(QStringLiteral("mail"), {entry(QStringLiteral("note mail"))});
        f.search()->setPageSize(QStringLiteral("files"), pageSize);
        UnifiedSearchResultsListModel model(f.state.data());
        model.setTypingPause(quickPause);
        model.setSearchTerm(QStringLiteral("note"));
        QVERIFY(searchSettles(model, f));

        const QStringList types = column(model, UnifiedSearchResultsListModel::TypeAsStringRole);
        QCOMPARE(types.count(QStringLiteral("FetchMoreTrigger")), offersMore ? 1 : 0);
        // The files page, the fetch-more row if there is one, and the single mail: 5 + 1 + 1 = 7,
        // 4 + 0 + 1 = 5 and 5 + 0 + 1 = 6 for the three data rows.
        QCOMPARE(model.rowCount(), pageSize + (offersMore ? 1 : 0) + 1);
        if (!offersMore) {
            // A click for a provider that has no further page must be ignored. The rest of the
            // test needs a second page, so these data rows end here.
            model.fetchMoreTriggerClicked(QStringLiteral("files"));
            QVERIFY(!model.isFetchMoreInProgress());
            return;
        }
        // The trigger closes its own group: with five files in rows 0 to 4 it is row 5, ahead of
        // the mail.
        QCOMPARE(types.at(pageSize), QStringLiteral("FetchMoreTrigger"));

        // Not while another search runs.
        f.holdBack(QStringLiteral("/ocs/v2.php/search/providers/mail/search"));
        // Setting the current term again changes nothing, so the detour over "notes" is what makes
        // the model search anew. Both calls happen within one pause, so "notes" itself is never
        // sent.
        model.setSearchTerm(QStringLiteral("notes"));
        model.setSearchTerm(QStringLiteral("note"));
        QTRY_COMPARE_WITH_TIMEOUT(f.server.heldReplyCount(), 1, 20000);
        // The files answer is in and offers its next page while the mail answer is still held.
        // Only in this state can the trigger be clicked during a running search.
        QTRY_COMPARE_WITH_TIMEOUT(column(model, UnifiedSearchResultsListModel::TypeAsStringRole).count(QStringLiteral("FetchMoreTrigger")), 1, 20000);
        // Both requests of the new search are recorded by now, the held one included. An equal
        // count after settling therefore means that the click sent nothing, not even later.
        const int searchesBefore = f.searchRequests().size();
        model.fetchMoreTriggerClicked(QStringLiteral("files"));
        QVERIFY(!model.isFetchMoreInProgress());
        f.server.releaseAllHeld();
        QVERIFY(searchSettles(model, f));
        QCOMPARE(f.searchRequests().size(), searchesBefore);

        model.fetchMoreTriggerClicked(QStringLiteral("files"));
        // The fetch is marked as running within the click itself, before any event is handled.
        // Until the answer is in, the search field is locked, so the term cannot change under a
        // page that is being fetched.
        QVERIFY(model.isFetchMoreInProgress());
        QCOMPARE(model.currentFetchMoreInProgressProviderId(), QStringLiteral("files"));
        QVERIFY(!model.canEditSearch());
        QVERIFY(searchSettles(model, f));
        const auto last = f.searchRequests().last();
        // The next page starts where the first one ended, here at cursor 5.
        QCOMPARE(QUrlQuery(QString::fromLatin1(last.query)).queryItemValue(QStringLiteral("cursor")), QString::number(pageSize));
        QVERIFY(model.canEditSearch());
        // The next page stands in the group, and with it the paging ends.
        QStringList expected;
        for (int i = 1; i <= available; ++i) {
            expected.append(QStringLiteral("note %1").arg(i));
        }
        expected.append(QStringLiteral("note mail"));
        // The rows "note 6" and "note 7" must land between "note 5" and the mail, not at the end
        // of the list. A trigger row left behind would add an item to this column and fail the
        // comparison too.
        QCOMPARE(column(model, UnifiedSearchResultsListModel::TitleRole), expected);
        QCOMPARE(column(model, UnifiedSearchResultsListModel::TypeAsStringRole).count(QStringLiteral("FetchMoreTrigger")), 0);
    }

    // Answers to a term the user has left behind never reach the rows.
    void lateAnswersAreIgnored()
    {
        Fixture f;
        f.search()->setProviders({{QStringLiteral("files"), QStringLiteral("Files"), 1}});
        f.search()->setEntries(QStringLiteral("files"), {entry(QStringLiteral("alpha")), entry(QStringLiteral("beta"))});
        UnifiedSearchResultsListModel model(f.state.data());
        model.setTypingPause(quickPause);
        model.setSearchTerm(QStringLiteral("beta"));
        // This first round loads the provider list and leaves a row for "beta". The answer held
        // next is then surely the one to the "alpha" search, and the old row has to be gone in the
        // end as well.
        QVERIFY(searchSettles(model, f));

        f.holdBack(QStringLiteral("/ocs/v2.php/search/providers/files/search"));
        model.setSearchTerm(QStringLiteral("alpha"));
        QTRY_COMPARE_WITH_TIMEOUT(f.server.heldReplyCount(), 1, 20000);
        QCOMPARE(model.searchState(), State::Skeleton);
        // Clearing takes effect at once, without the typing pause: the state is checked on the
        // next line with no event loop in between.
        model.setSearchTerm(QString());
        QCOMPARE(model.searchState(), State::Placeholder);
        f.server.releaseAllHeld();
        QTRY_VERIFY(f.server.requests().last().status != 0);
        // The server having answered does not mean that the model has seen the answer. The event
        // loop runs a little longer so that a late reply would have time to add its rows.
        QTest::qWait(50);
        QCOMPARE(model.rowCount(), 0);
        QCOMPARE(model.searchState(), State::Placeholder);
    }

    // The provider list arriving after the term was cleared starts nothing.
    void providerListAfterClearingStartsNoSearch()
    {
        Fixture f;
        f.search()->setProviders({{QStringLiteral("files"), QStringLiteral("Files"), 1}});
        f.holdBack(QStringLiteral("/ocs/v2.php/search/providers"));
        UnifiedSearchResultsListModel model(f.state.data());
        model.setTypingPause(quickPause);
        model.setSearchTerm(QStringLiteral("x"));
        // The term is cleared only once the list request is out and held. That places the clearing
        // between the question and its answer, which is the case under test.
        QTRY_COMPARE_WITH_TIMEOUT(f.server.heldReplyCount(), 1, 20000);
        model.setSearchTerm(QString());
        f.server.releaseAllHeld();
        QTRY_VERIFY(f.server.requests().last().status != 0);
        QTest::qWait(50);
        QCOMPARE(f.searchRequests().size(), 0);
        QCOMPARE(model.searchState(), State::Placeholder);
    }

    void errorsAndStates()
    {
        Fixture f;
        f.search()->setProviders({{QStringLiteral("files"), QStringLiteral("Files"), 1}, {QStringLiteral("mail"), QStringLiteral("Mail"), 2}});
        f.search()->setEntries(QStringLiteral("files"), {entry(QStringLiteral("plan"))});
        f.search()->setEntries(QStringLiteral("mail"), {entry(QStringLiteral("plan mail"))});
        UnifiedSearchResultsListModel model(f.state.data());
        model.setTypingPause(quickPause);
        QList<State> states;
        // The signal may come more than once for the same state, so repeats in a row are folded
        // into one and the list holds the real changes in their order.
        connect(&model, &UnifiedSearchResultsListModel::searchStateChanged, this, [&] {
            if (states.isEmpty() || states.last() != model.searchState()) {
                states.append(model.searchState());
            }
        });
        QCOMPARE(model.searchState(), State::Placeholder);

        // One provider fails: the other's rows stay, with the error.
        DevServer::Fault once = GuiTest::fault("GET", QStringLiteral("/ocs/v2.php/search/providers/mail/search"), 500);
        // The fault serves a single request. The "zzz" search further down asks the mail provider
        // again and must find it working, or it would end in an error instead of an empty result.
        once.times = 1;
        f.server.addFault(once);
        model.setSearchTerm(QStringLiteral("plan"));
        QVERIFY(searchSettles(model, f));
        QCOMPARE(model.rowCount(), 1);
        QVERIFY(model.hasSearchError());
        QVERIFY(model.errorString().startsWith(QStringLiteral("Search has failed for 'plan'. Error: ")));
        QVERIFY(model.errorString().endsWith(QLatin1Char('\n')));
        // Rows win over errors: as long as one provider delivered something, the state is Results
        // and the failure shows only in the error text. SearchError is left for the case without
        // any row, as below.
        QCOMPARE(model.searchState(), State::Results);
        QVERIFY(states.contains(State::Skeleton) && states.contains(State::Results));
        QVERIFY(states.indexOf(State::Skeleton) < states.indexOf(State::Results));

        // Nothing found, then every provider failing.
        model.setSearchTerm(QStringLiteral("zzz"));
        QVERIFY(searchSettles(model, f));
        QCOMPARE(model.searchState(), State::NothingFound);
        // A new search drops the error text of the one before it.
        QVERIFY(!model.hasSearchError());
        f.server.addFault(GuiTest::fault("GET", QStringLiteral("/ocs/v2.php/search/providers/*"), 503));
        model.setSearchTerm(QStringLiteral("plan"));
        QVERIFY(searchSettles(model, f));
        QCOMPARE(model.rowCount(), 0);
        // Each failed provider adds one line that ends in a line break, so two breaks stand for
        // files and mail both failing.
        QCOMPARE(model.errorString().count(QLatin1Char('\n')), 2);
        QCOMPARE(model.searchState(), State::SearchError);

        model.setSearchTerm(QString());
        QCOMPARE(model.searchState(), State::Placeholder);
        QVERIFY(!model.hasSearchError());
        QCOMPARE(states.last(), State::Placeholder);
    }

    void failedProviderList()
    {
        Fixture f;
        f.server.addFault(GuiTest::fault("GET", QStringLiteral("/ocs/v2.php/search/providers"), 500));
        UnifiedSearchResultsListModel model(f.state.data());
        model.setTypingPause(quickPause);
        model.setSearchTerm(QStringLiteral("x"));
        QTRY_VERIFY_WITH_TIMEOUT(model.hasSearchError(), 20000);
        // Without the list there is no provider to ask, so the search ends here. The text names
        // the list as the cause and differs from the one for a failed search, but it quotes the
        // term in the same way.
        QVERIFY(model.errorString().startsWith(QStringLiteral("Failed to fetch search providers for 'x'. Error: ")));
        QCOMPARE(model.searchState(), State::SearchError);
    }

    void usageEvents()
    {
        Fixture f;
        f.search()->setProviders({{QStringLiteral("files"), QStringLiteral("Files"), 1}, {QStringLiteral("calendar"), QStringLiteral("Events"), 2}});
        // The term is longer than the 1024 characters that an event reports at most. The entry's
        // title is the term itself, so the files provider finds exactly one result for it.
        const QString longTerm(1100, QLatin1Char('q'));
        f.search()->setEntries(QStringLiteral("files"), {entry(longTerm)});
        f.server.addFault(GuiTest::fault("GET", QStringLiteral("/ocs/v2.php/search/providers/calendar/search"), 404));
        UnifiedSearchResultsListModel model(f.state.data());
        model.setTypingPause(quickPause);
        QList<QPair<QString, QJsonObject>> events;
        // A failed provider reports an event as well as a successful one, hence two events for the
        // two providers.
        connect(&model, &UnifiedSearchResultsListModel::operationalEventRecorded, this,
            [&](const QString &type, const QJsonObject &payload) { events.append({type, payload}); });
        model.setSearchTerm(longTerm);
        QVERIFY(searchSettles(model, f));
        QCOMPARE(events.size(), 2);
        QJsonObject files;
        QJsonObject calendar;
        // The answers may come in either order, so the events are told apart by their category and
        // not by their position.
        for (const auto &[type, payload] : events) {
            QCOMPARE(type, QStringLiteral("search.performance"));
            (payload.value(QStringLiteral("providerCategory")).toString() == QLatin1String("files") ? files : calendar) = payload;
        }
        // 1100 characters are reported as 1024. The limit holds for the event only; the request
        // carries the full term, as the last check of this test shows.
        QCOMPARE(files.value(QStringLiteral("queryLength")).toInt(), 1024);
        QCOMPARE(files.value(QStringLiteral("resultCount")).toInt(), 1);
        QCOMPARE(files.value(QStringLiteral("success")).toBool(), true);
        QCOMPARE(files.value(QStringLiteral("httpStatus")).toInt(), 200);
        QCOMPARE(files.value(QStringLiteral("fetchedMore")).toBool(), false);
        // An answer in process can take less than a millisecond, so zero is a valid duration.
        QVERIFY(files.value(QStringLiteral("durationMs")).toInt() >= 0);
        // The event carries a category in place of the provider's id: "calendar" is reported as
        // "planning", while "files" keeps its name.
        QCOMPARE(calendar.value(QStringLiteral("providerCategory")).toString(), QStringLiteral("planning"));
        QCOMPARE(calendar.value(QStringLiteral("success")).toBool(), false);
        QCOMPARE(calendar.value(QStringLiteral("httpStatus")).toInt(), 404);
        // The whole term was asked for.
        for (const auto &request : f.searchRequests()) {
            QCOMPARE(QUrlQuery(QString::fromLatin1(request.query)).queryItemValue(QStringLiteral("term"), QUrl::FullyDecoded), longTerm);
        }
    }

    void openingAResult_data()
    {
        QTest::addColumn<QString>("providerId");
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("localFolder"); // below the sync folder; empty: the browser opens the link

        // In the last column "-" stands for a result that must open as its link. Any other value
        // names the folder that must open locally, and an empty one is the sync folder itself.
        QTest::newRow("file in a synced folder") << "files" << "/apps/files/?dir=/Docs&scrollto=plan.odt" << "Docs";
        QTest::newRow("file in the folder root") << "files" << "/apps/files/?dir=/&scrollto=plan.odt" << "";
        QTest::newRow("folder not synced") << "files" << "/apps/files/?dir=/Elsewhere&scrollto=plan.odt" << "-";
        QTest::newRow("no scrollto") << "files" << "/apps/files/?dir=/Docs" << "-";
        QTest::newRow("not a file provider") << "mail" << "/apps/files/?dir=/Docs&scrollto=plan.odt" << "-";
        QTest::newRow("path leaving the root") << "files" << "/apps/files/?dir=/../../etc&scrollto=passwd" << "-";
        QTest::newRow("link out of the sync folder") << "files" << "/apps/files/?dir=/Out&scrollto=plan.odt" << "-";
        QTest::newRow("a file named as its folder") << "files" << "/apps/files/?dir=/Docs/plan.odt&scrollto=x" << "-";
    }

    void openingAResult()
    {
        QFETCH(QString, providerId);
        QFETCH(QString, link);
        QFETCH(QString, localFolder);
        Fixture f;
        OpenedLinks opened;
        // A real folder outside the sync folder. The link to it resolves to something that exists,
        // so the result can be turned down only because the target lies elsewhere, not because it
        // is missing.
        QTemporaryDir outside;
        QTemporaryDir sync;
        QVERIFY(QDir(sync.path()).mkpath(QStringLiteral("Docs")));
        // The file exists so that the row with "/Docs/plan.odt" as its folder meets a real path
        // that is not a folder.
        QFile named(sync.path() + QStringLiteral("/Docs/plan.odt"));
        QVERIFY(named.open(QIODevice::WriteOnly));
        named.close();
        QVERIFY(QFile::link(outside.path(), sync.path() + QStringLiteral("/Out")));
        // The source is static and so shared by all models, and the lambda refers to locals of
        // this function. It must not stay set once they are gone.
        UnifiedSearchResultsListModel::setSyncFolderSource([&] {
            return QList<SearchSyncFolder>{{sync.path() + QLatin1Char('/'), QStringLiteral("/"), f.state->account()}};
        });
        UnifiedSearchResultsListModel model(f.state.data());
        model.setTypingPause(quickPause);
        QList<QJsonObject> events;
        connect(&model, &UnifiedSearchResultsListModel::operationalEventRecorded, this,
            [&](const QString &, const QJsonObject &payload) { events.append(payload); });
        const QUrl resourceUrl = UnifiedSearch::makeResourceUrl(link, f.state->account()->url());
        model.resultClicked(providerId, resourceUrl);
        // Reset before the first check after the click, because a failing check returns from the
        // function at once. By then the click has already used the source, since it opens its
        // target without waiting.
        UnifiedSearchResultsListModel::setSyncFolderSource({});

        QCOMPARE(opened.all().size(), 1);
        QCOMPARE(events.size(), 1);
        const bool locally = localFolder != QLatin1String("-");
        QCOMPARE(events.first().value(QStringLiteral("openedLocally")).toBool(), locally);
        if (locally) {
            // The temporary folder may itself be reached through a symbolic link, so the expected
            // path is resolved in full before it is compared: "Docs" becomes the real path of the
            // Docs folder.
            const QString expected = QFileInfo(QDir(sync.path()).filePath(localFolder)).canonicalFilePath();
            QCOMPARE(opened.all().first(), QUrl::fromLocalFile(expected));
        } else {
            QCOMPARE(opened.all().first(), resourceUrl);
        }
    }

    // A folder of another account, or one whose remote path only begins
    // like the result's folder, does not open.
    void localFolderMatchesAccountAndWholeSegments()
    {
        QTemporaryDir sync;
        // The folder is named after what remains of "/Documents/x" when "/Doc" is cut off as plain
        // text. A match by characters instead of whole segments would find this existing folder
        // and return it.
        QVERIFY(QDir(sync.path()).mkpath(QStringLiteral("uments/x")));
        const AccountPtr mine = AccountManager::createAccount();
        const AccountPtr other = AccountManager::createAccount();
        const QList<SearchSyncFolder> folders{{sync.path(), QStringLiteral("/Doc"), mine}};
        QCOMPARE(UnifiedSearch::localFolderForServerFolder(folders, mine, QStringLiteral("/Documents/x")), QString());
        // The same local folder is reached properly here: "/Doc" is a whole segment, and the rest,
        // "uments/x", is looked up below the sync folder.
        QCOMPARE(UnifiedSearch::localFolderForServerFolder(folders, mine, QStringLiteral("/Doc/uments/x")),
            QFileInfo(sync.path() + QStringLiteral("/uments/x")).canonicalFilePath());
        // The path fits just as well as before; only the account differs, and that alone must rule
        // the folder out.
        QCOMPARE(UnifiedSearch::localFolderForServerFolder(folders, other, QStringLiteral("/Doc/uments/x")), QString());
    }

    void rowsAndRoles()
    {
        Fixture f;
        f.search()->setProviders({{QStringLiteral("files"), QStringLiteral("Files"), 1}});
        DevServer::SearchEntry thumb = entry(QStringLiteral("photo"), QStringLiteral("in Pictures"), QStringLiteral("/f/12"));
        // The server gives relative addresses. The roles have to return them completed with the
        // account's address, which the expected values below build by hand.
        thumb.thumbnailUrl = QStringLiteral("/core/preview?fileId=12&x=32");
        thumb.icon = QStringLiteral("icon-folder");
        thumb.rounded = true;
        f.search()->setEntries(QStringLiteral("files"), {thumb});
        UnifiedSearchResultsListModel model(f.state.data());
        model.setTypingPause(quickPause);
        model.setSearchTerm(QStringLiteral("photo"));
        QVERIFY(searchSettles(model, f));
        QCOMPARE(model.rowCount(), 1);
        // The model is a flat list, so a row has no children.
        QCOMPARE(model.rowCount(model.index(0)), 0);
        const QModelIndex row = model.index(0);
        const QString server = f.state->account()->url().toString();
        QCOMPARE(row.data(UnifiedSearchResultsListModel::ResourceUrlRole).toUrl(), QUrl(server + QStringLiteral("/f/12")));
        // Two sources joined by a semicolon: the thumbnail first, then the themed picture for the
        // entry's icon. The light and the dark role differ only in the second part, black or
        // white.
        QCOMPARE(row.data(UnifiedSearchResultsListModel::LightIconsRole).toString(),
            server + QStringLiteral("/core/preview?fileId=12&x=32;:/client/theme/black/folder.svg"));
        QCOMPARE(row.data(UnifiedSearchResultsListModel::DarkIconsRole).toString(),
            server + QStringLiteral("/core/preview?fileId=12&x=32;:/client/theme/white/folder.svg"));
        QCOMPARE(row.data(UnifiedSearchResultsListModel::LightIconsIsThumbnailRole).toBool(), true);
        QCOMPARE(row.data(UnifiedSearchResultsListModel::RoundedRole).toBool(), true);
        QCOMPARE(row.data(UnifiedSearchResultsListModel::SublineRole).toString(), QStringLiteral("in Pictures"));
        QCOMPARE(row.data(UnifiedSearchResultsListModel::DarkImagePlaceholderRole).toString(), QStringLiteral(":/client/theme/white/edit.svg"));
        QCOMPARE(row.data(UnifiedSearchResultsListModel::TypeAsStringRole).toString(), QStringLiteral("Default"));
        QCOMPARE(model.roleNames().value(UnifiedSearchResultsListModel::ResourceUrlRole), QByteArray("resourceUrlRole"));
        // The numbers are pinned as Qt::UserRole, which is 256, plus 1 and plus 14. A role
        // inserted in between would shift those after it and fail here.
        QCOMPARE(int(UnifiedSearchResultsListModel::ProviderNameRole), 257);
        QCOMPARE(int(UnifiedSearchResultsListModel::TypeAsStringRole), 270);
    }

    void termGoesAsTyped()
    {
        Fixture f;
        f.search()->setProviders({{QStringLiteral("files"), QStringLiteral("Files"), 1}});
        // Each of these characters can break a query: sent raw, the ampersand would cut the term
        // down to "a", and the percent sign could be read as the start of an escape. The accented
        // letter has to survive the encoding as well.
        const QString term = QStringLiteral("a&b=c+d 50% é/x");
        f.search()->setEntries(QStringLiteral("files"), {entry(QStringLiteral("x ") + term)});
        UnifiedSearchResultsListModel model(f.state.data());
        model.setTypingPause(quickPause);
        model.setSearchTerm(term);
        QVERIFY(searchSettles(model, f));
        QCOMPARE(f.searchRequests().size(), 1);
        QCOMPARE(QUrlQuery(QString::fromLatin1(f.searchRequests().first().query)).queryItemValue(QStringLiteral("term"), QUrl::FullyDecoded), term);
        // The entry was found, so the term also reached the server's matching unharmed and not
        // only its request record.
        QCOMPARE(model.rowCount(), 1);
    }

    void sameTermChangesNothing()
    {
        Fixture f;
        UnifiedSearchResultsListModel model(f.state.data());
        model.setTypingPause(quickPause);
        model.setSearchTerm(QStringLiteral("a"));
        // The spies start after the first call, so they see only what the repeated term causes.
        // The event loop never runs in this test, so the pause of the first call cannot end and
        // add a signal.
        QSignalSpy changed(&model, &UnifiedSearchResultsListModel::searchStateChanged);
        QSignalSpy waiting(&model, &UnifiedSearchResultsListModel::waitingForSearchTermEditEndChanged);
        model.setSearchTerm(QStringLiteral("a"));
        QCOMPARE(changed.size(), 0);
        QCOMPARE(waiting.size(), 0);
    }

    void withoutAccount()
    {
        // A model without an account state must survive a term being set all the same. No typing
        // pause is set here, so the model's own applies, and the wait below has to cover it.
        UnifiedSearchResultsListModel model(nullptr);
        QVERIFY(!model.canEditSearch());
        model.setSearchTerm(QStringLiteral("a"));
        QTRY_VERIFY(!model.waitingForSearchTermEditEnd());
        // With nobody to ask, the search ends as one without results and not as a failure.
        QCOMPARE(model.searchState(), State::NothingFound);
        QVERIFY(!model.hasSearchError());
    }
};

// The test class is declared in this source file, so its generated meta-object code is included
// after it, where the class is known.
QTEST_MAIN(TestUnifiedSearchModel)
#include "test_unified_search_model.moc"
