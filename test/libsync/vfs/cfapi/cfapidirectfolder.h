#pragma once
// A folder in Cloud Files mode whose plug-in object is made directly, so
// that tests reach its members, with failed hydrations counted for the
// server's diagnostics; and what tests of hydration share.

#include "cfapifolder.h"
#include "libsync/vfs/cfapi/vfs_cfapi.h"

#include "libsync/managed/clientstatusreportingdatabase.h"
#include "libsync/managed/clientstatusreportingrecord.h"
#include "libsync/config/configfile.h"
#include "platform/cfdriver.h"

namespace CfApiTest {

inline const QString davRoot = QStringLiteral("/remote.php/dav/files/alice/");

// Bytes that tell one offset from another.
inline QByteArray sample(qsizetype size)
{
    QByteArray data(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        data[i] = char('A' + (i * 7) % 26);
    return data;
}

inline int failureReplyCount(CF_TRANSFER_KEY key)
{
    int n = 0;
    for (const auto &t : platform::CloudFilesDriver::transfers(key))
        n += t.status == STATUS_UNSUCCESSFUL ? 1 : 0;
    return n;
}

struct DirectFolder : CfApiFolder
{
    QTemporaryDir configDir;

    explicit DirectFolder(SyncTest::Transport transport = SyncTest::Transport::InProcess)
        : CfApiFolder([] { return new FRW::VfsCfApi; }, transport)
    {
        FRW::ConfigFile::setConfDir(configDir.path());
        QVariantMap capabilities = account->capabilities().raw();
        capabilities.insert(QStringLiteral("security_guard"), QVariantMap {{QStringLiteral("diagnostics"), true}});
        account->setCapabilities(capabilities);
    }

    FRW::VfsCfApi *cfapi() const { return static_cast<FRW::VfsCfApi *>(vfs.data()); }

    // Server files, online only here.
    void files(const QMap<QString, QByteArray> &contents)
    {
        for (auto it = contents.cbegin(); it != contents.cend(); ++it)
            serverPut(it.key(), it.value());
        QVERIFY(sync());
        for (auto it = contents.cbegin(); it != contents.cend(); ++it)
            QVERIFY2(dehydrated(it.key()), qPrintable(it.key()));
    }

    // What the client counted for the server's diagnostics, by status name.
    QMap<QByteArray, quint64> clientStatuses() const
    {
        QMap<QByteArray, quint64> out;
        const FRW::ClientStatusReportingDatabase db(account.data());
        for (const auto &record : db.getClientStatusReportingRecords())
            out.insert(record._name, record._numOccurences);
        return out;
    }

    // Downloads of the paths wait until the test releases them.
    void holdDownloads(const QString &pathPattern)
    {
        server.addFault(DevServer::Fault::heldBack("GET", davRoot + pathPattern, -1));
    }
};

}
