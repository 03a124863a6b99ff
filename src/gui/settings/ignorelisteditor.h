#pragma once
// The "Ignored Files Editor": the user's global exclude list, the global
// "Sync hidden files" choice, and the journal patterns as read-only rows.

#include <QtWidgets/QDialog>

class QAbstractButton;
class QDialogButtonBox;

namespace FRW {

class IgnoreListTableWidget;
class SettingsSwitch;

class IgnoreListEditor : public QDialog
{
    Q_OBJECT
public:
    explicit IgnoreListEditor(QWidget *parent = nullptr);
    ~IgnoreListEditor() override;

    bool ignoreHiddenFiles() const;
    IgnoreListTableWidget *table() const { return _table; }

    static const QStringList &readOnlyDefaultPatterns();

private Q_SLOTS:
    void slotRestoreDefaults(QAbstractButton *button);

private:
    void addReadOnlyDefaults();

    IgnoreListTableWidget *_table;
    SettingsSwitch *_syncHiddenFiles;
    QDialogButtonBox *_buttonBox;
    QString _readOnlyTooltip;
};

}
