#pragma once
// Opens the account wizard window, at most one at a time, keeps sync
// scheduling off while it runs and reports how it ended.

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QUrl>

class QQmlEngine;
class QQuickWindow;
class QWidget;

namespace FRW {

class AccountWizardController;

class FerrowSetupWizard : public QObject
{
    Q_OBJECT
public:
    explicit FerrowSetupWizard(QObject *parent = nullptr);
    ~FerrowSetupWizard() override;

    // Starts the wizard (or raises the open one; with restart, the open one
    // ends with 0 and a new one opens). The result goes to the receiver's
    // slot, given as SLOT(...) or by signature, e.g. "slotFerrowWizardDone(int)".
    static void runWizard(QObject *receiver, const char *member, QWidget *parent, bool restart);
    // Starts the wizard on a server named by a login link; nothing while an
    // account exists.
    static void runWizardForLoginFlow(QObject *receiver, const char *member, const QUrl &serverUrl, QWidget *parent);
    static bool bringWizardToFrontIfVisible();

    // The engine that loads the window; without one each wizard makes its own.
    static void setQmlEngine(QQmlEngine *engine);

    // The running wizard, for the program's tests and screenshots.
    static FerrowSetupWizard *current();
    AccountWizardController *controller() const { return _controller; }
    QQuickWindow *window() const;

    bool startQmlWizard();
    bool startQmlWizardForLoginFlow(const QUrl &serverUrl);

public slots:
    void finish(int result);

signals:
    void FerrowWizardDone(int result);

private:
    static FerrowSetupWizard *create(QObject *receiver, const char *member, QWidget *parent);
    static void failedStart(FerrowSetupWizard *wizard);
    bool loadWindow();

    AccountWizardController *_controller = nullptr;
    // The window (a QQuickWindow); null once it is gone.
    QPointer<QObject> _window;
    bool _finished = false;
};

}
