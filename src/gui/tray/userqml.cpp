#include "gui/tray/userqml.h"

#include "gui/folders/folderman.h"
#include "gui/tray/usermodel.h"

#include <QtQml/QQmlEngine>

namespace FRW {

void registerTrayUserQmlTypes()
{
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    constexpr const char *uri = "com.brimvale.desktopclient";
    auto *model = UserModel::instance();
    QQmlEngine::setObjectOwnership(model, QQmlEngine::CppOwnership);
    qmlRegisterSingletonInstance(uri, 1, 0, "UserModel", model);
    qmlRegisterUncreatableType<User>(uri, 1, 0, "User", QStringLiteral("Made by the UserModel for an account"));
    qmlRegisterType<ActivityListModel>(uri, 1, 0, "ActivityListModel");
    qRegisterMetaType<TrayFolderInfo>("TrayFolderInfo");
    if (auto *folderMan = FolderMan::instance()) {
        model->connectFolderNotices(folderMan);
    }
}

}
