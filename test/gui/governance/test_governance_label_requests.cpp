// The governance label requests on the wire against the development server:
// paths, verbs and headers, the entity segment read from the file id, ids
// kept inside their segment, invalid objects that send nothing, and the
// server's answers and refusals as the signals report them.
#include "governancefixture.h"
#include "testutils/testmain.h"

#include <functional>

using namespace FRW;
using namespace GovernanceTest;

namespace {
// Builds a request of the given class and returns its path without starting it, so no account is
// needed. Arguments that the class has no use for are ignored.
template <typename Request>
QString pathOf(const QString &entityId, Governance::LabelType type, const QString &labelId = QString())
{
    Request request;
    request.setEntityId(entityId);
    // Decided at compile time: the setter call is compiled for request classes derived from this
    // base and dropped for the others, so one template serves the plain listing too.
    if constexpr (std::is_base_of_v<TypedGovernanceNetworkJob, Request>) {
        request.setLabelType(type);
    }
    if constexpr (std::is_base_of_v<TypedWithLabelIdGovernanceNetworkJob, Request>) {
        request.setLabelId(labelId);
    }
    return request.path();
}
}

// Path building is tested without a server; the tests that start a request each create a fresh
// Fixture, so recorded requests and assigned labels do not carry over between tests or data rows.
class TestGovernanceLabelRequests : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls entitySegment() once for each row added here.
    void entitySegment_data()
    {
        QTest::addColumn<QString>("entityId");
        QTest::addColumn<QString>("segment");
        // The leading digits are read as a number up to the first other character, which also
        // drops the zeros in front: "00004711abc" gives 4711.
        QTest::newRow("journal id with instance") << "00004711abc" << "4711";
        // Nine digits stay nine: cutting to eight would name file 12345678.
        QTest::newRow("more than eight digits") << "123456789" << "123456789";
        // Larger than 4294967295, so a 32-bit number could not hold it.
        QTest::newRow("64-bit id") << "9000000000123hz" << "9000000000123";
        // "-1" is the answer when no number can be read from the start of the id.
        QTest::newRow("no leading digit") << "abc" << "-1";
        QTest::newRow("sign is no digit") << "-42" << "-1";
        // Twenty nines exceed the largest signed 64-bit number, about 9.2 * 10^18. The result is
        // "-1" and not a wrapped or capped value.
        QTest::newRow("beyond 64 bits") << "99999999999999999999" << "-1";
        // Zero is a number that was read, so it stays distinct from the "-1" for unreadable ids.
        QTest::newRow("zeros only") << "0000oc" << "0";
    }
    void entitySegment()
    {
        QFETCH(QString, entityId);
        QFETCH(QString, segment);
        QCOMPARE(Governance::entityIdSegment(entityId), segment);
    }

    // Listing asks with the lower-case type word, assigning and removing with
    // the upper-case one; ids and custom entity types stay one segment.
    void requestPaths()
    {
        using LT = Governance::LabelType;
        const QString base = QStringLiteral("/ocs/v2.php/apps/governance/v1/labels/FILES/4711");
        // This request carries no label type; the argument is a filler that pathOf() drops.
        QCOMPARE(pathOf<GetGovernanceLabels>(QStringLiteral("00004711abc"), LT::InvalidLabelType), base);
        QCOMPARE(pathOf<GetAvailableGovernanceLabels>(QStringLiteral("00004711abc"), LT::Retention), base + QStringLiteral("/retention/available"));
        // The path word for LegalHold is "hold", which differs from the name of the enum value.
        QCOMPARE(pathOf<GetAvailableGovernanceLabels>(QStringLiteral("00004711abc"), LT::LegalHold), base + QStringLiteral("/hold/available"));
        QCOMPARE(pathOf<ApplyGovernanceLabel>(QStringLiteral("00004711abc"), LT::LegalHold, QStringLiteral("h1")), base + QStringLiteral("/HOLD/h1"));
        QCOMPARE(pathOf<DeleteGovernanceLabel>(QStringLiteral("00004711abc"), LT::Sensitivity, QStringLiteral("12")),
            base + QStringLiteral("/SENSITIVITY/12"));
        // path() still yields a string for an invalid type. The refusal happens in start(), as
        // invalidObjectsSendNothing() shows.
        QCOMPARE(pathOf<ApplyGovernanceLabel>(QStringLiteral("00004711abc"), LT::InvalidLabelType, QStringLiteral("12")),
            base + QStringLiteral("/invalid/12"));
        // Each "/" becomes %2F and the space %20. The dots stay, but without a real slash next to
        // them they do not form a ".." segment of their own.
        QCOMPARE(pathOf<ApplyGovernanceLabel>(QStringLiteral("00004711abc"), LT::Retention, QStringLiteral("../../x/1 2")),
            base + QStringLiteral("/RETENTION/..%2F..%2Fx%2F1%202"));

        GetGovernanceLabels custom;
        custom.setEntityType(Governance::EntityType::Custom);
        custom.setCustomEntityType(QStringLiteral("a/b"));
        custom.setEntityId(QStringLiteral("7"));
        QCOMPARE(custom.path(), QStringLiteral("/ocs/v2.php/apps/governance/v1/labels/a%2Fb/7"));
        // An invalid version puts "invalid" where "v1" stood. The custom type set earlier is still
        // held, but no longer appears once the entity type is Mails.
        custom.setApiVersion(Governance::ApiVersion::InvalidApiVersion);
        custom.setEntityType(Governance::EntityType::Mails);
        QCOMPARE(custom.path(), QStringLiteral("/ocs/v2.php/apps/governance/invalid/labels/MAILS/7"));
    }

    // The worked examples on the wire, in turn: each request as sent, with
    // the OCS headers and an empty POST body, and the server's state after it.
    void requestsOnTheWire()
    {
        using LT = Governance::LabelType;
        // One request and what is expected of it. The factory returns a new object whose ownership
        // passes to the caller.
        struct Step
        {
            std::function<TypedGovernanceNetworkJob *()> make;
            LT type;
            QString labelId; // none: the listing
            QString request;
            bool sensitivityAssigned;
        };
        const QString base = QStringLiteral("/ocs/v2.php/apps/governance/v1/labels/FILES/4711");
        // The order matters, as all steps share one server: label 12 is unassigned during the
        // listing, assigned by the POST and removed again by the DELETE.
        const Step steps[] = {
            {[] { return new GetAvailableGovernanceLabels; }, LT::Retention, QString(),
                QStringLiteral("GET ") + base + QStringLiteral("/retention/available?format=json"), false},
            {[] { return new ApplyGovernanceLabel; }, LT::Sensitivity, QStringLiteral("12"),
                QStringLiteral("POST ") + base + QStringLiteral("/SENSITIVITY/12?format=json"), true},
            {[] { return new DeleteGovernanceLabel; }, LT::Sensitivity, QStringLiteral("12"),
                QStringLiteral("DELETE ") + base + QStringLiteral("/SENSITIVITY/12?format=json"), false},
        };
        Fixture f;
        for (const Step &step : steps) {
            std::unique_ptr<TypedGovernanceNetworkJob> job(step.make());
            job->setAccount(f.account());
            job->setLabelType(step.type);
            job->setEntityId(QStringLiteral("00004711abc"));
            // The cast gives null for the listing, which has no label id to set.
            if (auto *withId = qobject_cast<TypedWithLabelIdGovernanceNetworkJob *>(job.get())) {
                withId->setLabelId(step.labelId);
            }
            // The spies must exist before start(), because started() is emitted inside that call
            // and would be missed otherwise.
            QSignalSpy started(job.get(), &GovernanceNetworkJob::started);
            QSignalSpy finished(job.get(), &GovernanceNetworkJob::finished);
            job->start();
            QCOMPARE(started.size(), 1);
            // An error answer does not emit finished(), so it shows up here as a timeout, with the
            // expected request as the message.
            QVERIFY2(finished.wait(20000), qPrintable(step.request));
            // value() returns an empty string for an index out of range, so an empty record fails
            // the comparison instead of asserting in at().
            QCOMPARE(f.governanceRequests().value(f.governanceRequests().size() - 1), step.request);
            QCOMPARE(f.server.governance()->isAssigned(SyncTest::user, 4711, QStringLiteral("sensitivity"), QStringLiteral("12")),
                step.sensitivityAssigned);
            if (step.labelId.isEmpty()) {
                const QJsonArray labels =
                    finished.at(0).at(0).toJsonDocument().object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toArray();
                // The listing asked for the retention type, for which the fixture seeds the two
                // labels r1 and r2.
                QCOMPARE(labels.size(), 2);
                QCOMPARE(labels.at(0).toObject().value(QStringLiteral("isAssigned")).toBool(), false);
            }
        }
        // One request per step: no job sent a repeat or an additional lookup.
        QCOMPARE(f.governanceRequests().size(), 3);
        for (const auto &r : f.server.requests("POST")) {
            QCOMPARE(r.header("Ocs-APIREQUEST"), QByteArray("true"));
            QCOMPARE(r.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
            QVERIFY(r.body.isEmpty());
        }
    }

    // A label id with "/" reaches the server as one segment, not another path.
    void labelIdStaysOneSegment()
    {
        Fixture f;
        f.server.governance()->setLabels(QStringLiteral("hold"), {{QStringLiteral("h/1 x"), QStringLiteral("Odd"), 0, QString(), QString()}});
        ApplyGovernanceLabel assign;
        assign.setAccount(f.account());
        assign.setLabelType(Governance::LabelType::LegalHold);
        assign.setEntityId(QStringLiteral("00000042hz"));
        QSignalSpy finished(&assign, &GovernanceNetworkJob::finished);
        // This form of start() takes the label id along, so setLabelId() is not called first.
        assign.start(QStringLiteral("h/1 x"));
        QVERIFY(finished.wait(20000));
        // Comparing the whole list also shows that nothing else was sent. The id "h/1 x" travels
        // as h%2F1%20x and "00000042hz" as 42.
        QCOMPARE(f.governanceRequests(), QStringList{QStringLiteral("POST /ocs/v2.php/apps/governance/v1/labels/FILES/42/HOLD/h%2F1%20x?format=json")});
        // The server decodes the segment back to the id with its slash and space, and files the
        // label under that.
        QVERIFY(f.server.governance()->isAssigned(SyncTest::user, 42, QStringLiteral("hold"), QStringLiteral("h/1 x")));
    }

    // Not valid: code 500 with an empty message inside start, no started(),
    // nothing on the wire.
    void invalidObjectsSendNothing_data()
    {
        // The enum values travel as plain integers and are cast back in the test.
        QTest::addColumn<int>("entityType");
        QTest::addColumn<QString>("entityId");
        QTest::addColumn<int>("labelType");
        QTest::addColumn<QString>("labelId");
        QTest::addColumn<bool>("withAccount");
        // Each row spoils one condition and keeps the others valid, so a failure points to the
        // check that is absent. Entity type 0 with label type 0 is the valid combination.
        QTest::newRow("no account") << 0 << "4711" << 0 << "12" << false;
        QTest::newRow("empty entity id") << 0 << "" << 0 << "12" << true;
        QTest::newRow("mails") << 1 << "4711" << 0 << "12" << true;
        QTest::newRow("custom") << 2 << "4711" << 0 << "12" << true;
        QTest::newRow("no label type") << 0 << "4711" << 3 << "12" << true;
        QTest::newRow("empty label id") << 0 << "4711" << 0 << "" << true;
    }
    void invalidObjectsSendNothing()
    {
        QFETCH(int, entityType);
        QFETCH(QString, entityId);
        QFETCH(int, labelType);
        QFETCH(QString, labelId);
        QFETCH(bool, withAccount);
        // Also built for the row without an account, because the server's record is what proves
        // that nothing was sent.
        Fixture f;
        DeleteGovernanceLabel remove;
        if (withAccount) {
            remove.setAccount(f.account());
        }
        remove.setEntityType(Governance::EntityType(entityType));
        remove.setEntityId(entityId);
        remove.setLabelType(Governance::LabelType(labelType));
        QSignalSpy started(&remove, &GovernanceNetworkJob::started);
        QSignalSpy failed(&remove, &GovernanceNetworkJob::finishedWithError);
        remove.start(labelId);
        // Read right after start() without running the event loop: the error must be reported
        // inside the call.
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.at(0).at(0).toInt(), 500);
        QCOMPARE(failed.at(0).at(1).toString(), QString());
        QCOMPARE(started.size(), 0);
        // Gives a request that was merely queued the chance to go out before the record is
        // checked.
        QCoreApplication::processEvents();
        QVERIFY(f.governanceRequests().isEmpty());
    }

    // The server's refusal reaches finishedWithError with its code and message;
    // two starts in a row send two requests that both report.
    void refusalsAndRepeatedStarts()
    {
        Fixture f;
        // The refusal is tied to label r2 and sets the message that the client must pass on
        // unchanged.
        f.server.governance()->setRefusal(QStringLiteral("r2"), QStringLiteral("Retention labels are locked for this file"));
        ApplyGovernanceLabel assign;
        assign.setAccount(f.account());
        assign.setLabelType(Governance::LabelType::Retention);
        assign.setEntityId(QStringLiteral("00000009hz"));
        assign.setLabelId(QStringLiteral("r2"));
        QSignalSpy failed(&assign, &GovernanceNetworkJob::finishedWithError);
        assign.start();
        // Called before the event loop has run, so the first request is still unanswered. The
        // second must neither replace it nor swallow its report.
        assign.start();
        // Runs the event loop until both errors have arrived, for at most 20 seconds. A single
        // wait() could return after the first one.
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 2, 20000);
        QCOMPARE(failed.at(0).at(0).toInt(), 403);
        QCOMPARE(failed.at(0).at(1).toString(), QStringLiteral("Retention labels are locked for this file"));
        QCOMPARE(f.governanceRequests().size(), 2);
    }

    // The capability that opens the feature, and its absence.
    void governanceCapability()
    {
        Fixture f;
        // The account learned its capabilities while connecting; the next check looks at what the
        // server itself announces.
        QVERIFY(f.account()->capabilities().governanceAvailable());
        QVERIFY(f.server.capabilities().value(QStringLiteral("capabilities")).toObject().contains(QStringLiteral("governance")));
        f.server.governance()->setGovernanceEnabled(false);
        // The whole "governance" key must disappear, not merely turn false. Just the server's
        // answer is checked here; the account has not fetched its capabilities again.
        QVERIFY(!f.server.capabilities().value(QStringLiteral("capabilities")).toObject().contains(QStringLiteral("governance")));
    }
};

HALVIK_TEST_MAIN(TestGovernanceLabelRequests)
#include "test_governance_label_requests.moc"
