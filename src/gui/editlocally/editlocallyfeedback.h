#pragma once
// How edit locally talks to the user: the loading window while a link is
// checked and its file prepared, tray notifications, and the error display
// (a notification and a warning box). The program routes the first two
// through its tray; tests record.

#include <QtCore/QString>
#include <QtWidgets/QSystemTrayIcon>

namespace FRW {

class EditLocallyFeedback
{
public:
    virtual ~EditLocallyFeedback();
    // Opens the loading window showing the file name (may be empty); nothing
    // when one is open already.
    virtual void openLoadingWindow(const QString &fileName) = 0;
    // Closes the loading window; nothing when none is open.
    virtual void closeLoadingWindow() = 0;
    virtual void showNotification(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon) = 0;
    // A non-modal warning box that deletes itself when closed.
    virtual void showWarningBox(const QString &message, const QString &informativeText) = 0;

    // The feedback in use: the one set, else the desktop's.
    static EditLocallyFeedback *instance();
    static void setInstance(EditLocallyFeedback *feedback);
};

// Without a tray: no loading window and notifications only logged (never an
// icon of its own in the notification area), but the warning box.
class DesktopEditLocallyFeedback : public EditLocallyFeedback
{
public:
    void openLoadingWindow(const QString &fileName) override;
    void closeLoadingWindow() override;
    void showNotification(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon) override;
    void showWarningBox(const QString &message, const QString &informativeText) override;
};

}
