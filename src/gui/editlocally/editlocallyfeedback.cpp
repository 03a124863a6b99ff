#include "gui/editlocally/editlocallyfeedback.h"

#include "gui/editlocally/editlocallyloadingwindow.h"
#include "gui/tray/trayqml.h"

#include <QtCore/QLoggingCategory>
#include <QtQml/QQmlEngine>
#include <QtWidgets/QMessageBox>

#include <memory>

namespace FRW {

Q_LOGGING_CATEGORY(lcEditLocallyFeedback, "brimvale.gui.editlocallymanager", QtInfoMsg)

namespace {
    // The desktop: the loading window in a QML engine of its own, the
    // notifications on a tray icon, and warning boxes.
    class DesktopFeedback : public EditLocallyFeedback
    {
    public:
        void openLoadingWindow(const QString &fileName) override
        {
            if (!_engine) {
                _engine = std::make_unique<QQmlEngine>();
                prepareTrayQmlEngine(_engine.get());
                _loadingWindow = std::make_unique<EditLocallyLoadingWindow>(_engine.get());
            }
            _loadingWindow->open(fileName);
        }

        void closeLoadingWindow() override
        {
            if (_loadingWindow) {
                _loadingWindow->close();
            }
        }

        void showNotification(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon) override
        {
            if (!QSystemTrayIcon::isSystemTrayAvailable()) {
                qCInfo(lcEditLocallyFeedback) << "Notification:" << title << message;
                return;
            }
            if (!_trayIcon) {
                _trayIcon = std::make_unique<QSystemTrayIcon>();
            }
            _trayIcon->show();
            _trayIcon->showMessage(title, message, icon, 10000);
        }

        void showWarningBox(const QString &message, const QString &informativeText) override
        {
            auto *box = new QMessageBox(QMessageBox::Warning, QString(), message, QMessageBox::Ok);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setInformativeText(informativeText);
            box->show();
            box->activateWindow();
            box->raise();
        }

    private:
        std::unique_ptr<QQmlEngine> _engine;
        std::unique_ptr<EditLocallyLoadingWindow> _loadingWindow;
        std::unique_ptr<QSystemTrayIcon> _trayIcon;
    };

    EditLocallyFeedback *&current()
    {
        static EditLocallyFeedback *feedback = nullptr;
        return feedback;
    }
}

EditLocallyFeedback::~EditLocallyFeedback() = default;

EditLocallyFeedback *EditLocallyFeedback::instance()
{
    if (current()) {
        return current();
    }
    static DesktopFeedback *desktop = new DesktopFeedback;
    return desktop;
}

void EditLocallyFeedback::setInstance(EditLocallyFeedback *feedback)
{
    current() = feedback;
}

}
