#pragma once
// Listing one remote folder: a depth-1 PROPFIND for a chosen property list,
// its streaming multistatus parser, and the reading of one entry's properties
// into a RemoteInfo.

#include "libsync/network/abstractnetworkjob.h"
#include "libsync/network/multistatusscanner.h"
#include "common/remoteinfo.h"
#include "common/remotepermissions.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QStringList>

#include <memory>

namespace FRW {

// File id and size of one listed entry, keyed by its decoded href.
struct ExtraFolderInfo
{
    QByteArray fileId;
    qint64 size = -1;
};

// Reads a multistatus answer as it arrives, so that a listing never has to be
// held whole, and refuses one that breaks the rules or the limits below.
class REZIVIROR_EXPORT LsColXMLParser : public QObject
{
    Q_OBJECT
public:
    explicit LsColXMLParser();
    ~LsColXMLParser() override;

    // Entries one answer may hold; the memory a listing takes grows with them.
    static int maximumEntries;
    // Text of one entry (href and property values), in characters.
    static constexpr qsizetype maximumEntryCharacters = 1024 * 1024;
    // Bytes of the answer from the end of one entry to the end of the next
    // (one entry, or what stands between two: a comment, blank space), as
    // counted in the pieces the answer is given in. An answer that never
    // completes an entry is stopped here, and nothing holds more than this.
    static qint64 maximumEntryBytes;
    // Bytes of the whole answer (maximumEntries entries of a few KB each).
    static qint64 maximumListingBytes;

    // True when the answer was a complete multistatus whose entries all lie
    // inside expectedPath. fileInfo may be null.
    bool parse(const QByteArray &xml, QHash<QString, ExtraFolderInfo> *fileInfo, const QString &expectedPath);

    // The same in pieces: begin, then addData for every piece as it comes
    // (false once the answer is refused), then finish.
    void begin(QHash<QString, ExtraFolderInfo> *fileInfo, const QString &expectedPath);
    bool addData(const QByteArray &data);
    bool finish();

    // Why the answer was refused, for the user; empty while it is not.
    QString errorString() const;
    int entryCount() const;

    // Whether answers are read by the quick multistatus reader (the
    // default; set before begin). Either way the results are the same.
    void setFastScanning(bool on) { _fastScanning = on; }
    // The quick reader read the whole answer so far (it gave nothing up to
    // the general XML reader).
    bool readQuickly() const;

signals:
    void directoryListingSubfolders(const QStringList &items);
    void directoryListingIterated(const QString &name, const QMap<QString, QString> &properties);
    // An entry named "." or ".." (name), which names no file: it is not listed.
    void entryDroppedByName(const QString &name);
    void finishedWithError(QNetworkReply *reply);
    void finishedWithoutError();

private:
    struct State;
    bool readTokens();
    bool scannedToken(const MultistatusScanner::Token &token, const char *data);
    bool handOver();
    bool countCharacters(qsizetype added);
    bool readPiece(const QByteArray &data);
    bool withinByteLimits();
    template <typename Name>
    void startElement(bool isDav, Name name);
    template <typename Name>
    bool endElement(bool isDav, Name name);
    bool refuse(const QString &reason);
    std::unique_ptr<State> _state;
    bool _fastScanning = true;
};

class REZIVIROR_EXPORT LsColJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    enum FolderType {
        ChildFolder = 0,
        RootFolder = 1,
    };
    Q_ENUM(FolderType)

    // The path is relative to the account's WebDAV root.
    explicit LsColJob(AccountPtr account, const QString &path);
    // Lists an absolute URL instead.
    explicit LsColJob(AccountPtr account, const QUrl &url);

    void start() override;

    // Property names: namespace URI, ':', local name; a bare name is "DAV:".
    void setProperties(QList<QByteArray> properties) { _properties = properties; }
    QList<QByteArray> properties() const { return _properties; }

    // "1" (the default) lists the folder and its children; "infinity" the
    // whole subtree, which a server may refuse (403).
    void setDepth(const QByteArray &depth) { _depth = depth; }

    // The properties the sync asks for.
    static QList<QByteArray> defaultProperties(FolderType folderType, AccountPtr account);

    // Writes the fields of the properties present in map into result.
    static void propertyMapToRemoteInfo(const QMap<QString, QString> &map,
        RemotePermissions::MountedPermissionAlgorithm algorithm, RemoteInfo &result);

    // The depth-1 PROPFIND body for a property list.
    static QByteArray propfindBody(const QList<QByteArray> &properties);

    // The decoded path the listing is of, without a trailing "/", as the
    // listing's hrefs are given: the entry with this path is the folder itself.
    QString listedPath() const;

    // Why the listing failed: the parser's reason when it refused the answer.
    QString errorString() const override;
    // The answer came, but broke the rules or limits of a listing.
    bool listingRefused() const;
    // Stops the listing for a reason its reader found; the reason becomes the
    // job's error text.
    void refuseListing(const QString &reason);

    // Whether _extraFolderInfos is filled (it is by default; a caller that
    // does not read it saves the memory).
    void setCollectExtraFolderInfos(bool collect) { _collectExtraFolderInfos = collect; }

    // Decompressed size up to which a listing is taken without checking its
    // compression ratio (the network layer's guard against compression bombs
    // applies above it).
    static constexpr qint64 decompressedSafetyThreshold = 512LL * 1024 * 1024;

    QHash<QString, ExtraFolderInfo> _extraFolderInfos;

signals:
    void directoryListingSubfolders(const QStringList &items);
    void directoryListingIterated(const QString &name, const QMap<QString, QString> &properties);
    void entryDroppedByName(const QString &name);
    void finishedWithError(QNetworkReply *reply);
    void finishedWithoutError();

protected:
    void newReplyHook(QNetworkReply *reply) override;

private:
    bool finished() override;
    bool answerIsListing() const;
    void readAvailable();

    QList<QByteArray> _properties;
    QByteArray _depth = "1";
    QUrl _url;
    bool _collectExtraFolderInfos = true;
    std::unique_ptr<LsColXMLParser> _parser;
    bool _parserRefused = false;
    QString _listingRefusal;
};

}

Q_DECLARE_METATYPE(FRW::ExtraFolderInfo)
