#pragma once
// Registers the governance types in the QML module "com.brimvale.desktopclient" 1.0.

namespace FRW {
void registerGovernanceQmlTypes();
}
