#pragma once
// Exclude lists of a sync folder: loading the list files, compiling their
// patterns and judging items against them and against the fixed name rules.

#include "common/lodixlib.h"
#include "lodix/lodix.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QStringView>

#include <tuple>

class QFile;

// The longest name the fixed rules take, in characters; a longer one is
// LODIX_EXCLUDE_LONG_FILENAME, and so is one of more UTF-8 bytes than the
// local file system takes (NAME_MAX).
inline constexpr qsizetype LODIX_MAXIMUM_NAME_CHARACTERS = 254;

// Why an item is excluded. The values marked "outside" are set by the
// discovery, which reports them through the same enumeration.
enum LODIX_EXCLUDE_TYPE {
    LODIX_NOT_EXCLUDED = 0,
    LODIX_EXCLUDE_SILENT = 1,
    LODIX_EXCLUDE_AND_REMOVE = 2,
    LODIX_EXCLUDE_LIST = 3,
    LODIX_EXCLUDE_INVALID_CHAR = 4,
    LODIX_EXCLUDE_TRAILING_SPACE = 5, // outside
    LODIX_EXCLUDE_LONG_FILENAME = 6,
    LODIX_EXCLUDE_HIDDEN = 7, // outside
    LODIX_EXCLUDE_STAT_FAILED = 8, // outside
    LODIX_EXCLUDE_CONFLICT = 9,
    LODIX_EXCLUDE_CASE_CLASH_CONFLICT = 10,
    LODIX_EXCLUDE_CANNOT_ENCODE = 11, // outside
    LODIX_EXCLUDE_SERVER_BLACKLISTED = 12, // outside
    LODIX_EXCLUDE_LEADING_SPACE = 13, // outside
    LODIX_EXCLUDE_LEADING_AND_TRAILING_SPACE = 14, // outside
    LODIX_EXCLUDE_LOCKED = 15,
};

// Device names and drive designators that Windows cannot hold as file names.
LODIX_EXPORT bool lodix_is_windows_reserved_word(QStringView word);

// Expands the backslash escapes of one exclude-list line, in place.
LODIX_EXPORT void lodix_exclude_expand_escapes(QByteArray &line);

// The exclude-list matcher of one sync folder. Not thread-safe: one thread at
// a time, queries included (the traversal query can reload the lists).
class LODIX_EXPORT ExcludedFiles : public QObject
{
    Q_OBJECT

public:
    // Absolute folder path with "/" separators and one trailing "/".
    using BasePathString = QString;
    using Version = std::tuple<int, int, int>;

    // localPath: the sync root, absolute, "/" separators, ending with "/".
    explicit ExcludedFiles(const QString &localPath = QStringLiteral("/"));
    ~ExcludedFiles() override;

    // Registers a list file; "sync-exclude.lst" (any case) applies from the
    // sync root, every other list below the folder that holds it. Reads nothing.
    void addExcludeFilePath(const QString &path);

    void setExcludeConflictFiles(bool onoff);

    // Adds a pattern for the sync root (or the given base folder) and compiles it at once.
    void addManualExclude(const QString &expr);
    void addManualExclude(const QString &expr, const QString &basePath);
    void clearManualExcludes();

    // Whether "*" and "?" also match "/"; recompiles everything.
    void setWildcardsMatchSlash(bool onoff);

    // The version that "#!version" directives compare against (next reload).
    void setClientVersion(int major, int minor, int patch);

    // The distinct patterns in force, in no defined order.
    QStringList activeExcludePatterns() const;

    // A digest of everything the traversal query of an item depends on
    // besides its path and type: the patterns in force with their folders,
    // the switches, the client version and the fixed name rules' revision.
    // Equal digests give equal answers for the same item.
    quint64 rulesFingerprint() const;

    // Whether only the sync root's own patterns (system, user and root
    // lists, manual patterns for the root) apply to an item, given relative
    // to the sync root: no folder's own list is in force on its way.
    bool onlyRootListsApply(QStringView relativePath) const;

    // Whether an absolute path is excluded; paths outside basePath are.
    bool isExcluded(const QString &filePath, const QString &basePath, bool excludeHidden) const;

    // Whether the traversal query applies the locked-file rule itself, which
    // opens the item once more. The discovery asks for the rest of the rules
    // only: it tests locks itself, on the files that a run may act on.
    enum class LockTest { Included, LeftToCaller };

    // The reason an item met during the tree walk is excluded. The path is
    // relative to the sync root. Picks up the ".sync-exclude.lst" of every
    // folder it checks.
    LODIX_EXCLUDE_TYPE traversalPatternMatch(const QString &path, ItemType filetype, LockTest lockTest = LockTest::Included);

public slots:
    // Rereads every registered list; false when a list exists but cannot be opened.
    bool reloadExcludeFiles();
    // Reads the patterns of one open list file into a base folder and compiles it.
    void loadExcludeFilePatterns(const QString &basePath, QFile &file);

private:
    friend class TestExcludeLists;
    friend class TestExcludeMatching;

    LODIX_EXCLUDE_TYPE fullPatternMatch(const QString &path, ItemType filetype) const;

    void prepare();
    void prepare(const BasePathString &basePath);

    static QString convertToRegexpSyntax(QString exclude, bool wildcardsMatchSlash);
    static QString extractBnameTrigger(const QString &exclude, bool wildcardsMatchSlash);

    bool versionDirectiveKeepNextLine(const QByteArray &directive) const;

    QString localPath;

    QMap<BasePathString, QStringList> excludeFilesByBase;
    QMap<BasePathString, QStringList> manualExcludesByBase;
    QMap<BasePathString, QStringList> allExcludesByBase;

    QMap<BasePathString, QRegularExpression> nameFileExpressions;
    QMap<BasePathString, QRegularExpression> nameDirExpressions;
    QMap<BasePathString, QRegularExpression> pathTraversalFileExpressions;
    QMap<BasePathString, QRegularExpression> pathTraversalDirExpressions;
    QMap<BasePathString, QRegularExpression> pathFileExpressions;
    QMap<BasePathString, QRegularExpression> pathDirExpressions;

    bool excludeConflictFiles = true;
    bool wildcardsMatchSlash = true;
    Version clientVersion;
};
