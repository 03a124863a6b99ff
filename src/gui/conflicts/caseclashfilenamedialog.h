#pragma once
// Renames on the server a file whose name clashes by letter case with a file
// already on this computer, showing both files side by side.

#include "libsync/account/account.h"
#include "libsync/engine/caseclashconflictsolver.h"

#include <QtWidgets/QDialog>

#include <memory>

class QLabel;
class QToolButton;

namespace Ui {
class CaseClashFilenameDialog;
}

namespace FRW {

class Folder;

class CaseClashFilenameDialog : public QDialog
{
    Q_OBJECT
public:
    // conflictFilePath: the file under its server name; conflictTaggedPath:
    // the local conflict copy holding its content.
    CaseClashFilenameDialog(AccountPtr account, Folder *folder, const QString &conflictFilePath, const QString &conflictTaggedPath,
        QWidget *parent = nullptr);
    ~CaseClashFilenameDialog() override;

    // The local file whose name equals conflictFilePath's but for letter
    // case, anywhere below its folder; empty when there is none.
    static QString caseClashConflictFile(const QString &conflictFilePath);

signals:
    // The server rename worked; filePath is the file's new remote path.
    void successfulRename(const QString &filePath);

public slots:
    // Starts the rename; the dialog closes once the server has it.
    void accept() override;
    void updateFileWidgetGroup(const QString &filePath, const QString &linkText, QLabel *filenameLabel, QLabel *linkLabel,
        QLabel *mtimeLabel, QLabel *sizeLabel, QToolButton *button) const;

private:
    void checkIfAllowedToRename();
    void onNewNameEdited(const QString &text);
    void removeNoButton();

    std::unique_ptr<Ui::CaseClashFilenameDialog> _ui;
    CaseClashConflictSolver _conflictSolver;
    AccountPtr _account;
    Folder *_folder;
    QString _filePath;
    QString _relativeFolder;
    QString _relativePath;
    QString _newRelativePath;
};

}
