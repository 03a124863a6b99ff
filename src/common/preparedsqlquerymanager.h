#pragma once
// The journal's cache of prepared statements, one slot per fixed key.

#include "common/ownsql.h"

#include <array>

namespace FRW {

class LODIX_EXPORT PreparedSqlQuery
{
public:
    ~PreparedSqlQuery();
    PreparedSqlQuery(const PreparedSqlQuery &) = default;
    PreparedSqlQuery &operator=(const PreparedSqlQuery &) = default;

    explicit operator bool() const { return _ok; }
    // Also when not ok, to read the error of the failed preparation.
    SqlQuery *operator->() const { return _query; }
    SqlQuery &operator*() const & { return *_query; }

private:
    PreparedSqlQuery(SqlQuery *query, bool ok = true);

    SqlQuery *_query;
    bool _ok;

    friend class PreparedSqlQueryManager;
};

class LODIX_EXPORT PreparedSqlQueryManager
{
public:
    enum Key {
        GetFileRecordQuery,
        GetFileRecordQueryByMangledName,
        GetFileRecordQueryByInode,
        GetFileRecordQueryByFileId,
        GetFilesBelowPathQuery,
        GetAllFilesQuery,
        ListFilesInPathQuery,
        SetFileRecordQuery,
        SetFileRecordChecksumQuery,
        SetFileRecordLocalMetadataQuery,
        GetDownloadInfoQuery,
        SetDownloadInfoQuery,
        DeleteDownloadInfoQuery,
        GetUploadInfoQuery,
        SetUploadInfoQuery,
        DeleteUploadInfoQuery,
        DeleteFileRecordPhash,
        DeleteFileRecordRecursively,
        GetErrorBlacklistQuery,
        SetErrorBlacklistQuery,
        GetSelectiveSyncListQuery,
        GetChecksumTypeIdQuery,
        GetChecksumTypeQuery,
        InsertChecksumTypeQuery,
        GetDataFingerprintQuery,
        SetDataFingerprintQuery1,
        SetDataFingerprintQuery2,
        SetKeyValueStoreQuery,
        GetKeyValueStoreQuery,
        DeleteKeyValueStoreQuery,
        GetConflictRecordQuery,
        SetConflictRecordQuery,
        GetCaseClashConflictRecordQuery,
        GetCaseClashConflictRecordByPathQuery,
        SetCaseClashConflictRecordQuery,
        DeleteCaseClashConflictRecordQuery,
        GetAllCaseClashConflictPathQuery,
        DeleteConflictRecordQuery,
        GetRawPinStateQuery,
        GetEffectivePinStateQuery,
        GetSubPinsQuery,
        CountDehydratedFilesQuery,
        SetPinStateQuery,
        WipePinStateQuery,
        SetE2EeLockedFolderQuery,
        GetE2EeLockedFolderQuery,
        GetE2EeLockedFoldersQuery,
        DeleteE2EeLockedFolderQuery,
        ListAllTopLevelE2eeFoldersStatusLessThanQuery,
        FolderUpdateInvalidEncryptionStatus,
        UnusedSlot50,
        HasFileIdQuery,
        SetPollInfoQuery,
        DeletePollInfoQuery,

        PreparedQueryCount
    };
    static_assert(PreparedQueryCount == 54);

    PreparedSqlQueryManager() = default;

    // The cached statement of key; the one already prepared on this connection
    // when there is one (sql is then ignored), else sql prepared now.
    PreparedSqlQuery get(Key key, const QByteArray &sql, SqlDatabase &db);
    // Only for a key prepared on the current connection before.
    PreparedSqlQuery get(Key key);

private:
    std::array<SqlQuery, PreparedQueryCount> _queries;
    Q_DISABLE_COPY(PreparedSqlQueryManager)
};

}
