/*
 * Feeds the emoji picker from the constant catalogue and from the user's history in the settings.
 * The chosen category selects what model() returns: a catalogue table or the history. Using an
 * emoji rewrites the stored history and signals the change, while filteredEmoji() searches the
 * catalogue tables regardless of the category.
 */
#include "gui/userstatus/emojimodel.h"

#include "gui/userstatus/emojicatalogue.h"

namespace FRW {

int EmojiCategoriesModel::rowCount(const QModelIndex &) const
{
    return int(EmojiCatalogue::categories.size());
}

QVariant EmojiCategoriesModel::data(const QModelIndex &index, int role) const
{
    // Row 0 is the first category; an index outside the list gives an empty value, where at()
    // would assert or read out of bounds.
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount())
        return {};
    const EmojiCategory &category = EmojiCatalogue::categories.at(index.row());
    switch (role) {
    case EmojiRole:
        return category.icon;
    case LabelRole:
        return category.name;
    default:
        return {};
    }
}

QHash<int, QByteArray> EmojiCategoriesModel::roleNames() const
{
    return {{EmojiRole, "emoji"}, {LabelRole, "label"}};
}

EmojiModel::EmojiModel(QObject *parent)
    : QObject(parent)
{
}

QVariantList EmojiModel::model() const
{
    if (_category == QLatin1String("history"))
        return history();
    for (const EmojiCatalogue::NamedTable &named : EmojiCatalogue::tables) {
        if (_category == named.name)
            return *named.rows;
    }
    // An empty or unknown category name falls back to the history.
    return history();
}

QAbstractListModel *EmojiModel::emojiCategoriesModel()
{
    // Points to a member of this object, so it must not be deleted and is valid only as long as
    // this object lives.
    return &_emojiCategoriesModel;
}

QVariantList EmojiModel::people() const { return EmojiCatalogue::people; }
QVariantList EmojiModel::nature() const { return EmojiCatalogue::nature; }
QVariantList EmojiModel::food() const { return EmojiCatalogue::food; }
QVariantList EmojiModel::activity() const { return EmojiCatalogue::activity; }
QVariantList EmojiModel::travel() const { return EmojiCatalogue::travel; }
QVariantList EmojiModel::objects() const { return EmojiCatalogue::objects; }
QVariantList EmojiModel::symbols() const { return EmojiCatalogue::symbols; }
QVariantList EmojiModel::flags() const { return EmojiCatalogue::flags; }

QVariantList EmojiModel::history() const
{
    // Read from the settings on each call, so a change by emojiUsed() shows at once; a missing key
    // gives an empty list.
    return _settings.value(QLatin1String(historyKey), QVariantList()).toList();
}

void EmojiModel::setCategory(const QString &category)
{
    // Choosing the current category again sends no signal, which spares views a needless reload.
    if (category == _category)
        return;
    _category = category;
    Q_EMIT modelChanged();
}

void EmojiModel::emojiUsed(const QVariant &modelData)
{
    QVariantList list = history();
    const QString used = emojiFromVariant(modelData).unicode;
    // Removing earlier entries with the same text before prepending keeps each emoji once, newest
    // first: with A, B, C stored, using C gives C, A, B. The short name plays no part in the
    // comparison.
    list.removeIf([&used](const QVariant &entry) { return emojiFromVariant(entry).unicode == used; });
    list.prepend(modelData);
    _settings.setValue(QLatin1String(historyKey), list);
    Q_EMIT historyChanged();
}

QVariantList filteredEmoji(const EmojiModel &model, const QString &searchText)
{
    if (searchText.isEmpty())
        return model.model();
    const QString needle = searchText.toLower();
    // The history is left out because its emoji would otherwise turn up twice. Copying the lists
    // is cheap, as their rows stay shared.
    const QVariantList tables[] = {model.people(), model.nature(), model.food(), model.activity(),
        model.travel(), model.objects(), model.symbols(), model.flags()};
    QVariantList found;
    for (const QVariantList &table : tables) {
        for (const QVariant &row : table) {
            const Emoji emoji = emojiFromVariant(row);
            // Short names match in any letter case, so "GRIN" finds ":grinning:"; the emoji's own
            // text is compared with the search text exactly as typed.
            if (emoji.shortname.toLower().contains(needle) || emoji.unicode.contains(searchText))
                found.append(row);
        }
    }
    return found;
}

} // namespace FRW
