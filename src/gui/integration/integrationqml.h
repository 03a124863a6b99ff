#pragma once
// Registers the shell-integration types in the QML module "com.brimvale.desktopclient" 1.0.

namespace FRW {
void registerIntegrationQmlTypes();
}
