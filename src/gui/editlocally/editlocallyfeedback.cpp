/*
 * Chooses who shows edit-locally messages for the whole process. A feedback object stored through
 * setInstance wins; otherwise instance() creates a desktop fallback on first use and hands out
 * that same object afterwards. The fallback logs notifications and shows a real box for warnings.
 */
#include "gui/editlocally/editlocallyfeedback.h"

#include <QtCore/QLoggingCategory>
#include <QtWidgets/QMessageBox>

namespace FRW {

Q_LOGGING_CATEGORY(lcEditLocallyFeedback, "brimvale.gui.editlocallymanager", QtInfoMsg)

namespace {
    EditLocallyFeedback *&currentFeedback()
    {
        static EditLocallyFeedback *feedback = nullptr;
        return feedback;
    }
}

EditLocallyFeedback::~EditLocallyFeedback() = default;

EditLocallyFeedback *EditLocallyFeedback::instance()
{
    if (currentFeedback()) {
        return currentFeedback();
    }
    // Created only when needed and kept until the process ends.
    static DesktopEditLocallyFeedback *desktop = new DesktopEditLocallyFeedback;
    return desktop;
}

void EditLocallyFeedback::setInstance(EditLocallyFeedback *feedback)
{
    // The previous object is not deleted here, and null brings back the desktop fallback.
    currentFeedback() = feedback;
}

void DesktopEditLocallyFeedback::openLoadingWindow(const QString &)
{
    qCDebug(lcEditLocallyFeedback) << "No tray: opening the file without a loading window";
}

void DesktopEditLocallyFeedback::closeLoadingWindow()
{
}

void DesktopEditLocallyFeedback::showNotification(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon)
{
    qCInfo(lcEditLocallyFeedback) << "Notification:" << title << message;
}

void DesktopEditLocallyFeedback::showWarningBox(const QString &message, const QString &informativeText)
{
    auto *box = new QMessageBox(QMessageBox::Warning, QString(), message, QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setInformativeText(informativeText);
    box->show();
    box->activateWindow();
    box->raise();
}

}
