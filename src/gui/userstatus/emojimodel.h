#pragma once
// The emoji picker's models: the category buttons and the emoji of the chosen category or of the
// user's history of used emoji, which lives in the application's default settings store.

#include "gui/userstatus/emoji.h"

#include <QtCore/QAbstractListModel>
#include <QtCore/QObject>
#include <QtCore/QSettings>
#include <QtCore/QString>
#include <QtCore/QVariant>

namespace FRW {

// One row per catalogue category, in button order.
class EmojiCategoriesModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Role {
        EmojiRole = 0, // the icon shown on the button
        LabelRole = 1, // the category's name
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
};

class EmojiModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantList model READ model NOTIFY modelChanged)
    Q_PROPERTY(QAbstractListModel *emojiCategoriesModel READ emojiCategoriesModel CONSTANT)
    Q_PROPERTY(QVariantList history READ history NOTIFY historyChanged)
    Q_PROPERTY(QVariantList people READ people CONSTANT)
    Q_PROPERTY(QVariantList nature READ nature CONSTANT)
    Q_PROPERTY(QVariantList food READ food CONSTANT)
    Q_PROPERTY(QVariantList activity READ activity CONSTANT)
    Q_PROPERTY(QVariantList travel READ travel CONSTANT)
    Q_PROPERTY(QVariantList objects READ objects CONSTANT)
    Q_PROPERTY(QVariantList symbols READ symbols CONSTANT)
    Q_PROPERTY(QVariantList flags READ flags CONSTANT)

public:
    // The settings key of the history: Emoji records, the most recently used first.
    static constexpr const char *historyKey = "Editor/emojis";

    explicit EmojiModel(QObject *parent = nullptr);

    // The history for "history" and for any name that is not exactly one of the eight
    // table names; else that table (shared with the catalogue, not copied).
    QVariantList model() const;
    QAbstractListModel *emojiCategoriesModel();

    QVariantList people() const;
    QVariantList nature() const;
    QVariantList food() const;
    QVariantList activity() const;
    QVariantList travel() const;
    QVariantList objects() const;
    QVariantList symbols() const;
    QVariantList flags() const;

    Q_INVOKABLE QVariantList history() const;
    Q_INVOKABLE void setCategory(const QString &category);
    // Puts the chosen emoji first in the history, dropping earlier entries with the same text.
    Q_INVOKABLE void emojiUsed(const QVariant &modelData);

Q_SIGNALS:
    void historyChanged();
    void modelChanged();

private:
    QSettings _settings;
    QString _category = QStringLiteral("history");
    EmojiCategoriesModel _emojiCategoriesModel;
};

// What the picker's grid shows for a search text: the current category while the text is
// empty; else every row of the eight tables, people first and flags last, whose short name
// contains the text ignoring case or whose emoji contains the text as typed. The history is
// not searched.
QVariantList filteredEmoji(const EmojiModel &model, const QString &searchText);

} // namespace FRW
