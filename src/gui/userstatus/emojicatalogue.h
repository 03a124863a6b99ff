#pragma once
// The built-in emoji catalogue: the picker's nine categories and the eight tables of emoji behind them.
//
// Everything here is a constant built during static initialisation, before main, and released at exit.
// Readers copy a table (one reference count, the rows stay shared) and never change it.

#include <QtCore/QLatin1String>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <array>

namespace FRW {

// One button of the picker's category row: the emoji it shows and the category's name.
struct EmojiCategory
{
    QString icon;
    QString name;
};

namespace EmojiCatalogue {

// The nine categories in button order. The first, "history", is the user's recently used
// emoji and has no table; each of the other eight names one table below.
extern const QList<EmojiCategory> categories;

// Each table: QVariants holding Emoji records (isCustom false), in picker order.
extern const QVariantList people;
extern const QVariantList nature;
extern const QVariantList food;
extern const QVariantList activity;
extern const QVariantList travel;
extern const QVariantList objects;
extern const QVariantList symbols;
extern const QVariantList flags;

struct NamedTable
{
    QLatin1String name;
    const QVariantList *rows;
};

// The eight tables under their category names, in category order: people first, flags last.
extern const std::array<NamedTable, 8> tables;

} // namespace EmojiCatalogue
} // namespace FRW
