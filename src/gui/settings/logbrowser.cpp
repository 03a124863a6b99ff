/*
 * Connects a check box and a button to the temporary log folder of the Logger. The check box leads
 * to togglePermanentLogging, which stores the choice through ConfigFile and then brings the
 * running Logger in line with it. The button leads to openLogFolder, which has makeOwnerOnlyPath
 * create the folder before it is opened. The window's geometry is restored at the end of the
 * constructor and saved in closeEvent.
 */
#include "gui/settings/logbrowser.h"

#include "libsync/config/configfile.h"
#include "libsync/config/logger.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QUrl>
#include <QtGui/QAction>
#include <QtGui/QCloseEvent>
#include <QtGui/QDesktopServices>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <sys/stat.h>

namespace FRW {

namespace {
    // Keeps the replacement opener in a function-local static, so setFolderOpenerForTesting and
    // openLogFolder share one object. It is empty until a test sets it, and openLogFolder then
    // uses the desktop's own handler.
    std::function<void(const QString &)> &folderOpener()
    {
        static std::function<void(const QString &)> opener;
        return opener;
    }

    QLabel *wrappedLabel(const QString &text, QWidget *parent)
    {
        auto *label = new QLabel(text, parent);
        label->setWordWrap(true);
        label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::MinimumExpanding);
        return label;
    }
}

LogBrowser::LogBrowser(QWidget *parent)
    : QDialog(parent)
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setObjectName(QStringLiteral("LogBrowser"));
    setWindowTitle(tr("Log Output"));
    setMinimumWidth(600);

    auto *layout = new QVBoxLayout(this);
    auto *intro = wrappedLabel(tr("The client can write debug logs to a temporary folder. These logs are very helpful for diagnosing problems.\n"
                                  "Since log files can get large, the client will start a new one for each sync run and compress older ones. "
                                  "It will also delete log files after a couple of hours to avoid consuming too much disk space.\n"
                                  "If enabled, logs will be written to %1")
                                   .arg(Logger::instance()->temporaryFolderLogDirPath()),
        this);
    intro->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(intro);

    auto *enable = new QCheckBox(tr("Enable logging to temporary folder"), this);
    enable->setObjectName(QStringLiteral("enableLoggingButton"));
    enable->setChecked(ConfigFile().automaticLogDir());
    // Connected after setChecked, so showing the stored state does not run togglePermanentLogging
    // and write the setting again.
    connect(enable, &QCheckBox::toggled, this, &LogBrowser::togglePermanentLogging);
    layout->addWidget(enable);

    layout->addWidget(wrappedLabel(tr("This setting persists across client restarts.\n"
                                      "Note that using any logging command line options will override this setting."),
        this));

    auto *openFolder = new QPushButton(tr("Open folder"), this);
    openFolder->setObjectName(QStringLiteral("openFolderButton"));
    connect(openFolder, &QPushButton::clicked, this, &LogBrowser::openLogFolder);
    layout->addWidget(openFolder);
    layout->addStretch();

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons->button(QDialogButtonBox::Close), &QPushButton::clicked, this, &QWidget::close);
    layout->addWidget(buttons);

    setModal(false);
    auto *closeAction = new QAction(this);
    closeAction->setShortcut(QKeySequence(Qt::Key_F12));
    connect(closeAction, &QAction::triggered, this, &QWidget::close);
    addAction(closeAction);

    ConfigFile().restoreGeometry(this);
}

LogBrowser::~LogBrowser() = default;

void LogBrowser::setFolderOpenerForTesting(std::function<void(const QString &)> opener)
{
    folderOpener() = std::move(opener);
}

// Returns true when the path is a directory at the end, whether it was made here or existed
// before.
bool LogBrowser::makeOwnerOnlyPath(const QString &path)
{
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QStringList missing;
    // Walks up to the nearest existing ancestor and puts each missing folder in front, so the list
    // runs from the outermost to the innermost. With /a present, /a/b/c gives /a/b and then
    // /a/b/c; mkdir creates one level at a time and needs that order.
    for (QString walk = absolute; !QFileInfo::exists(walk); walk = QFileInfo(walk).path())
        missing.prepend(walk);
    for (const QString &folder : std::as_const(missing)) {
        // A failed mkdir is accepted when the folder is there anyway, for example because another
        // process made it in the meantime.
        if (::mkdir(QFile::encodeName(folder).constData(), S_IRWXU) != 0 && !QFileInfo(folder).isDir())
            return false;
    }
    return QFileInfo(absolute).isDir();
}

void LogBrowser::openLogFolder()
{
    const QString path = Logger::instance()->temporaryFolderLogDirPath();
    // Without a usable folder nothing is opened.
    if (!makeOwnerOnlyPath(path))
        return;
    if (folderOpener())
        folderOpener()(path);
    else
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void LogBrowser::togglePermanentLogging(bool enabled)
{
    ConfigFile().setAutomaticLogDir(enabled);
    Logger *logger = Logger::instance();
    // When the logger already writes to a file, switching on changes only the stored setting.
    // Otherwise the folder is set up first and then a log file is started.
    if (!enabled) {
        logger->disableTemporaryFolderLogDir();
    } else if (!logger->isLoggingToFile()) {
        logger->setupTemporaryFolderLogDir();
        logger->enterNextLogFile(QStringLiteral("brimvale.log"), Logger::LogType::Log);
    }
}

void LogBrowser::closeEvent(QCloseEvent *event)
{
    ConfigFile().saveGeometry(this);
    QDialog::closeEvent(event);
}

}
