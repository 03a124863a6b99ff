#pragma once
// A small dialog that creates one new local folder inside a sync folder or one
// of its sub-folders, proposing a free name.

#include <QtWidgets/QDialog>

class QDialogButtonBox;
class QLabel;
class QLineEdit;

namespace FRW {

class FolderCreationDialog : public QDialog
{
    Q_OBJECT
public:
    FolderCreationDialog(const QString &destination, QWidget *parent = nullptr);
    ~FolderCreationDialog() override;

    // Why name cannot name a new folder of its own inside a directory; empty when it can.
    static QString nameProblem(const QString &name);

signals:
    void folderCreated(const QString &fullFolderPath);

public slots:
    void accept() override;

private slots:
    void slotNewFolderNameEditTextEdited();

private:
    // Shows text in the red label, or hides it when text is empty.
    void showError(const QString &text);

    QString _destination;
    QLineEdit *_newFolderNameEdit;
    QLabel *_labelErrorMessage;
    QDialogButtonBox *_buttonBox;
};

}
