/*
 * Builds the JSON that the development server answers with and opens the window that shows the
 * result. Two functions turn a server address into arrays, one of activities and one of
 * notifications, and a helper dates their entries relative to now. The test puts both arrays on
 * its server and lets the user object fetch them, so no rows reach the window directly from here.
 * The window function prepares the QML types and the engine before it loads the component, then
 * hands over the user's account data, activity model and a new sync summary as initial properties.
 */
#pragma once
// Alice's feed on the development server for the activities window: files
// with thumbnails, a notification with actions, a chat message to answer;
// and the window itself, made as the tray makes it.

#include <QtWidgets/QWidget>

#include "gui/activity/syncstatussummary.h"
#include "gui/ferrowgui.h"
#include "gui/tray/trayqml.h"
#include "gui/tray/user.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QUrl>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickWindow>

namespace ActivitiesWindowFixture {

// Counts back from the current UTC time, so stamp(5) at 12:00:00 gives 11:55:00 with the UTC
// suffix Z. With fixed dates the ages shown would differ from one run to the next.
inline QString stamp(int minutesAgo)
{
    return QDateTime::currentDateTimeUtc().addSecs(-60 * minutesAgo).toString(Qt::ISODate);
}

inline QJsonArray activities(const QUrl &server)
{
    const QString base = server.toString();
    // One id serves as activity, object and file id and goes into the addresses too: file(3, ...)
    // gives a link ending in fileid=3 and the picture preview-3.png. The explicit QString around a
    // concatenation gives QJsonValue a real string, also where Qt's string builder is switched on.
    const auto file = [&](int id, const QString &subject, const QString &name, const QString &mime, int minutes) {
        return QJsonObject{{QStringLiteral("activity_id"), id}, {QStringLiteral("app"), QStringLiteral("files")},
            {QStringLiteral("type"), QStringLiteral("file_created")}, {QStringLiteral("user"), QStringLiteral("alice")},
            {QStringLiteral("subject"), subject}, {QStringLiteral("message"), QString()}, {QStringLiteral("object_type"), QStringLiteral("files")},
            {QStringLiteral("object_id"), id}, {QStringLiteral("object_name"), QString(QStringLiteral("/") + name)},
            {QStringLiteral("link"), QString(base + QStringLiteral("/apps/files/?fileid=%1").arg(id))}, {QStringLiteral("datetime"), stamp(minutes)},
            {QStringLiteral("icon"), QString(base + QStringLiteral("/apps/files/img/add-color.svg"))},
            {QStringLiteral("previews"),
                QJsonArray{QJsonObject{{QStringLiteral("link"), QString(base + QStringLiteral("/f/%1").arg(id))},
                    {QStringLiteral("source"), QString(base + QStringLiteral("/apps/files/img/preview-%1.png").arg(id))},
                    {QStringLiteral("mimeType"), mime}, {QStringLiteral("isMimeTypeIcon"), false}, {QStringLiteral("fileId"), id},
                    {QStringLiteral("view"), QStringLiteral("files")}}}}};
    };
    // Newest first: the ids fall from 3 to 1 while the ages rise from 2 to 300 minutes.
    return {file(3, QStringLiteral("You created holiday.jpg"), QStringLiteral("holiday.jpg"), QStringLiteral("image/jpeg"), 2),
        file(2, QStringLiteral("You created budget.pdf"), QStringLiteral("budget.pdf"), QStringLiteral("application/pdf"), 30),
        file(1, QStringLiteral("Bob B. changed notes.txt"), QStringLiteral("notes.txt"), QStringLiteral("text/plain"), 300)};
}

inline QJsonArray notifications(const QUrl &server)
{
    const QString base = server.toString();
    // The label is also the last segment of the link, so it has to be a word that can stand in a
    // URL path.
    const auto action = [&](const QString &label, const QString &type, bool primary) {
        return QJsonObject{{QStringLiteral("label"), label}, {QStringLiteral("link"), QString(base + QStringLiteral("/ocs/v2.php/apps/x/") + label)},
            {QStringLiteral("type"), type}, {QStringLiteral("primary"), primary}};
    };
    // Five actions, one more than the four buttons the window test allows a row, so the limit has
    // something to cut.
    const QJsonObject share{{QStringLiteral("notification_id"), 11}, {QStringLiteral("app"), QStringLiteral("files_sharing")},
        {QStringLiteral("object_type"), QStringLiteral("remote_share")}, {QStringLiteral("object_id"), QStringLiteral("7")},
        {QStringLiteral("subject"), QStringLiteral("Carol C. wants to share »Budget 2027« with you")},
        {QStringLiteral("message"), QStringLiteral("Accept it to see the folder.")}, {QStringLiteral("datetime"), stamp(5)},
        {QStringLiteral("actions"),
            QJsonArray{action(QStringLiteral("Accept"), QStringLiteral("POST"), true), action(QStringLiteral("Decline"), QStringLiteral("DELETE"), false),
                action(QStringLiteral("Later"), QStringLiteral("POST"), false), action(QStringLiteral("Block"), QStringLiteral("POST"), false),
                action(QStringLiteral("Report"), QStringLiteral("POST"), false)}}};
    // No actions are listed here, though the window test expects a button with the verb REPLY: the
    // client has to derive it from the notification itself.
    const QJsonObject chat{{QStringLiteral("notification_id"), 12}, {QStringLiteral("app"), QStringLiteral("vesk")},
        {QStringLiteral("object_type"), QStringLiteral("chat")}, {QStringLiteral("object_id"), QStringLiteral("room1/99")},
        {QStringLiteral("subject"), QStringLiteral("Bob B. wrote in »Team«")}, {QStringLiteral("message"), QStringLiteral("Lunch at noon?")},
        {QStringLiteral("datetime"), stamp(1)}};
    return {share, chat};
}

// The window as the tray opens it, for the user's account.
inline QQuickWindow *openWindow(QQmlEngine &engine, FRW::User *user, QObject *summaryParent)
{
    FRW::FerrowGui::registerQmlTypes();
    FRW::prepareTrayQmlEngine(&engine);
    // The summary belongs to summaryParent, not to the window, so each call leaves one more there
    // until that parent is destroyed. It must outlive the window that reads it.
    auto *summary = new FRW::SyncStatusSummary(summaryParent);
    summary->setAccountState(user->accountState());
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qml/src/gui/activity/qml/ActivitiesWindow.qml")));
    // Initial properties are in place before the object is completed, so the QML does not start
    // with an empty account or model. The caller owns the object returned.
    QObject *object = component.createWithInitialProperties(
        {{QStringLiteral("account"),
             QVariantMap{{QStringLiteral("avatar"), user->avatarUrl()}, {QStringLiteral("name"), user->name()},
                 {QStringLiteral("server"), user->server()}, {QStringLiteral("accentColor"), user->accentColor()}}},
            {QStringLiteral("activityUser"), QVariant::fromValue(user)},
            {QStringLiteral("activityModel"), QVariant::fromValue(user->getActivityModel())},
            {QStringLiteral("syncStatusModel"), QVariant::fromValue(summary)}});
    // A QML error surfaces as a null object. Its text is printed here because the caller gets
    // nothing but a null pointer, which the cast passes on.
    if (!object) {
        qWarning() << component.errorString();
    }
    return qobject_cast<QQuickWindow *>(object);
}

}
