// The tray's user-status, assistant and incoming-call windows of alice's
// account against the development server.
#include "userstatusscenes.h"
#include "sceneitems.h"

#include "devserver/callroutes.h"
#include "devserver/server.h"
#include "gui/tray/callsqml.h"
#include "gui/tray/trayqml.h"
#include "gui/tray/user.h"
#include "gui/tray/usermodel.h"
#include "gui/userstatus/userstatusqml.h"
#include "gui/userstatus/userstatusselectormodel.h"
#include "platform/xaudio2.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <iostream>

using namespace FRW;

namespace {

// The tray controller as the call window calls it: nothing is placed or opened.
class TrayForScenes : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool useNormalWindow READ useNormalWindow CONSTANT)
public:
    bool useNormalWindow() const { return false; }
    Q_INVOKABLE void forceWindowInit(QQuickWindow *) { }
    Q_INVOKABLE void positionNotificationWindow(QQuickWindow *) { }
    Q_INVOKABLE void openUrlInBrowser(const QString &) { }
    // Deletion is deferred because the call can come from the window's own QML, which must return
    // before its object goes away.
    Q_INVOKABLE void destroyDialog(QObject *window) { window->deleteLater(); }
};

}

// Sets a status through the account's connector, then lets the real window load it, so the picture
// shows what a user would see after saving that status. The emoji scene goes on to open the picker
// on top of the same window.
bool captureUserStatusWindow(DevServer::Server &server, const QUrl &url, UserStatusScene scene, const QString &file)
{
    // Switched on before the account connects, so that whatever it asks the server while
    // connecting already finds the feature there.
    server.calls()->setUserStatusEnabled(true, true);
    ConnectedAccount account(url);
    auto connector = account.state->account()->userStatusConnector();
    // A status message to show: set the way the window sets it.
    UserStatus status = connector->userStatus();
    // These calls change a local copy; nothing reaches the connector until setUserStatus below.
    status.setState(UserStatus::OnlineStatus::DoNotDisturb);
    status.setMessage(QStringLiteral("Focus time until noon"));
    status.setIcon(QStringLiteral("🎧"));
    ClearAt clearAt;
    clearAt._type = ClearAtType::EndOf;
    clearAt._endof = QStringLiteral("day");
    status.setClearAt(clearAt);
    connector->setUserStatus(status);
    // Setting the status is asynchronous: the window is built only after the connector reports the
    // new message, or after 10 seconds.
    settle([&] { return connector->userStatus().message() == status.message(); }, 10000);

    // Index 0 is the userIndex the window is created with below; other indexes get no connector.
    UserStatusSelectorModel::setConnectorSource([connector](int index) { return index == 0 ? connector : nullptr; });
    registerUserStatusQmlTypes();
    // Locals are destroyed in reverse order, so the window goes before its component and engine,
    // and the account goes last.
    QQmlEngine engine;
    prepareTrayQmlEngine(&engine);
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qml/src/gui/userstatus/UserStatusWindow.qml")));
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow *>(component.createWithInitialProperties({{QStringLiteral("userIndex"), 0}})));
    // Null when the QML did not load or its root is not a window; the component's error text tells
    // which problem it met.
    if (!window) {
        std::cerr << qPrintable(component.errorString()) << std::endl;
        return false;
    }
    window->show();
    auto *model = qobject_cast<UserStatusSelectorModel *>(window->property("statusModel").value<QObject *>());
    // Being exposed is not enough: the current status and the predefined ones arrive on their own,
    // and a picture taken earlier would lack them.
    settle([&] { return window->isExposed() && model->userStatusLoaded() && !model->predefinedStatuses().isEmpty(); });
    if (scene == UserStatusScene::EmojiPicker) {
        QObject *popup = window->findChild<QObject *>(QStringLiteral("emojiPopup"));
        QMetaObject::invokeMethod(popup, "open");
        QQuickItem *picker = findItem(window->contentItem(), QStringLiteral("emojiPicker"));
        settle([&] { return picker && picker->isVisible(); }, 5000);
        if (picker) {
            picker->setProperty("searchText", QStringLiteral("smile"));
        }
        // The condition is never true, so this simply runs the event loop for 300 ms, giving the
        // search time to filter the emojis.
        settle([] { return false; }, 300);
    }
    const bool saved = save(window.get(), file);
    // Drops the function that holds the connector before the account itself goes out of scope.
    UserStatusSelectorModel::setConnectorSource({});
    return saved;
}

// Builds a conversation with one finished exchange and a second question still waiting, so that
// both looks of the window are in one picture.
bool captureAssistantWindow(DevServer::Server &server, const QUrl &url, const QString &file)
{
    server.calls()->setAssistantEnabled(true);
    ConnectedAccount account(url);
    // The account's tray user holds the conversation, as in the program;
    // its avatar comes through the user model's pictures.
    UserModel *users = UserModel::instance();
    // The user model gets its entry for the account some time after connecting; a negative index
    // means it is not there yet.
    settle([&] { return users->findUserIdForAccount(account.state.data()) >= 0; }, 10000);
    User *user = users->user(users->findUserIdForAccount(account.state.data()));
    if (!user) {
        return false;
    }
    User &assistant = *user;
    settle([&] { return !assistant.avatarUrl().isEmpty(); }, 10000);
    assistant.submitAssistantQuestion(QStringLiteral("How do I keep a folder only online?"));
    // The second question is sent only after the first has been answered, since the user tracks a
    // single request in progress.
    settle([&] { return !assistant.assistantRequestInProgress(); }, 20000);
    assistant.submitAssistantQuestion(QStringLiteral("And how much space does it use?"));
    settle([&] { return assistant.assistantResponse().startsWith(QLatin1String("Waiting")); }, 10000);

    registerCallQmlTypes();
    QQmlEngine engine;
    prepareTrayQmlEngine(&engine);
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qml/src/gui/tray/AssistantWindow.qml")));
    // The user is passed as a plain QObject pointer, the form in which QML can read its
    // properties. The window does not own it.
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow *>(component.createWithInitialProperties(
        {{QStringLiteral("userIndex"), 0}, {QStringLiteral("currentUser"), QVariant::fromValue<QObject *>(&assistant)}})));
    if (!window) {
        std::cerr << qPrintable(component.errorString()) << std::endl;
        return false;
    }
    window->show();
    settle([&] { return window->isExposed(); });
    const bool saved = save(window.get(), file);
    // The user belongs to the user model and not to this function, so its conversation is cleared,
    // but only after the picture is saved.
    assistant.clearAssistantResponse();
    return saved;
}

// Shows the call window with either a painted caller picture or an empty avatar, which lets the
// window's own fallback appear.
bool captureIncomingCallWindow(DevServer::Server &server, const QUrl &url, bool callerPicture, const QString &file)
{
    static TrayForScenes tray;
    // QML type registration holds for the whole process, so it is done once, and the object is
    // static to keep the registered pointer valid on later calls.
    static bool registered = false;
    if (!registered) {
        qmlRegisterSingletonInstance("com.brimvale.desktopclient", 1, 0, "Systray", &tray);
        registered = true;
    }
    // The token must be the same here, in the notification data and in the answer link. Bob alone
    // is in the call, so alice has not joined it yet.
    server.calls()->setParticipants(QStringLiteral("k3x9qa"), {QStringLiteral("bob")});
    ConnectedAccount account(url);
    platform::setXAudio2TimeScale(0);
    registerCallQmlTypes();
    QQmlEngine engine;
    prepareTrayQmlEngine(&engine);
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qml/src/gui/tray/CallNotificationDialog.qml")));
    // A made-up caller picture: a warm gradient with the caller's initial.
    QTemporaryDir pictures;
    QString avatar;
    if (callerPicture) {
        QImage image(256, 256, QImage::Format_ARGB32);
        QPainter painter(&image);
        QLinearGradient gradient(0, 0, 256, 256);
        gradient.setColorAt(0, QColor(0xf0, 0x9a, 0x3e));
        gradient.setColorAt(1, QColor(0x8e, 0x3b, 0x9c));
        // A new QImage has undefined pixels; the gradient covers all of them.
        painter.fillRect(image.rect(), gradient);
        painter.setPen(Qt::white);
        QFont font = painter.font();
        // A size in pixels keeps the letter in proportion to the 256 pixel image whatever the
        // screen's resolution.
        font.setPixelSize(150);
        font.setBold(true);
        painter.setFont(font);
        painter.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("B"));
        // Painting has to be finished before the image is saved.
        painter.end();
        avatar = pictures.filePath(QStringLiteral("bob.png"));
        image.save(avatar);
        // The window takes a URL and not a path. The file lives in the temporary directory, which
        // is removed when this function returns, after the window is gone.
        avatar = QUrl::fromLocalFile(avatar).toString();
    }
    const QVariantMap data {{QStringLiteral("conversationToken"), QStringLiteral("k3x9qa")}, {QStringLiteral("messageId"), QStringLiteral("12")},
        {QStringLiteral("messageSent"), QString()}, {QStringLiteral("userAvatar"), avatar}};
    const QVariantList links {QVariantMap {{QStringLiteral("label"), QStringLiteral("Answer call")},
        {QStringLiteral("link"), QString(url.toString() + QStringLiteral("/call/k3x9qa"))}, {QStringLiteral("verb"), QStringLiteral("WEB")},
        {QStringLiteral("primary"), QVariant(true)}, {QStringLiteral("imageSource"), QString()},
        {QStringLiteral("imageSourceHovered"), QString()}}};
    // A guarded pointer, because the window can have itself deleted through destroyDialog; it then
    // turns null and the delete below does nothing.
    QPointer<QQuickWindow> window(qobject_cast<QQuickWindow *>(component.createWithInitialProperties(
        {{QStringLiteral("accountState"), QVariant::fromValue(account.state.data())}, {QStringLiteral("parloNotificationData"), data},
            {QStringLiteral("links"), links}, {QStringLiteral("subject"), QStringLiteral("Bob B. would like to talk to you")},
            {QStringLiteral("link"), QString()}})));
    if (!window) {
        std::cerr << qPrintable(component.errorString()) << std::endl;
        return false;
    }
    // There is no show() before this wait, so it relies on the dialog making itself visible.
    settle([&] { return window->isExposed(); });
    const bool saved = save(window, file);
    // Deleted by hand while the engine, the account state it was given and the picture file still
    // exist.
    delete window;
    return saved;
}

#include "userstatusscenes.moc"
