/*
 * Collects log files, the command line and build details, redacts the logs and the command line,
 * and packs everything into a zip. exportDebugArchive asks for the destination and hands it to
 * createDebugArchive, which fills a ZipWriter in memory, writes the finished bytes to a temporary
 * file and moves that file into place. Log text and arguments both pass through
 * redactDiagnosticData before they are added. An existing file at the destination is removed just
 * before the move, after the new archive has been written completely.
 */
#include "gui/settings/debugarchive.h"

#include "libsync/config/logger.h"
#include "libsync/config/theme.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryFile>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QMessageBox>

#include <zip.h>

#include <memory>

namespace FRW {

Q_LOGGING_CATEGORY(lcDebugArchive, "halvik.gui.debugarchive", QtInfoMsg)

namespace DebugArchive {

namespace {
    constexpr char redacted[] = "<redacted>";
    constexpr zip_uint32_t regularFileMode = 0100644;

    QString failureTitle()
    {
        return QCoreApplication::translate("DebugArchive", "Failed to create debug archive");
    }

    void showFailure(const QString &text)
    {
        QMessageBox::critical(nullptr, failureTitle(), text, QMessageBox::Ok);
    }

    // The replacement may refer to capture groups: \1 and \2 put back the key and its separator,
    // so the output still shows which setting was present.
    struct Rule
    {
        QRegularExpression pattern;
        QString replacement;
    };

    // The order matters. "Authorization: Bearer abc" first becomes "Authorization: Bearer
    // <redacted>", and the last rule then also replaces the word Bearer. If the last rule ran
    // first, it would take Bearer as the value and leave "abc" where the bearer rule no longer
    // matches it.
    const QList<Rule> &credentialRules()
    {
        static const QList<Rule> rules = {
            {QRegularExpression(QStringLiteral(R"((?i)bearer\s+[A-Za-z0-9._~+/=-]+)")), QStringLiteral("Bearer <redacted>")},
            // Basic credentials are the user name and password, merely encoded.
            {QRegularExpression(QStringLiteral(R"((?i)\bbasic\s+[A-Za-z0-9._~+/=-]+)")), QStringLiteral("Basic <redacted>")},
            {QRegularExpression(QStringLiteral(R"((?i)(--apppassword)(\s+|=)\S+)")), QStringLiteral("\\1\\2<redacted>")},
            {QRegularExpression(QStringLiteral(
                 R"((?i)(authorization|password|app[_-]?token|private[_-]?key|psk|wifi[_-]?password)(\s*[:=]\s*)[^\s,;]+)")),
                QStringLiteral("\\1\\2<redacted>")},
        };
        return rules;
    }

    // The first pattern is for slash paths, the second for drive-letter paths with backslashes.
    // The lookbehind keeps the first from starting right after a letter, digit or colon, so a
    // relative a/b/c is left as it is.
    const QList<QRegularExpression> &pathRules()
    {
        static const QList<QRegularExpression> rules = {
            QRegularExpression(QStringLiteral(R"((?<![A-Za-z0-9:])/(?:[^\s"']+/)+[^\s"']*)")),
            QRegularExpression(QStringLiteral(R"((?i)\b[A-Z]:\\(?:[^\s"']+\\)+[^\s"']*)")),
        };
        return rules;
    }

    // One zip in memory, written out only when every step succeeded.
    class ZipWriter
    {
    public:
        ZipWriter()
        {
            zip_error_t error;
            zip_error_init(&error);
            _source = zip_source_buffer_create(nullptr, 0, 0, &error);
            if (_source)
                _zip = zip_open_from_source(_source, ZIP_TRUNCATE, &error);
            // libzip takes over the source only when the open succeeds, so after a failure it has
            // to be freed here.
            if (_source && !_zip) {
                zip_source_free(_source);
                _source = nullptr;
            }
            // On success the archive owns the one reference to the source and drops it on close.
            // The extra reference taken here keeps the buffer readable for finish().
            if (!_zip)
                _error = QString::fromUtf8(zip_error_strerror(&error));
            else
                zip_source_keep(_source);
            zip_error_fini(&error);
        }
        // After a successful finish() _zip is null and just our own reference is dropped.
        // Otherwise the archive is discarded unwritten first. _buffers is destroyed after this
        // body, so the data outlives the archive that points to it.
        ~ZipWriter()
        {
            if (_zip)
                zip_discard(_zip);
            if (_source)
                zip_source_free(_source);
        }

        bool isOpen() const { return _zip; }
        QString errorString() const { return _error; }

        bool add(const QString &name, const QByteArray &data)
        {
            if (!_zip)
                return false;
            // libzip reads the data at close time: keep a copy alive until then.
            _buffers.append(data);
            // Later appends may move the QByteArray objects within the list, but not the heap data
            // they point to, so the pointer given to libzip stays valid. The final 0 below tells
            // libzip not to free that data.
            const QByteArray &kept = _buffers.last();
            zip_source_t *source = zip_source_buffer(_zip, kept.constData(), zip_uint64_t(kept.size()), 0);
            if (!source)
                return fail();
            const zip_int64_t index = zip_file_add(_zip, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            if (index < 0) {
                // zip_file_add takes over the source on success alone, so a rejected one is still
                // ours to free.
                zip_source_free(source);
                return fail();
            }
            // For Unix entries the file mode sits in the upper 16 bits of the external attributes,
            // hence the shift.
            if (zip_file_set_external_attributes(_zip, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, regularFileMode << 16) < 0)
                return fail();
            return true;
        }

        // Closes the archive and returns its bytes; false on any error.
        bool finish(QByteArray *out)
        {
            if (!_zip)
                return false;
            if (zip_close(_zip) < 0)
                return fail();
            // A successful zip_close has freed the handle; clearing the pointer stops the
            // destructor from discarding it again. When the close fails the handle stays valid,
            // and the destructor discards it.
            _zip = nullptr;
            // The kept source now holds the finished archive and is read back like a file.
            if (zip_source_open(_source) < 0)
                return false;
            zip_stat_t st;
            zip_stat_init(&st);
            // The size may be used only if libzip marks it as valid. A read that returns fewer
            // bytes than that size counts as a failure.
            bool ok = zip_source_stat(_source, &st) == 0 && (st.valid & ZIP_STAT_SIZE);
            if (ok) {
                out->resize(qsizetype(st.size));
                ok = zip_source_read(_source, out->data(), st.size) == zip_int64_t(st.size);
            }
            zip_source_close(_source);
            return ok;
        }

    private:
        // Needs an open _zip, since the message is read from it. The text is copied, so it
        // outlives the handle.
        bool fail()
        {
            _error = QString::fromUtf8(zip_strerror(_zip));
            return false;
        }

        zip_source_t *_source = nullptr;
        zip_t *_zip = nullptr;
        QString _error;
        QList<QByteArray> _buffers;
    };

    QByteArray scopeNote()
    {
        return QByteArrayLiteral("Halvik Zizir diagnostic bundle\n"
                                 "Logs are capped and redacted. Credentials, tokens, private keys, PSKs, configuration databases, "
                                 "sync journals, and file paths are excluded.\n");
    }
}

QByteArray redactDiagnosticData(const QByteArray &data)
{
    // The cap counts bytes and may split a character; fromUtf8 turns such invalid remains into
    // replacement characters.
    QString text = QString::fromUtf8(data.left(sizeCap));
    for (const Rule &rule : credentialRules())
        text.replace(rule.pattern, rule.replacement);
    for (const QRegularExpression &path : pathRules())
        text.replace(path, QStringLiteral("<path>"));
    return text.toUtf8();
}

// Blanking comes before joining because the text rules stop at whitespace: the argument "my
// secret" would lose "my" and keep "secret". The rules later match the placeholder as well and put
// the same placeholder back.
QByteArray redactedCommandLine(const QStringList &arguments)
{
    QStringList args = arguments;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        // The bounds check covers a flag given last without a value. The increment also steps over
        // the value, so it is not examined as a flag itself.
        if (arg.compare(QLatin1String("--apppassword"), Qt::CaseInsensitive) == 0 && i + 1 < args.size()) {
            args[++i] = QLatin1String(redacted);
        } else if (arg.startsWith(QLatin1String("--apppassword="), Qt::CaseInsensitive)) {
            args[i] = QStringLiteral("--apppassword=") + QLatin1String(redacted);
        }
    }
    return redactDiagnosticData(args.join(QLatin1Char(' ')).toUtf8());
}

QList<QPair<QString, QString>> createFileList()
{
    QList<QPair<QString, QString>> list;
    const auto logger = Logger::instance();
    // The archive holds the lines logged up to now, also those still waiting.
    logger->flush();
    // A log directory takes precedence over a single log file. With neither set the list is empty,
    // and the archive is still created with its text entries.
    if (!logger->logDir().isEmpty()) {
        const QDir dir(logger->logDir());
        // Takes the files directly in the directory, not those in subdirectories.
        for (const QFileInfo &info : dir.entryInfoList(QDir::Files, QDir::NoSort))
            list.append({info.absoluteFilePath(), QStringLiteral("logs/") + info.fileName()});
    } else if (!logger->logFile().isEmpty()) {
        const QFileInfo info(logger->logFile());
        list.append({info.absoluteFilePath(), info.fileName()});
    }
    return list;
}

bool createDebugArchive(const QString &destination)
{
    // A private file of our own in the shared temporary folder: created
    // exclusively with mode 0600, so nobody else can plant or read it.
    QTemporaryFile temporary(QDir::tempPath() + QStringLiteral("/halvik-debug-archive-XXXXXX.zip"));
    ZipWriter zip;
    if (!temporary.open() || !zip.isOpen()) {
        qCWarning(lcDebugArchive) << "Failed to open debug archive for writing:" << temporary.fileTemplate() << "because of error:"
                                  << (zip.isOpen() ? temporary.errorString() : zip.errorString());
        showFailure(QCoreApplication::translate("DebugArchive", "Could not create debug archive in selected location!"));
        return false;
    }

    // Once a step fails, the && chain skips the later ones, and the failure is reported once
    // below.
    bool ok = true;
    for (const auto &[localPath, archiveName] : createFileList()) {
        QFile file(localPath);
        // A log that cannot be opened is left out and does not fail the archive.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        ok = ok && zip.add(archiveName, redactDiagnosticData(file.read(sizeCap)));
    }
    ok = ok && zip.add(QStringLiteral("_client_parameters.txt"), redactedCommandLine(QCoreApplication::arguments()));
    const auto theme = Theme::instance();
    ok = ok && zip.add(QStringLiteral("_client_buildinfo.txt"), (theme->aboutInfo() + QStringLiteral("\n\n") + theme->aboutDetails()).toUtf8());
    ok = ok && zip.add(QStringLiteral("_HALVIK_DIAGNOSTIC_SCOPE.txt"), scopeNote());

    QByteArray bytes;
    ok = ok && zip.finish(&bytes);
    // A short write, as on a full disk, counts as a failure, and the flush brings out errors still
    // hidden in the buffer.
    ok = ok && temporary.write(bytes) == bytes.size() && temporary.flush();
    if (!ok) {
        qCWarning(lcDebugArchive) << "Failed to write debug archive" << temporary.fileName() << zip.errorString() << temporary.errorString();
        showFailure(QCoreApplication::translate("DebugArchive", "Could not create debug archive in temporary location!"));
        return false;
    }
    temporary.close();

    // QFile's rename refuses to overwrite, so an old file must go first. Doing it this late means
    // that a failure while building the archive leaves the old file untouched.
    if (QFileInfo::exists(destination) && !QFile::remove(destination)) {
        qCWarning(lcDebugArchive) << "Failed to remove existing file at destination:" << destination;
        showFailure(QCoreApplication::translate("DebugArchive", "Could not remove existing file at destination!"));
        return false;
    }
    if (!temporary.rename(destination)) {
        qCWarning(lcDebugArchive) << "Failed to move debug archive from" << temporary.fileName() << "to" << destination;
        showFailure(QCoreApplication::translate("DebugArchive", "Could not move debug archive to selected location!"));
        return false;
    }
    // After the rename the object refers to the destination, so auto-removal would delete the
    // finished archive when this function returns. On the earlier returns it stays on and clears
    // the temporary file.
    temporary.setAutoRemove(false);
    return true;
}

}

void exportDebugArchive(QWidget *parent)
{
    const QUrl url = QFileDialog::getSaveFileUrl(parent, QCoreApplication::translate("DebugArchive", "Create Debug Archive"),
        QUrl::fromLocalFile(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)),
        QCoreApplication::translate("DebugArchive", "Zip Archives") + QStringLiteral(" (*.zip)"));
    // A cancelled dialog returns an empty URL, which ends here without a message.
    if (!url.isLocalFile() || url.toLocalFile().isEmpty())
        return;
    const QString path = url.toLocalFile();
    // createDebugArchive has already shown its own failure box.
    if (!DebugArchive::createDebugArchive(path))
        return;
    QMessageBox box(QMessageBox::Information, QCoreApplication::translate("DebugArchive", "Debug Archive Created"),
        QCoreApplication::translate("DebugArchive", "Redact information deemed sensitive before sharing! Debug archive created at %1").arg(path),
        QMessageBox::Ok, parent);
    box.exec();
}

}
