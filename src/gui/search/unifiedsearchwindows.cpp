/*
 * Keeps at most one search window per account id and builds each from a short inline QML text that
 * creates a SearchWindow. showSearchWindow looks in _windows first: a window found there is only
 * brought to the front, otherwise a model and a window are made and wired so that they end
 * together. The entry leaves _windows when its window is destroyed, so a later call builds a new
 * pair. The constructor registers the model type before this class compiles any QML.
 */
#include "gui/search/unifiedsearchwindows.h"

#include "gui/account/accountstate.h"
#include "gui/search/unifiedsearchresultslistmodel.h"

#include <QtCore/QLoggingCategory>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlEngineExtensionPlugin>
#include <QtQuick/QQuickWindow>

Q_IMPORT_QML_PLUGIN(com_brimvale_desktopclient_searchPlugin)

namespace FRW {

Q_LOGGING_CATEGORY(lcSearchWindows, "brimvale.gui.unifiedsearch", QtInfoMsg)

namespace {
    void centre(QQuickWindow *window)
    {
        // The window's own screen comes first, the primary one is the fallback. On an area of 1920
        // by 1040 at 0,0 the centre is 959,519, so a window of 400 by 300 goes to 559,369.
        if (QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            window->setPosition(area.center().x() - window->width() / 2, area.center().y() - window->height() / 2);
        }
    }

    void bringToFront(QQuickWindow *window)
    {
        centre(window);
        window->show();
        window->raise();
        window->requestActivate();
    }
}

void registerUnifiedSearchQmlTypes()
{
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    // Uncreatable: QML can name the type and its enums, but the instances come from C++ through
    // the searchModel property.
    qmlRegisterUncreatableType<UnifiedSearchResultsListModel>("com.brimvale.desktopclient", 1, 0, "UnifiedSearchResultsListModel",
        QStringLiteral("UnifiedSearchResultsListModel"));
    qRegisterMetaType<UnifiedSearchResultsListModel *>("UnifiedSearchResultsListModel*");
}

UnifiedSearchWindows::UnifiedSearchWindows(QQmlEngine *engine, QObject *parent)
    : QObject(parent)
    , _engine(engine)
{
    registerUnifiedSearchQmlTypes();
}

UnifiedSearchWindows::~UnifiedSearchWindows()
{
    for (const auto &window : std::as_const(_windows)) {
        delete window.data();
    }
}

QQuickWindow *UnifiedSearchWindows::window(AccountState *accountState) const
{
    return accountState && accountState->account() ? _windows.value(accountState->account()->id()).data() : nullptr;
}

QQuickWindow *UnifiedSearchWindows::showSearchWindow(AccountState *accountState, const QVariantMap &user)
{
    if (!_engine) {
        qCWarning(lcSearchWindows) << "Could not open search window as no tray engine was available";
        return nullptr;
    }
    if (!accountState || !accountState->account()) {
        qCWarning(lcSearchWindows) << "Could not open search window without an account state";
        return nullptr;
    }
    const QString accountId = accountState->account()->id();
    if (QQuickWindow *open = _windows.value(accountId)) {
        bringToFront(open);
        return open;
    }
    QQmlComponent component(_engine);
    component.setData("import com.brimvale.desktopclient.search\nSearchWindow {}\n", QUrl());
    if (component.isError()) {
        qCWarning(lcSearchWindows) << component.errorString() << component.errors();
        return nullptr;
    }
    // The account state owns the model, so the model cannot outlive it. The failure path below
    // still deletes it, or it would stay until the account state goes.
    auto *model = new UnifiedSearchResultsListModel(accountState, accountState);
    QObject *object = component.createWithInitialProperties(
        {{QStringLiteral("account"), user}, {QStringLiteral("searchModel"), QVariant::fromValue(model)}});
    auto *window = qobject_cast<QQuickWindow *>(object);
    if (!window) {
        qCWarning(lcSearchWindows) << "Search window resulted in creation of object that was not a window!" << component.errorString();
        if (object) {
            object->deleteLater();
        }
        model->deleteLater();
        return nullptr;
    }
    _windows.insert(accountId, window);
    window->setIcon(QGuiApplication::windowIcon());
    connect(window, &QObject::destroyed, this, [this, accountId] { _windows.remove(accountId); });
    connect(window, &QObject::destroyed, model, &QObject::deleteLater);
    // Hiding the window counts as closing it for good. The model may be asked to go twice, here
    // and through destroyed, which deleteLater allows.
    connect(window, &QWindow::visibleChanged, window, [window, model] {
        if (!window->isVisible()) {
            model->deleteLater();
            window->deleteLater();
        }
    });
    connect(accountState, &QObject::destroyed, window, &QWindow::close);
    bringToFront(window);
    return window;
}

}
