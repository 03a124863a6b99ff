#pragma once
// The inner steps of the Cloud Files layer, for its own tests.

#include "libsync/vfs/cfapi/cfapiwrapper.h"

#include <QtCore/QLoggingCategory>

namespace FRW::CfApiWrapper {

Q_DECLARE_LOGGING_CATEGORY(lcCfApiWrapper)

// The registry key below which every sync root has its own key.
QString syncRootManagerKey();

// The system's text of an HRESULT, without its line break.
QString platformErrorText(HRESULT result);

CF_PIN_STATE cloudPinStateFromPinState(PinState state);
PinState pinStateFromCloudPinState(CF_PIN_STATE state);
CF_SET_PIN_FLAGS cloudPinFlagsFromRecurseMode(SetPinRecurseMode mode);

// The SID text of the user the calling thread runs as; empty when unknown.
QString retrieveWindowsSid();

bool createSyncRootRegistryKeys(const QString &providerName, const QString &folderAlias, const QString &navigationPaneClsid,
                                const QString &displayName, const QString &accountDisplayName, const QString &syncRootPath);
bool deleteSyncRootRegistryKey(const QString &syncRootPath, const QString &providerName, const QString &accountDisplayName);

// errorMessage, with the reason added when a path component starts with "#".
QString createErrorMessageForPlaceholderUpdateAndCreate(const QString &path, const QString &errorMessage);

Result<Vfs::ConvertToPlaceholderResult, QString> updatePlaceholderState(const QString &path, const SyncFileItem &item,
                                                                        const QString &replacesPath, CfApiUpdateMetadataType type);

}
