#pragma once
// Shared pieces of the activity tests: a clock the test moves, an account
// state whose connection the test sets, and rows made up as the feed's
// producers hand them over.

#include "gui/account/accountstate.h"
#include "gui/activity/activity.h"

#include <QtCore/QDateTime>
#include <QtCore/QVariantMap>
#include <QtTest/QTest>

namespace ActivityTest {

struct FakeClock : FRW::AccountStateClock
{
    qint64 now = 1000000;
    QDateTime utc = QDateTime(QDate(2024, 6, 1), QTime(12, 0), Qt::UTC);

    qint64 monotonicMsecs() const override { return now; }
    QDateTime currentDateTimeUtc() const override { return utc; }
    void singleShot(int, QObject *, std::function<void()>) override { }
};

// The real state without its own connection checks: the test sets the state.
class DrivenState : public FRW::AccountState
{
public:
    using AccountState::AccountState;
    using AccountState::setState;
    void checkConnectivity() override { }
};

// A field of a record by a path: a gadget property ("subjectDisplay"), an
// element's property ("previews.0.source", "links.1.verb"), a rich parameter's
// ("params.file.name"), or the parameter keys in order ("paramKeys").
inline QVariant field(const FRW::Activity &a, const QString &path)
{
    const QStringList parts = path.split(QLatin1Char('.'));
    const auto readGadget = [](const QMetaObject &meta, const void *gadget, const QString &name) {
        const int i = meta.indexOfProperty(name.toLatin1());
        return i < 0 ? QVariant(QStringLiteral("<no property %1>").arg(name)) : meta.property(i).readOnGadget(gadget);
    };
    if (parts.first() == QLatin1String("paramKeys")) {
        return a._subjectRichParameters.keys().join(QLatin1Char(','));
    }
    if (parts.first() == QLatin1String("params")) {
        const auto p = FRW::Activity::richParameter(a._subjectRichParameters.value(parts.at(1)));
        return readGadget(FRW::Activity::RichSubjectParameter::staticMetaObject, &p, parts.at(2));
    }
    if (parts.first() == QLatin1String("chat")) {
        return readGadget(FRW::ParloNotificationData::staticMetaObject, &a._parloNotificationData, parts.at(1));
    }
    if (parts.first() == QLatin1String("previews")) {
        const FRW::PreviewData p = a._previews.value(parts.at(1).toInt());
        return readGadget(FRW::PreviewData::staticMetaObject, &p, parts.at(2));
    }
    if (parts.first() == QLatin1String("links")) {
        if (parts.at(1) == QLatin1String("count")) {
            return int(a._links.size());
        }
        const FRW::ActivityLink l = a._links.value(parts.at(1).toInt());
        return readGadget(FRW::ActivityLink::staticMetaObject, &l, parts.at(2));
    }
    return readGadget(FRW::Activity::staticMetaObject, &a, path);
}

// Compares the fields named in expected (see field()) with the record's.
inline void compareFields(const FRW::Activity &a, const QVariantMap &expected)
{
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        const QVariant actual = field(a, it.key());
        QVariant want = it.value();
        if (want.typeId() == QMetaType::QString && actual.typeId() != QMetaType::QString && actual.canConvert<QString>()) {
            QCOMPARE(actual.toString(), want.toString());
            continue;
        }
        if (want.typeId() != actual.typeId() && want.canConvert(actual.metaType())) {
            want.convert(actual.metaType());
        }
        QVERIFY2(actual == want, qPrintable(it.key() + QStringLiteral(": ") + actual.toString() + QStringLiteral(" != ") + want.toString()));
    }
}

inline FRW::Activity entry(FRW::Activity::Type type, qint64 id, const QString &accName, const QDateTime &when = QDateTime())
{
    FRW::Activity a;
    a._type = type;
    a._id = id;
    a._accName = accName;
    a._dateTime = when;
    return a;
}

inline FRW::ActivityLink action(const QString &label, const QByteArray &verb)
{
    FRW::ActivityLink link;
    link._label = label;
    link._verb = verb;
    return link;
}

}
