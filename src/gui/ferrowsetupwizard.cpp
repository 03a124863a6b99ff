/*
 * Carries one account wizard from request to result. The static entry points create it, connect
 * the receiver and switch sync off, then build a controller and load a QML window around it. The
 * controller's result, hiding the window and destroying it all lead to finish, where the first
 * call decides the number the receiver gets and schedules the window and the wizard for deletion.
 * A start that fails reports 0 by a path of its own. The file-wide pointers to the running wizard
 * and the given engine turn null when their object is destroyed.
 */
#include "gui/ferrowsetupwizard.h"

#include "gui/account/accountmanager.h"
#include "gui/folders/folderman.h"
#include "gui/tray/systray.h"
#include "gui/tray/trayqml.h"
#include "gui/wizard/accountwizardcontroller.h"
#include "gui/wizard/wizardplacement.h"
#include "libsync/config/theme.h"
#include "gui/guitheme.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QLoggingCategory>
#include <QtGui/QCursor>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickWindow>
#include <QtWidgets/QWidget>

namespace FRW {

Q_LOGGING_CATEGORY(lcSetupWizard, "brimvale.gui.wizard", QtInfoMsg)

namespace {
    QPointer<FerrowSetupWizard> currentWizard;
    QPointer<QQmlEngine> givenEngine;

    void registerWizardTypes()
    {
        // qmlTypeId answers -1 for an unknown type, so a registration made elsewhere is found and
        // not repeated.
        static bool registered = false;
        // The GUI controller registers it first when it runs.
        if (!registered && qmlTypeId("com.brimvale.desktopclient", 1, 0, "AccountWizardController") < 0) {
            registered = true;
            qmlRegisterType<AccountWizardController>("com.brimvale.desktopclient", 1, 0, "AccountWizardController");
        }
    }

    // Centred on the screen the pointer is on, with room for the tallest
    // page; a page that makes the window taller keeps it on that screen.
    void placeOnScreen(QQuickWindow *window)
    {
        // screenAt gives null when the pointer is on no screen, hence the primary one; without any
        // screen the window is not placed.
        QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
        if (!screen) {
            screen = QGuiApplication::primaryScreen();
        }
        if (!screen) {
            return;
        }
        window->setScreen(screen);
        const int tallest = window->property("syncOptionsHeight").toInt();
        window->setFramePosition(WizardPlacement::centred(screen->availableGeometry(), window->frameGeometry().size(), tallest));
        QObject::connect(window, &QWindow::heightChanged, window, [window] {
            if (QScreen *shown = window->screen()) {
                const QPoint inside = WizardPlacement::keptInside(shown->availableGeometry(), window->frameGeometry());
                if (inside != window->framePosition()) {
                    window->setFramePosition(inside);
                }
            }
        });
    }

    void switchSyncOff()
    {
        if (auto *folderMan = FolderMan::instance()) {
            folderMan->setSyncEnabled(false);
        }
    }
}

FerrowSetupWizard::FerrowSetupWizard(QObject *parent)
    : QObject(parent)
{
}

FerrowSetupWizard::~FerrowSetupWizard()
{
    // finish clears this pointer, so it is still set only when the wizard is deleted some other
    // way, such as by its parent.
    if (_window) {
        _window->deleteLater();
    }
}

void FerrowSetupWizard::setQmlEngine(QQmlEngine *engine)
{
    // The engine is not owned and is read when a window loads, so a change affects only wizards
    // started later.
    givenEngine = engine;
}

QQuickWindow *FerrowSetupWizard::window() const
{
    return qobject_cast<QQuickWindow *>(_window.data());
}

FerrowSetupWizard *FerrowSetupWizard::current()
{
    return currentWizard;
}

FerrowSetupWizard *FerrowSetupWizard::create(QObject *receiver, const char *member, QWidget *parent)
{
    auto *wizard = new FerrowSetupWizard(parent);
    currentWizard = wizard;
    // Connected before the start, so that a failed start reaches the receiver too.
    // "slotFerrowWizardDone(int)" becomes "1slotFerrowWizardDone(int)", the form that SLOT()
    // produces.
    if (receiver && member) {
        // SLOT(...) texts begin with a code digit; plain signatures get one.
        const QByteArray slot = member[0] >= '0' && member[0] <= '9' ? QByteArray(member) : QByteArray("1") + member;
        connect(wizard, SIGNAL(FerrowWizardDone(int)), receiver, slot.constData());
    }
    switchSyncOff();
    return wizard;
}

void FerrowSetupWizard::failedStart(FerrowSetupWizard *wizard)
{
    // With the flag set, a later finish does nothing and the receiver hears one 0. currentWizard
    // is cleared only after the signal, so a slot that calls runWizard from it opens no second
    // wizard.
    wizard->_finished = true;
    emit wizard->FerrowWizardDone(0);
    wizard->deleteLater();
    currentWizard.clear();
}

void FerrowSetupWizard::runWizard(QObject *receiver, const char *member, QWidget *parent, bool restart)
{
    if (currentWizard) {
        if (!restart) {
            bringWizardToFrontIfVisible();
            return;
        }
        currentWizard->finish(0);
    }
    // Still set only when finish returned at once because that wizard is already ending, for
    // example when this call comes from a slot handling FerrowWizardDone. No new wizard is opened
    // then.
    if (currentWizard) {
        bringWizardToFrontIfVisible();
        return;
    }
    FerrowSetupWizard *wizard = create(receiver, member, parent);
    if (!wizard->startQmlWizard()) {
        failedStart(wizard);
    }
}

void FerrowSetupWizard::runWizardForLoginFlow(QObject *receiver, const char *member, const QUrl &serverUrl, QWidget *parent)
{
    if (!AccountManager::instance()->accounts().isEmpty()) {
        return;
    }
    // Unlike runWizard, this has no restart choice: an open wizard ends with 0 and its receiver is
    // told before the new one is made.
    if (currentWizard) {
        qCInfo(lcSetupWizard) << "Restarting existing setup wizard for URI login flow.";
        currentWizard->finish(0);
    }
    if (currentWizard) {
        bringWizardToFrontIfVisible();
        return;
    }
    FerrowSetupWizard *wizard = create(receiver, member, parent);
    if (!wizard->startQmlWizardForLoginFlow(serverUrl)) {
        failedStart(wizard);
    }
}

bool FerrowSetupWizard::bringWizardToFrontIfVisible()
{
    if (!currentWizard || !currentWizard->_window || currentWizard->_finished) {
        return false;
    }
    QQuickWindow *window = currentWizard->window();
    // A wizard with a hidden window is ended with 0 rather than shown again, and false tells the
    // caller that nothing was raised.
    if (!window->isVisible()) {
        currentWizard->finish(0);
        return false;
    }
    window->show();
    window->raise();
    window->requestActivate();
    return true;
}

bool FerrowSetupWizard::startQmlWizard()
{
    _controller = new AccountWizardController(this);
    return loadWindow();
}

bool FerrowSetupWizard::startQmlWizardForLoginFlow(const QUrl &serverUrl)
{
    _controller = new AccountWizardController(this);
    if (!_controller->setServerUrlFromLoginFlow(serverUrl)) {
        qCWarning(lcSetupWizard) << "Cannot start QML account wizard for URI login flow with an unconfigured server URL.";
        _controller->deleteLater();
        _controller = nullptr;
        return false;
    }
    // Submitted before the window loads, so the window opens on a controller that already has the
    // address.
    _controller->submitServerUrl();
    return loadWindow();
}

bool FerrowSetupWizard::loadWindow()
{
    registerWizardTypes();
    // Without an engine of the program's, one of the wizard's own, which goes
    // with the wizard (after its window).
    QQmlEngine *engine = givenEngine.data();
    if (!engine && Systray::existingInstance()) {
        // The tray's engine, where the wizard's window shares the tray's images and types.
        engine = Systray::existingInstance()->trayEngine();
    }
    if (!engine) {
        engine = new QQmlEngine(this);
    }
    prepareTrayQmlEngine(engine);
    if (!engine) {
        qCWarning(lcSetupWizard) << "Cannot start QML account wizard without a QML engine.";
        _controller->deleteLater();
        _controller = nullptr;
        return false;
    }
    // Before the window's own handler, which closes the window on the result.
    connect(_controller, &AccountWizardController::finished, this, &FerrowSetupWizard::finish);
    QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/qml/src/gui/wizard/qml/AccountWizardWindow.qml")));
    // The controller goes in as an initial property, so it is set before the window's bindings are
    // first evaluated. Whatever is created belongs to this method, which must delete an object
    // that is not a window.
    QObject *object = component.isReady()
        ? component.createWithInitialProperties({{QStringLiteral("controller"), QVariant::fromValue<QObject *>(_controller)}})
        : nullptr;
    if (component.isError()) {
        qCWarning(lcSetupWizard) << "Failed to load QML account wizard:" << component.errors();
    }
    auto *window = qobject_cast<QQuickWindow *>(object);
    if (!window) {
        if (object) {
            object->deleteLater();
        }
        _controller->deleteLater();
        _controller = nullptr;
        return false;
    }
    _window = window;
    window->setIcon(GuiTheme::instance()->applicationIcon());
    connect(window, &QWindow::visibleChanged, this, [this](bool visible) {
        if (!visible) {
            qCInfo(lcSetupWizard) << "The wizard window was hidden";
            finish(0);
        }
    });
    // Covers a window destroyed without finish. _window already reads null at that point, so
    // finish leaves the dying object alone.
    connect(window, &QObject::destroyed, this, [this] { finish(0); });
    placeOnScreen(window);
    window->show();
    window->raise();
    window->requestActivate();
    return true;
}

void FerrowSetupWizard::finish(int result)
{
    // The first result wins. Closing the window after a result hides it and calls finish(0) again;
    // without this flag the receiver would get a second, false 0.
    if (_finished) {
        return;
    }
    _finished = true;
    qCInfo(lcSetupWizard) << "The account wizard ended with" << result;
    if (auto *tray = Systray::existingInstance()) {
        tray->setIsOpen(false);
    }
    // Sent while the window and the controller still exist, so the receiver's slot can read them.
    emit FerrowWizardDone(result);
    if (_window) {
        _window->deleteLater();
        _window.clear();
    }
    // A wizard constructed directly and not through create is not the current one, and must not
    // clear another's entry.
    if (currentWizard == this) {
        currentWizard.clear();
    }
    // Deferred because finish often runs inside a signal of the controller or the window. The
    // window was queued first, so it goes before the controller and any engine the wizard owns.
    deleteLater();
}

}
