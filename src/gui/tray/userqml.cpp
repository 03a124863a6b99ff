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
    // The model itself is a singleton the GUI controller shares with every engine.
    auto *model = UserModel::instance();
    qmlRegisterUncreatableType<User>(uri, 1, 0, "User", QStringLiteral("Made by the UserModel for an account"));
    qRegisterMetaType<TrayFolderInfo>("TrayFolderInfo");
    if (auto *folderMan = FolderMan::instance()) {
        model->connectFolderNotices(folderMan);
    }
}

}
