// The emoji picker's models over the catalogue: which rows a category name selects, what a search
// finds and in which order, the category buttons, and the history of used emoji in the settings.

#include "emojitestutils.h"
#include "gui/userstatus/emojicatalogue.h"
#include "gui/userstatus/emojimodel.h"
#include "testutils/testmain.h"

#include <QtCore/QBuffer>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariantList>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

using namespace FRW;
using namespace EmojiTest;

namespace {

QVariant row(const QString &unicode, const QString &shortname, bool isCustom = false)
{
    return emojiVariant(Emoji(unicode, shortname, isCustom));
}

} // namespace

class TestEmojiPickerModels : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QCoreApplication::setOrganizationDomain(QStringLiteral("halvik.test"));
        QCoreApplication::setApplicationName(QStringLiteral("test_emoji_picker_models"));
        // The catalogue registers the record type by name before main, so a stored history reads back.
        QVERIFY(QMetaType::fromName("FRW::Emoji").isValid());
        QCOMPARE(QMetaType::fromName("FRW::Emoji"), QMetaType::fromType<Emoji>());
    }

    void init()
    {
        QSettings().remove(QLatin1String(EmojiModel::historyKey));
    }

    // Only the nine exact names select; anything else, also another letter case, gives the history.
    void categoryNameSelectsRows_data()
    {
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("expected"); // a table name, or "history"
        for (const char *name : {"people", "nature", "food", "activity", "travel", "objects", "symbols", "flags"})
            QTest::newRow(name) << name << name;
        QTest::newRow("history") << "history" << "history";
        QTest::newRow("other case") << "People" << "history";
        QTest::newRow("upper case") << "FLAGS" << "history";
        QTest::newRow("unknown") << "smileys" << "history";
        QTest::newRow("empty") << "" << "history";
        QTest::newRow("padded") << " food" << "history";
    }
    void categoryNameSelectsRows()
    {
        QFETCH(QString, category);
        QFETCH(QString, expected);
        EmojiModel model;
        model.emojiUsed(row(QString::fromUtf8("🙂"), QStringLiteral(":slight_smile:")));
        const QVariantList history = model.history();
        QCOMPARE(history.size(), 1);
        model.setCategory(category);
        const QVariantList shown = model.model();
        if (expected == QLatin1String("history")) {
            QCOMPARE(shortnames(shown), shortnames(history));
        } else {
            const QVariantList table = model.property(qPrintable(expected)).toList();
            QCOMPARE(table.size(), shown.size());
            // The table itself, shared with the catalogue rather than copied.
            QCOMPARE(shown.constData(), table.constData());
        }
    }

    void setCategorySignalsOnlyAChange()
    {
        EmojiModel model;
        QSignalSpy changed(&model, &EmojiModel::modelChanged);
        model.setCategory(QStringLiteral("history"));
        QCOMPARE(changed.size(), 0);
        model.setCategory(QStringLiteral("food"));
        model.setCategory(QStringLiteral("food"));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(model.model().size(), 85);
        model.setCategory(QStringLiteral("Food"));
        QCOMPARE(changed.size(), 2);
        QVERIFY(model.model().isEmpty());
    }

    // A reader's copy shares the rows; changing it detaches and leaves the catalogue as it was.
    void readerCopiesLeaveTheCatalogueUnchanged()
    {
        EmojiModel model;
        QVariantList copy = model.people();
        QCOMPARE(copy.constData(), EmojiCatalogue::people.constData());
        copy[0] = row(QStringLiteral("x"), QStringLiteral(":x:"));
        copy.removeLast();
        copy.append(row(QStringLiteral("y"), QStringLiteral(":y:")));
        model.setCategory(QStringLiteral("people"));
        for (const QVariantList &rows : {model.people(), model.model(), EmojiCatalogue::people}) {
            QCOMPARE(rows.size(), 207);
            QCOMPARE(emojiFromVariant(rows.first()).shortname, QStringLiteral(":grinning:"));
            QCOMPARE(emojiFromVariant(rows.last()).shortname, QStringLiteral(":briefcase:"));
        }
    }

    // "flag": the travel table's chequered flag, six objects rows, then every flag, in table order.
    void searchWalksTheTablesInCategoryOrder()
    {
        EmojiModel model;
        model.setCategory(QStringLiteral("food"));
        const QVariantList found = filteredEmoji(model, QStringLiteral("flag"));
        QCOMPARE(found.size(), 264);
        const QStringList names = shortnames(found);
        QCOMPARE(names.mid(0, 7), QStringList({":checkered_flag:", ":flags:", ":triangular_flag_on_post:",
                                      ":crossed_flags:", ":flag_black:", ":flag_white:", ":rainbow_flag:"}));
        QCOMPARE(names.mid(7), shortnames(EmojiCatalogue::flags));
    }

    void searchMatchesShortnameIgnoringCaseOrEmojiAsTyped_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("pencil") << "pencil" << QStringList{":pencil2:", ":pencil:"};
        QTest::newRow("mail") << "mail" << QStringList{":e-mail:", ":mailbox:", ":mailbox_closed:", ":mailbox_with_mail:", ":mailbox_with_no_mail:"};
        QTest::newRow("upper case") << "GRIN" << QStringList{":grinning:", ":grin:"};
        QTest::newRow("colons are part of the name") << ":grin:" << QStringList{":grin:"};
        QTest::newRow("emoji") << QString::fromUtf8("🏁") << QStringList{":checkered_flag:"};
        // The shared eye: its own row and the one it opens.
        QTest::newRow("emoji inside a row") << QString::fromUtf8("👁") << QStringList{":eye:", ":eye_in_speech_bubble:"};
        QTest::newRow("tone modifier") << fromCodePoints("U+1F3FF") << QStringList{":horse_racing_tone5:", ":surfer_tone5:", ":rowboat_tone5:",
            ":swimmer_tone5:", ":basketball_player_tone5:", ":lifter_tone5:", ":bicyclist_tone5:", ":mountain_bicyclist_tone5:",
            ":cartwheel_tone5:", ":wrestlers_tone5:", ":water_polo_tone5:", ":handball_tone5:", ":juggling_tone5:", ":bath_tone5:"};
        QTest::newRow("nothing") << "zzzz" << QStringList{};
    }
    void searchMatchesShortnameIgnoringCaseOrEmojiAsTyped()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, expected);
        EmojiModel model;
        QCOMPARE(shortnames(filteredEmoji(model, text)), expected);
    }

    // An empty search shows the current category; the history is never searched.
    void searchLeavesTheHistoryOut()
    {
        EmojiModel model;
        model.emojiUsed(row(QStringLiteral("image://emoji/party"), QStringLiteral(":partyparrot:"), true));
        QCOMPARE(shortnames(filteredEmoji(model, QString())), QStringList{":partyparrot:"});
        QVERIFY(filteredEmoji(model, QStringLiteral("partyparrot")).isEmpty());
        model.setCategory(QStringLiteral("flags"));
        QCOMPARE(filteredEmoji(model, QString()).size(), 257);
    }

    void categoryButtons()
    {
        EmojiModel model;
        QAbstractListModel *buttons = model.emojiCategoriesModel();
        QCOMPARE(model.property("emojiCategoriesModel").value<QAbstractListModel *>(), buttons);
        QCOMPARE(buttons->rowCount(), 9);
        QCOMPARE(buttons->roleNames(), (QHash<int, QByteArray>{{0, "emoji"}, {1, "label"}}));
        const QModelIndex first = buttons->index(0);
        QCOMPARE(buttons->data(first, 0).toString(), fromCodePoints("U+231B U+FE0F"));
        QCOMPARE(buttons->data(first, 1).toString(), QStringLiteral("history"));
        QCOMPARE(buttons->data(buttons->index(8), 0).toString(), QString::fromUtf8("🏁"));
        QCOMPARE(buttons->data(buttons->index(8), 1).toString(), QStringLiteral("flags"));
        QVERIFY(!buttons->data(first, Qt::UserRole).isValid());
        QVERIFY(!buttons->data(QModelIndex(), 0).isValid());
        // Every label but the first selects its table.
        for (int i = 1; i < 9; ++i) {
            model.setCategory(buttons->data(buttons->index(i), 1).toString());
            QVERIFY(!model.model().isEmpty());
        }
    }

    // Used emoji go first, each text once; the history signal fires, the model signal does not.
    void usedEmojiLeadTheHistory()
    {
        EmojiModel model;
        QSignalSpy historyChanged(&model, &EmojiModel::historyChanged);
        QSignalSpy modelChanged(&model, &EmojiModel::modelChanged);
        QVERIFY(model.history().isEmpty());
        model.emojiUsed(EmojiCatalogue::people.at(0));
        model.emojiUsed(EmojiCatalogue::flags.at(0));
        model.emojiUsed(EmojiCatalogue::food.at(71));
        // The same text under another name still counts as the same emoji.
        model.emojiUsed(row(emojiFromVariant(EmojiCatalogue::people.at(0)).unicode, QStringLiteral(":grinning_again:")));
        QCOMPARE(shortnames(model.history()), QStringList({":grinning_again:", ":coffee:", ":flag_ac:"}));
        QCOMPARE(historyChanged.size(), 4);
        QCOMPARE(modelChanged.size(), 0);
    }

    // The history lives in the default settings store under the record's type name; a later run
    // (a fresh read of the file) gets records back, isCustom taken from the image URL.
    void historyReadsBackFromTheSettingsFile()
    {
        EmojiModel model;
        model.emojiUsed(EmojiCatalogue::symbols.at(200));
        model.emojiUsed(row(QStringLiteral("image://emoji/party"), QStringLiteral(":partyparrot:"), false));
        QSettings settings;
        settings.sync();
        QCOMPARE(settings.status(), QSettings::NoError);
        QFile stored(settings.fileName());
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QVERIFY(stored.readAll().contains("FRW::Emoji"));

        // Another path is parsed afresh instead of served from this process's cache.
        QTemporaryDir later;
        const QString copy = later.filePath(QStringLiteral("later.conf"));
        QVERIFY(QFile::copy(settings.fileName(), copy));
        const QVariantList read = QSettings(copy, QSettings::IniFormat).value(QLatin1String(EmojiModel::historyKey)).toList();
        QCOMPARE(read.size(), 2);
        QCOMPARE(read.first().metaType(), QMetaType::fromType<Emoji>());
        const QList<Emoji> history = records(read);
        QCOMPARE(history.at(0).shortname, QStringLiteral(":partyparrot:"));
        QVERIFY(history.at(0).isCustom);
        QCOMPARE(history.at(1).shortname, QStringLiteral(":hash:"));
        QCOMPARE(history.at(1).unicode, fromCodePoints("U+0023 U+20E3"));
        QVERIFY(!history.at(1).isCustom);
    }

    // The stream form is the two texts; reading sets isCustom from the "image://" prefix, case-sensitively.
    void recordStreamForm_data()
    {
        QTest::addColumn<QString>("unicode");
        QTest::addColumn<bool>("storedCustom");
        QTest::addColumn<bool>("readCustom");
        QTest::newRow("emoji") << QString::fromUtf8("😀") << false << false;
        QTest::newRow("emoji flagged custom") << QString::fromUtf8("😀") << true << false;
        QTest::newRow("image") << "image://emoji/party" << false << true;
        QTest::newRow("image in upper case") << "IMAGE://emoji/party" << true << false;
    }
    void recordStreamForm()
    {
        QFETCH(QString, unicode);
        QFETCH(bool, storedCustom);
        QFETCH(bool, readCustom);
        QByteArray written;
        {
            QDataStream out(&written, QIODevice::WriteOnly);
            out << Emoji(unicode, QStringLiteral(":name:"), storedCustom);
        }
        QByteArray twoStrings;
        {
            QDataStream out(&twoStrings, QIODevice::WriteOnly);
            out << unicode << QStringLiteral(":name:");
        }
        QCOMPARE(written, twoStrings);
        QDataStream in(written);
        Emoji read(QStringLiteral("old"), QStringLiteral(":old:"), !readCustom);
        in >> read;
        QCOMPARE(read.unicode, unicode);
        QCOMPARE(read.shortname, QStringLiteral(":name:"));
        QCOMPARE(read.isCustom, readCustom);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestEmojiPickerModels)
#include "test_emoji_picker_models.moc"
