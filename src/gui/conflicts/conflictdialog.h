#pragma once
// Shows the two versions of one sync conflict side by side and settles it
// with the versions the user ticks.

#include <QtWidgets/QDialog>

#include <memory>

namespace Ui {
class ConflictDialog;
}

namespace FRW {

class ConflictSolver;

class ConflictDialog : public QDialog
{
    Q_OBJECT
public:
    explicit ConflictDialog(QWidget *parent = nullptr);
    ~ConflictDialog() override;

    QString baseFilename() const { return _baseFilename; }
    QString localVersionFilename() const;
    QString remoteVersionFilename() const;

public slots:
    void setBaseFilename(const QString &baseFilename);
    void setLocalVersionFilename(const QString &localVersionFilename);
    void setRemoteVersionFilename(const QString &remoteVersionFilename);

    // Settles the conflict; the dialog closes only when that worked.
    void accept() override;

private:
    void updateWidgets();
    void updateButtonStates();

    QString _baseFilename;
    std::unique_ptr<Ui::ConflictDialog> _ui;
    ConflictSolver *_solver;
};

}
