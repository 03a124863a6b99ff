#pragma once
// Makes the tray users known to QML under the module
// "com.brimvale.desktopclient" 1.0: the types the user model's rows and
// properties hand out (the controller shares the "UserModel" singleton itself);
// also hands the sync folders' over-limit notices to the users. The GUI
// controller calls it once at start, after the folder manager exists.

namespace FRW {

void registerTrayUserQmlTypes();

}
