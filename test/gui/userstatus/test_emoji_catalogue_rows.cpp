// The built-in emoji catalogue holds exactly the listed rows: counts, order, text, uniqueness,
// the rules for tone and flag rows, and the category list that points into the tables.

#include "emojitestutils.h"
#include "gui/userstatus/emojicatalogue.h"
#include "testutils/testmain.h"

#include <QtCore/QDataStream>
#include <QtCore/QHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QVariantList>
#include <QtTest/QTest>

using namespace FRW;
using namespace EmojiTest;

namespace {

using EmojiCatalogue::NamedTable;
using EmojiCatalogue::tables;

// Looks a table up by name and returns a reference to the catalogue's own list, so the capacity
// check in tableSizesAndRowLengths looks at that list itself.
const QVariantList &table(const QString &name)
{
    for (const NamedTable &named : tables) {
        if (named.name == name)
            return *named.rows;
    }
    // A misspelt name in a data row aborts the whole test program here. qFatal does not return,
    // which is why no return value follows.
    qFatal("no table %s", qPrintable(name));
}

// Every row of the catalogue with the table it stands in.
QList<QPair<QString, Emoji>> allRows()
{
    // Rows are collected table by table in the order of the tables list, and each keeps its
    // table's name so that a failure can say where the row stands.
    QList<QPair<QString, Emoji>> rows;
    for (const NamedTable &named : tables) {
        for (const Emoji &emoji : records(*named.rows))
            rows.append({QString(named.name), emoji});
    }
    return rows;
}

// Finds a row by shortname across all tables and returns null when none has it. Callers rely on
// both outcomes: the icon test needs a hit, the flag test needs a miss for ":flag_un:".
const Emoji *findRow(const QString &shortname)
{
    // Static because the function returns a pointer into this list: a plain local would be
    // destroyed on return and leave the pointer dangling. It also means the catalogue is flattened
    // once, at the first call.
    static const QList<QPair<QString, Emoji>> rows = allRows();
    for (const auto &row : rows) {
        if (row.second.shortname == shortname)
            return &row.second;
    }
    return nullptr;
}

} // namespace

// Checks the emoji tables as plain data, without a window: sizes and byte lengths first, then
// uniqueness, sampled rows, and the naming rules that tie tone rows and flags to their code
// points. The table helper serves tests that address one table, while allRows and findRow serve
// those that look across the whole catalogue. The test functions share nothing but constant data,
// so they can run singly and in any order.
class TestEmojiCatalogueRows : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void categoryListInButtonOrder()
    {
        const QList<EmojiCategory> &categories = EmojiCatalogue::categories;
        // A failed QCOMPARE leaves the test function, so the loop below can index up to 8 without
        // running past the end.
        QCOMPARE(categories.size(), 9);
        // Capacity equal to size means the list was allocated once with exact room; a list grown
        // by appending would usually hold spare slots.
        QCOMPARE(categories.capacity(), 9);
        const QStringList names = {"history", "people", "nature", "food", "activity", "travel", "objects", "symbols", "flags"};
        for (int i = 0; i < 9; ++i)
            QCOMPARE(categories.at(i).name, names.at(i));
        // The same icon is compared twice: first as spelled code points, where the invisible
        // U+FE0F shows up in a failure message, then as the literal text.
        QCOMPARE(codePoints(categories.first().icon), QStringLiteral("U+231B U+FE0F"));
        QCOMPARE(categories.first().icon, QString::fromUtf8("⌛️"));
        QCOMPARE(categories.last().icon, QString::fromUtf8("🏁"));
    }

    // Each icon is a row's text; the history icon is the hourglass row plus U+FE0F, the only U+FE0F anywhere.
    void categoryIconsAreCatalogueRows_data()
    {
        QTest::addColumn<int>("position");
        QTest::addColumn<QString>("shortname");
        // Code points in the "U+..." spelling, appended to the row's text before the comparison.
        QTest::addColumn<QString>("suffix");
        QTest::newRow("history") << 0 << ":hourglass:" << "U+FE0F";
        QTest::newRow("people") << 1 << ":smirk:" << "";
        QTest::newRow("nature") << 2 << ":evergreen_tree:" << "";
        QTest::newRow("food") << 3 << ":curry:" << "";
        QTest::newRow("activity is the travel table's helicopter") << 4 << ":helicopter:" << "";
        QTest::newRow("travel") << 5 << ":bullettrain_front:" << "";
        QTest::newRow("objects") << 6 << ":bulb:" << "";
        QTest::newRow("symbols") << 7 << ":symbols:" << "";
        QTest::newRow("flags is the travel table's chequered flag") << 8 << ":checkered_flag:" << "";
    }
    void categoryIconsAreCatalogueRows()
    {
        QFETCH(int, position);
        QFETCH(QString, shortname);
        QFETCH(QString, suffix);
        const Emoji *row = findRow(shortname);
        // findRow gives null for an unknown name, so this must stop the test before the next line
        // dereferences the pointer.
        QVERIFY2(row, qPrintable(shortname));
        QCOMPARE(EmojiCatalogue::categories.at(position).icon, row->unicode + fromCodePoints(suffix));
    }

    // Counts as listed, each list allocated with exactly its room; row lengths as the lists describe them.
    void tableSizesAndRowLengths_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("count");
        // The row counts of one entry add up to its count column: for activity 6 + 63 + 5 + 65 =
        // 139.
        QTest::addColumn<QString>("utf8Lengths"); // bytes:rows
        QTest::addColumn<int>("twoCodePointRows");
        QTest::newRow("people") << "people" << 207 << "3:8 4:199" << 0;
        QTest::newRow("nature") << "nature" << 160 << "3:14 4:146" << 0;
        QTest::newRow("food") << "food" << 85 << "3:1 4:84" << 0;
        // The 70 pairs are 14 bases with five tones each. The five of ":basketball_player:" take 7
        // bytes, because U+26F9 needs 3 and the modifier 4; the other 65 have a 4-byte base and
        // take 8.
        QTest::newRow("activity") << "activity" << 139 << "3:6 4:63 7:5 8:65" << 70;
        QTest::newRow("travel") << "travel" << 118 << "3:10 4:108" << 0;
        QTest::newRow("objects") << "objects" << 180 << "3:23 4:156 8:1" << 1;
        // Of the 13 pairs, twelve are keycaps (hash, asterisk and ten digits). A keycap is one
        // ASCII byte plus the 3 bytes of U+20E3, so it counts among the 4-byte rows. The
        // thirteenth is the 8-byte ":eye_in_speech_bubble:".
        QTest::newRow("symbols") << "symbols" << 275 << "2:2 3:100 4:172 8:1" << 13;
        // A regional indicator takes 4 bytes in UTF-8, so each flag's pair takes 8.
        QTest::newRow("flags") << "flags" << 257 << "8:257" << 257;
    }
    void tableSizesAndRowLengths()
    {
        QFETCH(QString, name);
        QFETCH(int, count);
        QFETCH(QString, utf8Lengths);
        QFETCH(int, twoCodePointRows);
        const QVariantList &rows = table(name);
        QCOMPARE(rows.size(), count);
        QCOMPARE(rows.capacity(), count);
        // A QMap iterates in ascending key order, so the text built from it below has the shortest
        // length first, as the expected column is written. A QHash would give an unpredictable
        // order.
        QMap<int, int> lengths;
        int pairs = 0;
        for (const Emoji &emoji : records(rows)) {
            ++lengths[int(emoji.unicode.toUtf8().size())];
            // Counted in UCS-4, since QString's own size counts UTF-16 units and would report 2
            // for a single code point such as U+1F600.
            const qsizetype points = emoji.unicode.toUcs4().size();
            QVERIFY2(points == 1 || points == 2, qPrintable(emoji.shortname));
            pairs += points == 2;
        }
        QStringList seen;
        for (auto it = lengths.cbegin(); it != lengths.cend(); ++it)
            seen.append(QStringLiteral("%1:%2").arg(it.key()).arg(it.value()));
        QCOMPARE(seen.join(QLatin1Char(' ')), utf8Lengths);
        QCOMPARE(pairs, twoCodePointRows);
    }

    void wholeCatalogueHoldsEachNameAndEmojiOnce()
    {
        const auto rows = allRows();
        // The sum of the eight table sizes: 207 + 160 + 85 + 139 + 118 + 180 + 275 + 257. Adding
        // or removing a row means changing this number as well as the table's own count.
        QCOMPARE(rows.size(), 1421);
        // The first hash maps a shortname to its table, the second an emoji to its shortname, so a
        // duplicate can be reported with both places it occurs.
        QHash<QString, QString> names, emoji;
        const QRegularExpression shortnameForm(QStringLiteral("^:[a-z0-9_-]+:$"));
        for (const auto &[tableName, row] : rows) {
            // The lookups must come before the inserts below, or each row would be found as its
            // own duplicate. Since the hashes span all tables, a name or emoji repeated in another
            // table fails too.
            QVERIFY2(!names.contains(row.shortname), qPrintable(row.shortname + " in " + tableName + " and " + names.value(row.shortname)));
            QVERIFY2(!emoji.contains(row.unicode), qPrintable(row.shortname + " has the emoji of " + emoji.value(row.unicode)));
            names.insert(row.shortname, tableName);
            emoji.insert(row.unicode, row.shortname);
            QVERIFY2(shortnameForm.match(row.shortname).hasMatch(), qPrintable(row.shortname));
            // Without variation selectors and joiners an emoji has one spelling here, so comparing
            // strings is enough to find duplicates. It also means ":rainbow_flag:" is stored as
            // two adjacent code points with no U+200D between them.
            QVERIFY2(!row.unicode.contains(QChar(0xFE0F)), qPrintable(row.shortname));
            QVERIFY2(!row.unicode.contains(QChar(0x200D)), qPrintable(row.shortname));
            QVERIFY2(!row.unicode.contains(QChar(0xFE0E)), qPrintable(row.shortname));
            QVERIFY(!row.isCustom);
        }
    }

    void rowsHoldTheListedText_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("row"); // counted from 1
        QTest::addColumn<QString>("shortname");
        QTest::addColumn<QString>("emoji");
        QTest::newRow("people first") << "people" << 1 << ":grinning:" << "U+1F600";
        QTest::newRow("people text-default face") << "people" << 18 << ":relaxed:" << "U+263A";
        QTest::newRow("people frowning2") << "people" << 48 << ":frowning2:" << "U+2639";
        QTest::newRow("people last") << "people" << 207 << ":briefcase:" << "U+1F4BC";
        QTest::newRow("nature first") << "nature" << 1 << ":see_no_evil:" << "U+1F648";
        QTest::newRow("nature sun between moons") << "nature" << 129 << ":sunny:" << "U+2600";
        QTest::newRow("nature umbrella2 before umbrella") << "nature" << 146 << ":umbrella2:" << "U+2602";
        QTest::newRow("nature umbrella") << "nature" << 147 << ":umbrella:" << "U+2614";
        QTest::newRow("nature last") << "nature" << 160 << ":bamboo:" << "U+1F38D";
        QTest::newRow("food first") << "food" << 1 << ":grapes:" << "U+1F347";
        QTest::newRow("food soft ice cream") << "food" << 58 << ":icecream:" << "U+1F366";
        QTest::newRow("food ice cream") << "food" << 60 << ":ice_cream:" << "U+1F368";
        QTest::newRow("food coffee") << "food" << 72 << ":coffee:" << "U+2615";
        QTest::newRow("food last") << "food" << 85 << ":spoon:" << "U+1F944";
        QTest::newRow("activity first") << "activity" << 1 << ":space_invader:" << "U+1F47E";
        // Row 34 is the third tone of the base in row 31; toneRowsFollowTheirBase derives the same
        // distance from the name.
        QTest::newRow("activity tone after text base") << "activity" << 34 << ":basketball_player_tone3:" << "U+26F9 U+1F3FD";
        // Rows 12 and 13 together show that no tone rows stand between golfer and surfer.
        QTest::newRow("activity golfer without tones") << "activity" << 12 << ":golfer:" << "U+1F3CC";
        QTest::newRow("activity surfer follows golfer") << "activity" << 13 << ":surfer:" << "U+1F3C4";
        QTest::newRow("activity last") << "activity" << 139 << ":bow_and_arrow:" << "U+1F3F9";
        QTest::newRow("travel first") << "travel" << 1 << ":race_car:" << "U+1F3CE";
        QTest::newRow("travel airplane") << "travel" << 102 << ":airplane:" << "U+2708";
        QTest::newRow("travel last") << "travel" << 118 << ":checkered_flag:" << "U+1F3C1";
        QTest::newRow("objects first") << "objects" << 1 << ":skull_crossbones:" << "U+2620";
        QTest::newRow("objects hourglass") << "objects" << 21 << ":hourglass:" << "U+231B";
        QTest::newRow("objects pencil2") << "objects" << 116 << ":pencil2:" << "U+270F";
        QTest::newRow("objects pencil is the memo") << "objects" << 122 << ":pencil:" << "U+1F4DD";
        QTest::newRow("objects rainbow flag") << "objects" << 180 << ":rainbow_flag:" << "U+1F3F3 U+1F308";
        QTest::newRow("symbols first") << "symbols" << 1 << ":eye_in_speech_bubble:" << "U+1F441 U+1F5E8";
        QTest::newRow("symbols speech_left") << "symbols" << 22 << ":speech_left:" << "U+1F5E8";
        // The clocks fill rows 29 to 52, which is 24 rows for twelve full and twelve half hours.
        // They run from twelve o'clock on, so the table order differs from the code point order.
        QTest::newRow("symbols clock12 first clock") << "symbols" << 29 << ":clock12:" << "U+1F55B";
        QTest::newRow("symbols clock1230") << "symbols" << 30 << ":clock1230:" << "U+1F567";
        QTest::newRow("symbols clock1130 last clock") << "symbols" << 52 << ":clock1130:" << "U+1F566";
        QTest::newRow("symbols copyright") << "symbols" << 198 << ":copyright:" << "U+00A9";
        QTest::newRow("symbols hash") << "symbols" << 201 << ":hash:" << "U+0023 U+20E3";
        QTest::newRow("symbols asterisk") << "symbols" << 202 << ":asterisk:" << "U+002A U+20E3";
        QTest::newRow("symbols nine") << "symbols" << 212 << ":nine:" << "U+0039 U+20E3";
        // Ten has a code point of its own, unlike the digits before it, so it is not one of the
        // two-code-point rows.
        QTest::newRow("symbols keycap_ten") << "symbols" << 213 << ":keycap_ten:" << "U+1F51F";
        QTest::newRow("symbols hyphenated") << "symbols" << 94 << ":non-potable_water:" << "U+1F6B1";
        QTest::newRow("symbols last") << "symbols" << 275 << ":blue_circle:" << "U+1F535";
        QTest::newRow("flags first") << "flags" << 1 << ":flag_ac:" << "U+1F1E6 U+1F1E8";
        QTest::newRow("flags eu") << "flags" << 74 << ":flag_eu:" << "U+1F1EA U+1F1FA";
        QTest::newRow("flags xk") << "flags" << 252 << ":flag_xk:" << "U+1F1FD U+1F1F0";
        QTest::newRow("flags last") << "flags" << 257 << ":flag_zw:" << "U+1F1FF U+1F1FC";
    }
    void rowsHoldTheListedText()
    {
        QFETCH(QString, name);
        QFETCH(int, row);
        QFETCH(QString, shortname);
        QFETCH(QString, emoji);
        const QVariant &element = table(name).at(row - 1);
        // Checks the stored type before extracting, because value<Emoji>() on a variant that
        // cannot be converted would quietly return a default-constructed record.
        QCOMPARE(element.metaType(), QMetaType::fromType<Emoji>());
        const Emoji record = element.value<Emoji>();
        QCOMPARE(record.shortname, shortname);
        QCOMPARE(codePoints(record.unicode), emoji);
        QCOMPARE(record.isCustom, false);
    }

    // Tone rows exist only in activity: 14 runs of five, each right after its base row, each the
    // base's emoji followed directly by the modifier of its tone.
    void toneRowsFollowTheirBase()
    {
        // Captures the base name without its closing colon, and the tone digit: ":surfer_tone2:"
        // gives ":surfer" and "2".
        const QRegularExpression tone(QStringLiteral("^(:.+)_tone([1-5]):$"));
        int toneRows = 0;
        QStringList bases;
        for (const NamedTable &named : tables) {
            const QList<Emoji> rows = records(*named.rows);
            for (int i = 0; i < rows.size(); ++i) {
                const QList<uint> points = rows.at(i).unicode.toUcs4();
                const bool hasModifier = std::any_of(points.cbegin(), points.cend(), [](uint p) { return p >= 0x1F3FB && p <= 0x1F3FF; });
                const auto match = tone.match(rows.at(i).shortname);
                // Works in both directions: a modifier in a row without a tone name fails, and so
                // does a tone name on a row without a modifier.
                QCOMPARE(hasModifier, match.hasMatch());
                if (!match.hasMatch())
                    continue;
                ++toneRows;
                QCOMPARE(QString(named.name), QStringLiteral("activity"));
                const int toneNumber = match.captured(2).toInt();
                // Keeps the index below from going negative if a tone row stood too near the start
                // of its table.
                QVERIFY(i >= toneNumber);
                // Tone n must stand n rows after its base, so all five tones of a run lead back to
                // the same row.
                const Emoji &base = rows.at(i - toneNumber);
                QCOMPARE(base.shortname, match.captured(1) + QLatin1Char(':'));
                // Tone 1 is U+1F3FB, hence the offset from U+1F3FA: tone 3 gives U+1F3FD.
                // Comparing the whole string also rules out anything between base and modifier.
                QCOMPARE(rows.at(i).unicode, base.unicode + QString::fromUcs4(std::array<char32_t, 1>{char32_t(0x1F3FA + toneNumber)}.data(), 1));
                // Adding the base at its first tone lists it once per run, in table order, which
                // the final comparison depends on.
                if (toneNumber == 1)
                    bases.append(base.shortname);
            }
        }
        QCOMPARE(toneRows, 70);
        QCOMPARE(bases, QStringList({":horse_racing:", ":surfer:", ":rowboat:", ":swimmer:", ":basketball_player:", ":lifter:",
                            ":bicyclist:", ":mountain_bicyclist:", ":cartwheel:", ":wrestlers:", ":water_polo:", ":handball:",
                            ":juggling:", ":bath:"}));
    }

    // Each flag is the regional-indicator pair of its two-letter code; codes ascend strictly.
    void flagsFollowTheirRegionCode()
    {
        const QRegularExpression form(QStringLiteral("^:flag_([a-z]{2}):$"));
        QString previous;
        for (const Emoji &flag : records(EmojiCatalogue::flags)) {
            const auto match = form.match(flag.shortname);
            QVERIFY2(match.hasMatch(), qPrintable(flag.shortname));
            const QString code = match.captured(1);
            // Strict ascent also excludes a repeated code. The first flag passes because a
            // non-empty string sorts after the empty starting value.
            QVERIFY2(code > previous, qPrintable(flag.shortname));
            previous = code;
            // Maps 'a' to 'z' onto U+1F1E6 to U+1F1FF: "eu" has offsets 4 and 20 and gives U+1F1EA
            // U+1F1FA. The pattern above admits lowercase letters only, so the offsets stay within
            // 0 to 25.
            const char32_t pair[] = {char32_t(0x1F1E6 + code.at(0).unicode() - 'a'), char32_t(0x1F1E6 + code.at(1).unicode() - 'a')};
            QCOMPARE(flag.unicode, QString::fromUcs4(pair, 2));
        }
        // Searches every table, whereas the loop below looks for its two names in the flags table
        // alone.
        QVERIFY(!findRow(QStringLiteral(":flag_un:")));
        for (const QString &objectsFlag : {":flag_black:", ":flag_white:"})
            QVERIFY(!shortnames(EmojiCatalogue::flags).contains(objectsFlag));
    }
};

// The class is declared in a source file, so the moc output has to be included after it for its
// meta-object code to be compiled.
HALVIK_TEST_GUILESS_MAIN(TestEmojiCatalogueRows)
#include "test_emoji_catalogue_rows.moc"
