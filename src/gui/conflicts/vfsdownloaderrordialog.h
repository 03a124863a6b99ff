#pragma once
// Tells the user that an online-only file could not be downloaded; the
// error itself is shown only when asked for.

#include <QtWidgets/QDialog>

#include <memory>

namespace Ui {
class VfsDownloadErrorDialog;
}

namespace FRW {

class VfsDownloadErrorDialog : public QDialog
{
    Q_OBJECT
public:
    VfsDownloadErrorDialog(const QString &fileName, const QString &errorMessage, QWidget *parent = nullptr);
    ~VfsDownloadErrorDialog() override;

    // Opens a dialog for one failed download, modeless and deleted when it
    // closes, as a folder's report of the failure asks for.
    static VfsDownloadErrorDialog *showFor(const QString &fileName, const QString &errorMessage);

private:
    std::unique_ptr<Ui::VfsDownloadErrorDialog> _ui;
};

}
