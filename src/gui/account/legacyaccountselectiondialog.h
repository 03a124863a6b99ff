#pragma once
// Lets the user tick which accounts of a legacy client's configuration to import.

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QPair>
#include <QtCore/QStringList>
#include <QtWidgets/QDialog>

class QCheckBox;

namespace FRW {

class LegacyAccountSelectionDialog : public QDialog
{
    Q_OBJECT

public:
    // accounts: (account id, label) pairs; every box starts ticked.
    explicit LegacyAccountSelectionDialog(const QList<QPair<QString, QString>> &accounts, QWidget *parent = nullptr);

    // The ticked ids in ascending order.
    QStringList selectedAccountIds() const;

private:
    QMap<QString, QCheckBox *> _checkBoxes;
};

}
