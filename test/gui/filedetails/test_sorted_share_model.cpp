// The order of the share list: placeholder link, links by label, the secure
// file drop placeholder, the other shares by type and recipient, the internal
// link last; rows without a share are never put before another.
#include "gui/filedetails/sharemodel.h"
#include "gui/filedetails/sortedsharemodel.h"
#include "testutils/testmain.h"

#include <QtGui/QStandardItemModel>
#include <QtTest/QTest>

using namespace FRW;

namespace {
// "L:label" a link, "U:name", "G:name", "E:name", "U:" a user share without
// recipient, "P" the placeholder link, "S" the secure file drop placeholder,
// "I" the internal link, "-" a row without a share.
SharePtr make(const QString &spec)
{
    const QString kind = spec.section(QLatin1Char(':'), 0, 0);
    const QString name = spec.section(QLatin1Char(':'), 1);
    const AccountPtr account;
    if (kind == QLatin1String("L")) {
        return QSharedPointer<LinkShare>::create(account, spec, QString(), QString(), QString(), QStringLiteral("/a"), QString(),
            Share::Permissions(1), false, QUrl(), QDate(), QString(), name, false);
    }
    if (kind == QLatin1String("P") || kind == QLatin1String("S") || kind == QLatin1String("I")) {
        const auto type = kind == QLatin1String("P") ? Share::TypePlaceholderLink
            : kind == QLatin1String("S")            ? Share::TypeSecureFileDropPlaceholderLink
                                                    : Share::TypeInternalLink;
        return SharePtr::create(account, spec, QString(), QString(), QString(), QStringLiteral("/a"), type);
    }
    if (kind == QLatin1String("-")) {
        return {};
    }
    const auto type = kind == QLatin1String("U") ? Share::TypeUser : kind == QLatin1String("G") ? Share::TypeGroup : Share::TypeEmail;
    const ShareePtr sharee = name.isEmpty() ? ShareePtr() : ShareePtr::create(name, name, Sharee::Type(int(type)));
    return SharePtr::create(account, spec, QString(), QString(), QString(), QStringLiteral("/a"), type, false, Share::Permissions(31), sharee);
}
}

class TestSortedShareModel : public QObject
{
    Q_OBJECT

private slots:
    void order_data()
    {
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QStringList>("sorted");
        QTest::newRow("links by label") << QStringList{"L:b", "L:a", "L:"} << QStringList{"L:", "L:a", "L:b"};
        QTest::newRow("upper case first") << QStringList{"L:a", "L:B"} << QStringList{"L:B", "L:a"};
        QTest::newRow("users by name, groups after") << QStringList{"G:Admins", "U:anna", "U:Carl"} << QStringList{"U:Carl", "U:anna", "G:Admins"};
        QTest::newRow("special rows") << QStringList{"I", "E:x@y", "S", "L:z", "P", "U:bo"} << QStringList{"P", "L:z", "S", "U:bo", "E:x@y", "I"};
        QTest::newRow("no recipient last in its type") << QStringList{"U:", "U:zed", "G:g"} << QStringList{"U:zed", "U:", "G:g"};
        QTest::newRow("rows without a share stay") << QStringList{"-", "U:b", "P"} << QStringList{"-", "P", "U:b"};
    }
    void order()
    {
        QFETCH(QStringList, rows);
        QFETCH(QStringList, sorted);
        QStandardItemModel source;
        for (const QString &spec : rows) {
            auto *item = new QStandardItem(spec);
            if (const SharePtr share = make(spec)) {
                item->setData(QVariant::fromValue(share), ShareModel::ShareRole);
            }
            source.appendRow(item);
        }
        SortedShareModel model;
        model.setSourceModel(&source);
        QStringList out;
        for (int row = 0; row < model.rowCount(); ++row) {
            out.append(model.index(row, 0).data().toString());
        }
        QCOMPARE(out, sorted);
    }

    // The internal link stays last and the placeholder first as rows come and labels change.
    void staysInOrderAsRowsChange()
    {
        QStandardItemModel source;
        SortedShareModel model;
        model.setSourceModel(&source);
        for (const QString spec : {"I", "U:b", "P"}) {
            auto *item = new QStandardItem(spec);
            item->setData(QVariant::fromValue(make(spec)), ShareModel::ShareRole);
            source.appendRow(item);
        }
        auto *late = new QStandardItem(QStringLiteral("U:a"));
        late->setData(QVariant::fromValue(make(QStringLiteral("U:a"))), ShareModel::ShareRole);
        source.appendRow(late);
        QStringList out;
        for (int row = 0; row < model.rowCount(); ++row) {
            out.append(model.index(row, 0).data().toString());
        }
        QCOMPARE(out, (QStringList{"P", "U:a", "U:b", "I"}));
    }
};

HALVIK_TEST_MAIN(TestSortedShareModel)
#include "test_sorted_share_model.moc"
