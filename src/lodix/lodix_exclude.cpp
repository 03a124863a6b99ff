#include "lodix/lodix_exclude.h"

#include "common/filesystembase.h"
#include "common/utility.h"
#include "common/version.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>
#include <QtCore/QSet>

#include <climits>

using namespace FRW;

Q_LOGGING_CATEGORY(lcExcludes, "brimvale.lodix.exclude", QtInfoMsg)

namespace {

const QLatin1String folderExcludeFileName(".sync-exclude.lst");

// The text of s up to and including the last "/" before its last character;
// empty when there is none. "C:/sync/a/b/" gives "C:/sync/a/".
QString parentWithSlash(const QString &s)
{
    if (s.size() < 2)
        return {};
    const auto slash = s.lastIndexOf(QLatin1Char('/'), s.size() - 2);
    if (slash < 0)
        return {};
    return s.left(slash + 1);
}

// Calls visit with each expression of table whose base folder holds start
// (a folder on the way from start up to the sync root, localPath, included),
// the nearest folder first, until visit returns true. A table of a few lists
// (the usual: the sync root's own) is looked through; otherwise every folder on
// the way is looked up in it.
template <typename Visit>
void forEachApplyingExpression(const QMap<QString, QRegularExpression> &table, const QString &start, const QString &localPath,
    Visit visit)
{
    constexpr qsizetype fewLists = 8;
    if (table.size() <= fewLists) {
        // The folders holding start are the prefixes of start that end in a
        // slash; a longer one is a nearer folder, and sorts after the shorter.
        for (auto it = table.constEnd(); it != table.constBegin();) {
            --it;
            const QString &base = it.key();
            if (base.size() >= localPath.size() && base.size() < start.size() && base.endsWith(QLatin1Char('/'))
                && start.startsWith(base) && visit(it.value())) {
                return;
            }
        }
        return;
    }
    QString walk = start;
    while (walk.size() > localPath.size()) {
        walk = parentWithSlash(walk);
        const auto it = table.constFind(walk);
        if (it != table.cend() && visit(it.value()))
            return;
    }
}

}

bool lodix_is_windows_reserved_word(QStringView word)
{
    const auto size = word.size();
    if (size == 2 && word.at(1) == QLatin1Char(':')) {
        const char16_t c = word.at(0).unicode();
        if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'))
            return true;
    }
    if (size == 3 || (size > 3 && word.at(3) == QLatin1Char('.'))) {
        const auto head = word.left(3);
        for (const char *name : { "CON", "PRN", "AUX", "NUL" }) {
            if (head.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
                return true;
        }
    }
    if (size == 4 || (size > 4 && word.at(4) == QLatin1Char('.'))) {
        const auto head = word.left(4);
        const char16_t digit = head.at(3).unicode();
        if (digit >= u'1' && digit <= u'9') {
            if (head.left(3).compare(QLatin1String("COM"), Qt::CaseInsensitive) == 0
                || head.left(3).compare(QLatin1String("LPT"), Qt::CaseInsensitive) == 0)
                return true;
        }
    }
    if (word.compare(QLatin1String("CLOCK$"), Qt::CaseInsensitive) == 0
        || word.compare(QLatin1String("$Recycle.Bin"), Qt::CaseInsensitive) == 0)
        return true;
    return false;
}

void lodix_exclude_expand_escapes(QByteArray &line)
{
    const qsizetype size = line.size();
    qsizetype out = 0;
    for (qsizetype i = 0; i < size; ++i) {
        const char c = line.at(i);
        if (c != '\\' || i + 1 >= size) {
            line[out++] = c;
            continue;
        }
        const char next = line.at(i + 1);
        char replacement = 0;
        switch (next) {
        case '"':
        case '#':
        case '\'':
        case '?':
            replacement = next;
            break;
        case 'a':
            replacement = '\a';
            break;
        case 'b':
            replacement = '\b';
            break;
        case 'f':
            replacement = '\f';
            break;
        case 'n':
            replacement = '\n';
            break;
        case 'r':
            replacement = '\r';
            break;
        case 't':
            replacement = '\t';
            break;
        case 'v':
            replacement = '\v';
            break;
        default:
            // Unknown escape: both bytes stay, and the second never starts another escape.
            line[out++] = c;
            line[out++] = next;
            ++i;
            continue;
        }
        line[out++] = replacement;
        ++i;
    }
    line.truncate(out);
}

// The fixed name rules that no list can switch off. absolutePath is where
// the item lives on disk, for the lock test; empty skips that test.
static LODIX_EXCLUDE_TYPE _lodix_excluded_common(const QString &path, bool excludeConflictFiles, const QString &absolutePath)
{
    const QStringView name = FileSystem::lastComponent(path);
    const auto size = name.size();

    if (size >= 9 && name.startsWith(QLatin1Char('.'))) {
        if (name.contains(QLatin1String(".db"))
            && (name.startsWith(QLatin1String("._sync_"), Qt::CaseInsensitive)
                || name.startsWith(QLatin1String(".sync_"), Qt::CaseInsensitive)
                || name.startsWith(QLatin1String(".lodix_journal.db"), Qt::CaseInsensitive)))
            return LODIX_EXCLUDE_SILENT;
        if (name.startsWith(QLatin1String(".ferrowsync.log"), Qt::CaseInsensitive)
            || name.startsWith(QLatin1String(".brimvalesync.log"), Qt::CaseInsensitive)
            || name.startsWith(QLatin1String(".brimvalepermissions.log"), Qt::CaseInsensitive))
            return LODIX_EXCLUDE_SILENT;
    }

    // Two limits: 254 characters, for the file systems that count
    // characters, and the bytes of UTF-8 the local file system takes (NAME_MAX),
    // which a name in another script reaches first (85 three-byte characters
    // are 255 bytes). A name of no more than NAME_MAX / 3 characters is
    // within the bytes whatever it holds, and is not encoded to see.
    if (size > LODIX_MAXIMUM_NAME_CHARACTERS
        || (size > NAME_MAX / 3 && name.toUtf8().size() > NAME_MAX))
        return LODIX_EXCLUDE_LONG_FILENAME;

    if (size >= 2 && name.endsWith(QLatin1Char('.')))
        return LODIX_EXCLUDE_INVALID_CHAR;

    if (!absolutePath.isEmpty() && FileSystem::isFileLocked(absolutePath, FileSystem::LockMode::SharedRead)) {
        qCWarning(lcExcludes) << absolutePath << "is locked"
                              << "exluding it from sync";
        return LODIX_EXCLUDE_LOCKED;
    }

    if (lodix_is_windows_reserved_word(name))
        return LODIX_EXCLUDE_SILENT;

    for (const QChar ch : path) {
        const char16_t c = ch.unicode();
        if (c <= 0x1F)
            return LODIX_EXCLUDE_INVALID_CHAR;
        switch (c) {
        case u'"':
        case u'*':
        case u':':
        case u'<':
        case u'>':
        case u'?':
        case u'\\':
        case u'|':
            return LODIX_EXCLUDE_INVALID_CHAR;
        default:
            break;
        }
    }

    if (name.compare(QLatin1String("desktop.ini"), Qt::CaseInsensitive) == 0)
        return LODIX_EXCLUDE_SILENT;

    if (excludeConflictFiles) {
        if (Utility::isCaseClashConflictFile(path))
            return LODIX_EXCLUDE_CASE_CLASH_CONFLICT;
        if (Utility::isConflictFile(path))
            return LODIX_EXCLUDE_CONFLICT;
    }
    return LODIX_NOT_EXCLUDED;
}

ExcludedFiles::ExcludedFiles(const QString &localPath)
    : localPath(localPath)
    , clientVersion(HALVIK_VERSION_MAJOR, HALVIK_VERSION_MINOR, HALVIK_VERSION_PATCH)
{
    Q_ASSERT(this->localPath.endsWith(QLatin1Char('/')));
}

ExcludedFiles::~ExcludedFiles() = default;

void ExcludedFiles::addExcludeFilePath(const QString &path)
{
    const QString fileName = QFileInfo(path).fileName();
    const BasePathString basePath = fileName.compare(QLatin1String("sync-exclude.lst"), Qt::CaseInsensitive) == 0
        ? localPath
        : parentWithSlash(path);
    auto &files = excludeFilesByBase[basePath];
    if (!files.contains(path))
        files.append(path);
}

void ExcludedFiles::setExcludeConflictFiles(bool onoff)
{
    excludeConflictFiles = onoff;
}

void ExcludedFiles::addManualExclude(const QString &expr)
{
    addManualExclude(expr, localPath);
}

void ExcludedFiles::addManualExclude(const QString &expr, const QString &basePath)
{
    Q_ASSERT(basePath.startsWith(QLatin1Char('/')) || (basePath.size() > 1 && basePath.at(1) == QLatin1Char(':')));
    Q_ASSERT(basePath.endsWith(QLatin1Char('/')));
    if (expr.trimmed() == QLatin1String("*"))
        return;
    manualExcludesByBase[basePath].append(expr);
    allExcludesByBase[basePath].append(expr);
    prepare(basePath);
}

void ExcludedFiles::clearManualExcludes()
{
    manualExcludesByBase.clear();
    reloadExcludeFiles();
}

void ExcludedFiles::setWildcardsMatchSlash(bool onoff)
{
    wildcardsMatchSlash = onoff;
    prepare();
}

void ExcludedFiles::setClientVersion(int major, int minor, int patch)
{
    clientVersion = Version(major, minor, patch);
}

bool ExcludedFiles::versionDirectiveKeepNextLine(const QByteArray &directive) const
{
    if (!directive.startsWith("#!version"))
        return true;
    const QList<QByteArray> args = directive.split(' ');
    if (args.size() != 3)
        return true;
    const QByteArray &op = args.at(1);
    const QList<QByteArray> numbers = args.at(2).split('.');
    if (numbers.size() != 3)
        return true;
    // A part that is not a number reads as 0.
    const Version version(numbers.at(0).toInt(), numbers.at(1).toInt(), numbers.at(2).toInt());
    if (op == "<=")
        return clientVersion <= version;
    if (op == "<")
        return clientVersion < version;
    if (op == ">")
        return clientVersion > version;
    if (op == ">=")
        return clientVersion >= version;
    if (op == "==")
        return clientVersion == version;
    return true;
}

void ExcludedFiles::loadExcludeFilePatterns(const QString &basePath, QFile &file)
{
    QStringList patterns;
    while (!file.atEnd()) {
        QByteArray line = file.readLine().trimmed();
        if (file.error() != QFileDevice::NoError) {
            qCWarning(lcExcludes).nospace() << "failed to load exclude patterns from file, assume empty ignore list"
                                            << " fileName=" << file.fileName() << " error=" << int(file.error())
                                            << " errorString=" << file.errorString();
            break;
        }
        if (line.startsWith("#!version")) {
            if (!versionDirectiveKeepNextLine(line))
                file.readLine();
        }
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        if (QString::fromUtf8(line).trimmed() == QLatin1String("*"))
            continue;
        lodix_exclude_expand_escapes(line);
        patterns.append(QString::fromUtf8(line));
    }
    auto &list = allExcludesByBase[basePath];
    list.append(patterns);
    if (!list.isEmpty())
        prepare(basePath);
}

bool ExcludedFiles::reloadExcludeFiles()
{
    allExcludesByBase.clear();
    nameFileExpressions.clear();
    nameDirExpressions.clear();
    pathTraversalFileExpressions.clear();
    pathTraversalDirExpressions.clear();
    pathFileExpressions.clear();
    pathDirExpressions.clear();

    bool success = true;
    for (auto base = excludeFilesByBase.begin(); base != excludeFilesByBase.end(); ++base) {
        QStringList &files = base.value();
        for (auto it = files.begin(); it != files.end();) {
            QFile file(*it);
            if (!file.exists()) {
                qWarning() << "Exclude list file does not exist, skipping:" << *it;
                it = files.erase(it);
                continue;
            }
            if (!file.open(QIODevice::ReadOnly)) {
                qWarning() << "System exclude list file could not be opened:" << *it;
                success = false;
                ++it;
                continue;
            }
            loadExcludeFilePatterns(base.key(), file);
            ++it;
        }
    }

    for (auto base = manualExcludesByBase.cbegin(); base != manualExcludesByBase.cend(); ++base) {
        allExcludesByBase[base.key()].append(base.value());
        prepare(base.key());
    }
    return success;
}

QStringList ExcludedFiles::activeExcludePatterns() const
{
    QSet<QString> patterns;
    for (const auto &list : allExcludesByBase)
        for (const auto &pattern : list)
            patterns.insert(pattern);
    return QStringList(patterns.cbegin(), patterns.cend());
}

quint64 ExcludedFiles::rulesFingerprint() const
{
    // Raise when the fixed name rules (_lodix_excluded_common) or the
    // compilation of patterns change what they exclude.
    constexpr int fixedRulesRevision = 1;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    auto addInt = [&hash](qint64 value) {
        const QByteArray text = QByteArray::number(value) + ';';
        hash.addData(text);
    };
    auto addText = [&hash, &addInt](const QString &text) {
        const QByteArray utf8 = text.toUtf8();
        addInt(utf8.size()); // lengths first: no two lists of texts hash alike
        hash.addData(utf8);
    };
    addInt(fixedRulesRevision);
    addInt(std::get<0>(clientVersion));
    addInt(std::get<1>(clientVersion));
    addInt(std::get<2>(clientVersion));
    addInt(excludeConflictFiles);
    addInt(wildcardsMatchSlash);
    addInt(Utility::fsCasePreserving());
    addText(localPath);
    addInt(allExcludesByBase.size());
    for (auto it = allExcludesByBase.cbegin(); it != allExcludesByBase.cend(); ++it) {
        addText(it.key());
        addInt(it.value().size());
        for (const QString &pattern : it.value())
            addText(pattern);
    }
    const QByteArray digest = hash.result();
    quint64 value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | quint8(digest.at(i));
    return value;
}

bool ExcludedFiles::onlyRootListsApply(QStringView relativePath) const
{
    for (auto it = allExcludesByBase.cbegin(); it != allExcludesByBase.cend(); ++it) {
        const QString &base = it.key();
        if (base == localPath)
            continue;
        // A list outside the sync root, or one whose folder holds the item, is in force for it.
        if (!base.startsWith(localPath))
            return false;
        const QStringView below = QStringView(base).mid(localPath.size());
        if (relativePath.startsWith(below))
            return false;
    }
    return true;
}

QString ExcludedFiles::convertToRegexpSyntax(QString exclude, bool wildcardsMatchSlash)
{
    QString regex;
    const auto len = exclude.size();
    qsizetype pendingStart = 0;
    qsizetype i = 0;
    auto flush = [&]() {
        regex.append(QRegularExpression::escape(QStringView(exclude).mid(pendingStart, i - pendingStart).toString()));
        pendingStart = i + 1;
    };
    for (; i < len; ++i) {
        switch (exclude.at(i).unicode()) {
        case u'*':
            flush();
            regex.append(wildcardsMatchSlash ? QLatin1String(".*") : QLatin1String("[^/]*"));
            break;
        case u'?':
            flush();
            regex.append(wildcardsMatchSlash ? QLatin1String(".") : QLatin1String("[^/]"));
            break;
        case u'[': {
            flush();
            // Find the closing bracket; "\]" does not close.
            qsizetype close = -1;
            for (qsizetype j = i + 1; j < len; ++j) {
                if (exclude.at(j) == QLatin1Char('\\') && j + 1 < len && exclude.at(j + 1) == QLatin1Char(']')) {
                    ++j;
                    continue;
                }
                if (exclude.at(j) == QLatin1Char(']')) {
                    close = j;
                    break;
                }
            }
            if (close < 0) {
                regex.append(QLatin1String("\\["));
                break;
            }
            QString bracket = exclude.mid(i, close - i + 1);
            if (bracket.startsWith(QLatin1String("[!")))
                bracket[1] = QLatin1Char('^');
            regex.append(bracket);
            i = close;
            pendingStart = i + 1;
            break;
        }
        case u'\\':
            if (i == len - 1) {
                flush();
                regex.append(QLatin1String("\\\\"));
                break;
            }
            switch (exclude.at(i + 1).unicode()) {
            case u'*':
            case u'?':
            case u'[':
            case u'\\':
                flush();
                regex.append(QRegularExpression::escape(exclude.mid(i + 1, 1)));
                ++i;
                pendingStart = i + 1;
                break;
            default:
                // The backslash and the next character match literally.
                ++i;
                break;
            }
            break;
        default:
            break;
        }
    }
    flush();
    return regex;
}

QString ExcludedFiles::extractBnameTrigger(const QString &exclude, bool wildcardsMatchSlash)
{
    const QString component = exclude.mid(exclude.lastIndexOf(QLatin1Char('/')) + 1);
    if (!wildcardsMatchSlash)
        return component;

    auto isWildcard = [](QChar c) { return c == QLatin1Char('*') || c == QLatin1Char('?'); };
    qsizetype i = component.size() - 1;
    while (i >= 0 && isWildcard(component.at(i)))
        --i;
    while (i >= 0 && !isWildcard(component.at(i)))
        --i;
    if (i >= 0)
        return QLatin1Char('*') + component.mid(i + 1);
    return component;
}

void ExcludedFiles::prepare()
{
    nameFileExpressions.clear();
    nameDirExpressions.clear();
    pathTraversalFileExpressions.clear();
    pathTraversalDirExpressions.clear();
    pathFileExpressions.clear();
    pathDirExpressions.clear();
    for (auto it = allExcludesByBase.cbegin(); it != allExcludesByBase.cend(); ++it)
        prepare(it.key());
}

void ExcludedFiles::prepare(const BasePathString &basePath)
{
    const QStringList patterns = allExcludesByBase.value(basePath);

    QString pathExclude, pathRemove, pathDirExclude, pathDirRemove;
    QString nameExclude, nameRemove, nameDirExclude, nameDirRemove;
    QString anyTrigger, dirTrigger;
    auto add = [](QString &accumulator, const QString &expression) {
        if (!accumulator.isEmpty())
            accumulator.append(QLatin1Char('|'));
        accumulator.append(expression);
    };

    const QString relativeBase = basePath.mid(localPath.size());
    for (QString pattern : patterns) {
        if (pattern.isEmpty())
            continue;
        if (pattern.at(0) == QLatin1Char('\n') || pattern.at(0) == QLatin1Char('\r'))
            continue;
        const bool dirOnly = pattern.endsWith(QLatin1Char('/'));
        if (dirOnly)
            pattern.chop(1);
        const bool remove = pattern.startsWith(QLatin1Char(']'));
        if (remove)
            pattern.remove(0, 1);
        const bool isPath = pattern.contains(QLatin1Char('/'));
        if (isPath)
            pattern.prepend(relativeBase);

        const QString expression = convertToRegexpSyntax(pattern, wildcardsMatchSlash);
        if (isPath) {
            if (dirOnly)
                add(remove ? pathDirRemove : pathDirExclude, expression);
            else
                add(remove ? pathRemove : pathExclude, expression);
            add(dirOnly ? dirTrigger : anyTrigger,
                convertToRegexpSyntax(extractBnameTrigger(pattern, wildcardsMatchSlash), true));
        } else {
            if (dirOnly)
                add(remove ? nameDirRemove : nameDirExclude, expression);
            else
                add(remove ? nameRemove : nameExclude, expression);
        }
    }

    for (QString *accumulator : { &pathExclude, &pathRemove, &pathDirExclude, &pathDirRemove, &nameExclude, &nameRemove,
                                  &nameDirExclude, &nameDirRemove, &anyTrigger, &dirTrigger }) {
        if (accumulator->isEmpty())
            *accumulator = QStringLiteral("a^");
    }

    const auto options = Utility::fsCasePreserving() ? QRegularExpression::CaseInsensitiveOption
                                                     : QRegularExpression::NoPatternOption;
    // Each expression is compiled (and JIT-compiled) on its first match, under
    // QRegularExpression's own lock: a run that never asks one of them (most
    // never make a full-path match, an empty folder makes none) does not pay
    // for compiling it, a noticeable part of a short run's start-up.
    auto store = [&](QMap<BasePathString, QRegularExpression> &table, const QString &pattern) {
        table[basePath] = QRegularExpression(pattern, options);
    };

    // QString::arg with several arguments fills every marker in one pass.
    store(nameFileExpressions,
          QStringLiteral("^(?P<exclude>%1)$|^(?P<excluderemove>%2)$|^(?P<trigger>%3)$").arg(nameExclude, nameRemove, anyTrigger));
    store(nameDirExpressions,
          QStringLiteral("^(?P<exclude>%1|%2)$|^(?P<excluderemove>%3|%4)$|^(?P<trigger>%5|%6)$")
              .arg(nameExclude, nameDirExclude, nameRemove, nameDirRemove, anyTrigger, dirTrigger));
    store(pathTraversalFileExpressions,
          QStringLiteral("^(?P<exclude>%1)(?:$|/)|^(?P<excluderemove>%2)(?:$|/)").arg(pathExclude, pathRemove));
    store(pathTraversalDirExpressions,
          QStringLiteral("^(?P<exclude>%1|%2)(?:$|/)|^(?P<excluderemove>%3|%4)(?:$|/)")
              .arg(pathExclude, pathDirExclude, pathRemove, pathDirRemove));
    store(pathFileExpressions,
          QStringLiteral("(?P<exclude>^(?:%1)(?:$|/)|(?:^|/)(?:%2)(?:$|/)|(?:^|/)(?:%3)/)"
                         "|(?P<excluderemove>^(?:%4)(?:$|/)|(?:^|/)(?:%5)(?:$|/)|(?:^|/)(?:%6)/)")
              .arg(pathExclude, nameExclude, nameDirExclude, pathRemove, nameRemove, nameDirRemove));
    store(pathDirExpressions,
          QStringLiteral("(?P<exclude>^(?:%1|%2)(?:$|/)|(?:^|/)(?:%3|%4)(?:$|/))"
                         "|(?P<excluderemove>^(?:%5|%6)(?:$|/)|(?:^|/)(?:%7|%8)(?:$|/))")
              .arg(pathExclude, pathDirExclude, nameExclude, nameDirExclude, pathRemove, pathDirRemove, nameRemove,
                   nameDirRemove));
}

namespace {
// Which named group of a match decides: exclude, remove, or neither.
LODIX_EXCLUDE_TYPE decision(const QRegularExpressionMatch &match)
{
    if (!match.hasMatch())
        return LODIX_NOT_EXCLUDED;
    if (match.capturedStart(QStringLiteral("exclude")) >= 0)
        return LODIX_EXCLUDE_LIST;
    if (match.capturedStart(QStringLiteral("excluderemove")) >= 0)
        return LODIX_EXCLUDE_AND_REMOVE;
    return LODIX_NOT_EXCLUDED;
}
}

LODIX_EXCLUDE_TYPE ExcludedFiles::fullPatternMatch(const QString &path, ItemType filetype) const
{
    // Callers pass paths relative to the sync root; the lock test needs the file itself.
    const QString absolutePath = path.startsWith(localPath) ? path : localPath + path;
    const auto common = _lodix_excluded_common(path, excludeConflictFiles, absolutePath);
    if (common != LODIX_NOT_EXCLUDED)
        return common;
    if (allExcludesByBase.isEmpty())
        return LODIX_NOT_EXCLUDED;

    const QString relative = path.startsWith(localPath) ? path.mid(localPath.size()) : path;
    QString walk = localPath + relative;
    while (walk.size() > localPath.size()) {
        walk = parentWithSlash(walk);
        const QMap<BasePathString, QRegularExpression> *table = nullptr;
        if (filetype == ItemTypeDirectory)
            table = &pathDirExpressions;
        else if (filetype == ItemTypeFile)
            table = &pathFileExpressions;
        if (!table)
            continue;
        const auto it = table->constFind(walk);
        if (it == table->cend())
            continue;
        const auto result = decision(it->match(path));
        if (result != LODIX_NOT_EXCLUDED)
            return result;
    }
    return LODIX_NOT_EXCLUDED;
}

bool ExcludedFiles::isExcluded(const QString &filePath, const QString &basePath, bool excludeHidden) const
{
    if (!filePath.startsWith(basePath, Utility::fsCasePreserving() ? Qt::CaseInsensitive : Qt::CaseSensitive))
        return true;

    if (excludeHidden) {
        QString p = filePath;
        while (p.size() > basePath.size()) {
            const QString name = QFileInfo(p).fileName();
            if (name != folderExcludeFileName
                && (FileSystem::isFileHidden(p) || name.startsWith(QLatin1Char('.'))))
                return true;
            p = QFileInfo(p).absolutePath();
        }
    }

    const bool isDir = FileSystem::isDir(filePath);
    QString relative = filePath.mid(basePath.size());
    if (relative.endsWith(QLatin1Char('/')))
        relative.chop(1);
    return fullPatternMatch(relative, isDir ? ItemTypeDirectory : ItemTypeFile) != LODIX_NOT_EXCLUDED;
}

LODIX_EXCLUDE_TYPE ExcludedFiles::traversalPatternMatch(const QString &path, ItemType filetype, LockTest lockTest)
{
    const auto common
        = _lodix_excluded_common(path, excludeConflictFiles, lockTest == LockTest::Included ? localPath + path : QString());
    if (common != LODIX_NOT_EXCLUDED)
        return common;

    // A folder's own list is picked up before anything else, so that it
    // counts even when no system or user list is registered.
    if (filetype == ItemTypeDirectory) {
        const QString list = localPath + path + QLatin1Char('/') + folderExcludeFileName;
        if (FileSystem::isReadable(list)) {
            addExcludeFilePath(list);
            reloadExcludeFiles();
        }
    }

    if (allExcludesByBase.isEmpty())
        return LODIX_NOT_EXCLUDED;

    const QMap<BasePathString, QRegularExpression> *nameTable = nullptr;
    const QMap<BasePathString, QRegularExpression> *pathTable = nullptr;
    if (filetype == ItemTypeDirectory) {
        nameTable = &nameDirExpressions;
        pathTable = &pathTraversalDirExpressions;
    } else if (filetype == ItemTypeFile) {
        nameTable = &nameFileExpressions;
        pathTable = &pathTraversalFileExpressions;
    } else {
        return LODIX_NOT_EXCLUDED;
    }

    const QStringView name = FileSystem::lastComponent(path);
    const QString start = localPath + path;

    // Name pass, from the item's folder up to the sync root. Every level is
    // consulted: the lists of a folder add to those above it, they never
    // switch them off, so this agrees with isExcluded().
    bool triggered = false;
    LODIX_EXCLUDE_TYPE result = LODIX_NOT_EXCLUDED;
    forEachApplyingExpression(*nameTable, start, localPath, [&](const QRegularExpression &expression) {
        const auto match = expression.match(name);
        if (!match.hasMatch())
            return false;
        result = decision(match);
        triggered = true;
        return result != LODIX_NOT_EXCLUDED;
    });
    if (result != LODIX_NOT_EXCLUDED)
        return result;
    // No path pattern can match an item whose name matched no trigger.
    if (!triggered)
        return LODIX_NOT_EXCLUDED;

    forEachApplyingExpression(*pathTable, start, localPath, [&](const QRegularExpression &expression) {
        result = decision(expression.match(path));
        return result != LODIX_NOT_EXCLUDED;
    });
    return result;
}
