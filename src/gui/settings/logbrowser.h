#pragma once
// The "Log Output" window: switches debug logging into the temporary log
// folder on and off (kept across restarts) and opens that folder.

#include <QtWidgets/QDialog>

#include <functional>

namespace FRW {

class LogBrowser : public QDialog
{
    Q_OBJECT
public:
    explicit LogBrowser(QWidget *parent = nullptr);
    ~LogBrowser() override;

    // Creates the folder and its missing parents readable by their owner only.
    static bool makeOwnerOnlyPath(const QString &path);
    // Opens a folder in the file manager; replaced by tests.
    static void setFolderOpenerForTesting(std::function<void(const QString &)> opener);

public slots:
    void togglePermanentLogging(bool enabled);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void openLogFolder();
};

}
