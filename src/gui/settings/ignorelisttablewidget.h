#pragma once
// A table of exclude patterns with an "Allow Deletion" column, read from and
// written to one exclude-list file. Disabled rows are read-only and never written.

#include <QtWidgets/QWidget>

class QLabel;
class QPushButton;
class QTableWidget;

namespace FRW {

class IgnoreListTableWidget : public QWidget
{
    Q_OBJECT
public:
    explicit IgnoreListTableWidget(QWidget *parent = nullptr);
    ~IgnoreListTableWidget() override;

    void readIgnoreFile(const QString &file, bool readOnly = false);
    int addPattern(const QString &pattern, bool deletable, bool readOnly);
    void setReadOnlyTooltip(const QString &tooltip) { _readOnlyTooltip = tooltip; }

    // The file's lines as the table writes them (one pattern per line).
    QByteArray serialized() const;

public Q_SLOTS:
    void slotRemoveAllItems();
    // Replaces the file by save-and-rename, so a failed write keeps the old
    // list; then makes every folder list the server and queues it.
    void slotWriteIgnoreFile(const QString &file);

private Q_SLOTS:
    void slotItemSelectionChanged();
    void slotRemoveCurrentItem();
    void slotAddPattern();

private:
    QTableWidget *_table;
    QPushButton *_addButton, *_removeButton, *_removeAllButton;
    QLabel *_descriptionLabel;
    QString _readOnlyTooltip;
};

}
