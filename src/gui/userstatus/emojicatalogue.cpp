#include "gui/userstatus/emojicatalogue.h"

#include "gui/userstatus/emoji.h"

#include <cstddef>

namespace FRW::EmojiCatalogue {

namespace {

struct EmojiRow
{
    const char *unicode; // UTF-8
    const char *shortname;
};

struct EmojiCategoryRow
{
    const char *icon; // UTF-8
    const char *name;
};

// categoryRows and one <name>Rows array per table, generated from emojilists.txt.
#include "emojirows.inc"

QList<EmojiCategory> buildCategories()
{
    QList<EmojiCategory> list;
    list.reserve(std::size(categoryRows));
    for (const EmojiCategoryRow &row : categoryRows)
        list.append({QString::fromUtf8(row.icon), QString::fromUtf8(row.name)});
    return list;
}

template<std::size_t N>
QVariantList buildTable(const EmojiRow (&rows)[N])
{
    QVariantList list;
    list.reserve(N);
    for (const EmojiRow &row : rows)
        list.append(emojiVariant(Emoji(QString::fromUtf8(row.unicode), QString::fromUtf8(row.shortname), false)));
    return list;
}

} // namespace

// Built in this order within this file; people, the first table, registers the Emoji type by
// name before main, so the picker's stored history can be read back as Emoji records.
const QList<EmojiCategory> categories = buildCategories();
const QVariantList people = buildTable(peopleRows);
const QVariantList nature = buildTable(natureRows);
const QVariantList food = buildTable(foodRows);
const QVariantList activity = buildTable(activityRows);
const QVariantList travel = buildTable(travelRows);
const QVariantList objects = buildTable(objectsRows);
const QVariantList symbols = buildTable(symbolsRows);
const QVariantList flags = buildTable(flagsRows);

const std::array<NamedTable, 8> tables = {{
    {QLatin1String("people"), &people},
    {QLatin1String("nature"), &nature},
    {QLatin1String("food"), &food},
    {QLatin1String("activity"), &activity},
    {QLatin1String("travel"), &travel},
    {QLatin1String("objects"), &objects},
    {QLatin1String("symbols"), &symbols},
    {QLatin1String("flags"), &flags},
}};

} // namespace FRW::EmojiCatalogue
