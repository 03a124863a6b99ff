/*
 * Builds the wizard and its local-folder page in code. The chooser writes the picked path into a
 * read-only line edit and emits completeChanged(), whereupon the wizard asks isComplete(), which
 * has the folder manager check the path and shows or hides the warning. Cancelling the first
 * chooser travels through initialFolderSelectionCanceled() to the wizard's reject(). The wizard
 * also watches its pages' layout requests and its own size, so that wrapped text gets the height
 * it needs.
 */
#include "gui/folderwizard/folderwizard.h"

#include "common/utility.h"
#include "gui/folderwizard/folderwizardremotepath.h"
#include "gui/folderwizard/folderwizardselectivesync.h"
#include "gui/folders/folderman.h"
#include "libsync/account/creds/abstractcredentials.h"
#include "libsync/config/theme.h"
#include "gui/guitheme.h"

#include <QtCore/QDir>
#include <QtCore/QEvent>
#include <QtCore/QStandardPaths>
#include <QtCore/QTimer>
#include <QtGui/QResizeEvent>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

namespace FRW {

namespace {
    // The static is filled with the Qt dialog on first use. It is returned by reference, so
    // setDirectoryChooser() replaces it for all pages from then on.
    FolderWizardLocalPath::DirectoryChooser &directoryChooser()
    {
        static FolderWizardLocalPath::DirectoryChooser chooser = [](QWidget *parent, const QString &caption, const QString &start) {
            return QFileDialog::getExistingDirectory(parent, caption, start, QFileDialog::ShowDirsOnly);
        };
        return chooser;
    }
}

QPalette warningLabelPalette(const QPalette &palette)
{
    QPalette result = palette;
    const QColor colour = GuiTheme::instance()->darkMode() ? QColor(63, 63, 0, 255) : QColor(255, 255, 192, 255);
    // Both background roles are set in all three colour groups, so the colour also holds in an
    // inactive window or on a disabled label. The text colours stay those of the palette passed
    // in.
    for (const QPalette::ColorRole role : {QPalette::Window, QPalette::Base}) {
        for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            result.setBrush(group, role, QBrush(colour));
    }
    return result;
}

// Takes plain text and escapes each warning itself, so callers must not escape beforehand; the
// result can go into a rich-text label as it is.
QString FormatWarningsWizardPage::htmlForWarnings(const QStringList &warnings)
{
    if (warnings.isEmpty())
        return {};
    if (warnings.size() == 1)
        return Utility::escape(warnings.first());
    QString html = QStringLiteral("<ul>");
    for (const QString &warning : warnings)
        html += QStringLiteral("<li>%1</li>").arg(Utility::escape(warning));
    return html + QStringLiteral("</ul>");
}

void FolderWizardLocalPath::setDirectoryChooser(DirectoryChooser chooser)
{
    directoryChooser() = std::move(chooser);
}

FolderWizardLocalPath::FolderWizardLocalPath(const AccountPtr &account)
    : _account(account)
{
    setObjectName(QStringLiteral("FolderWizardSourcePage"));
    auto *grid = new QGridLayout(this);
    grid->setObjectName(QStringLiteral("gridLayout_2"));
    auto *group = new QGroupBox(tr("Pick a local folder on your computer to sync"), this);
    group->setObjectName(QStringLiteral("groupBox"));
    auto *groupGrid = new QGridLayout(group);
    groupGrid->setObjectName(QStringLiteral("gridLayout"));
    auto *row = new QHBoxLayout;
    row->setObjectName(QStringLiteral("horizontalLayout_2"));
    _localFolderLineEdit = new QLineEdit(group);
    _localFolderLineEdit->setObjectName(QStringLiteral("localFolderLineEdit"));
    _localFolderLineEdit->setReadOnly(true);
    _localFolderChooseBtn = new QPushButton(tr("&Choose …"), group);
    _localFolderChooseBtn->setObjectName(QStringLiteral("localFolderChooseBtn"));
    row->addWidget(_localFolderLineEdit);
    row->addWidget(_localFolderChooseBtn);
    groupGrid->addLayout(row, 0, 0);
    grid->addWidget(group, 0, 0);
    _warnLabel = new QLabel(this);
    _warnLabel->setObjectName(QStringLiteral("warnLabel"));
    _warnLabel->setAutoFillBackground(true);
    _warnLabel->setFrameShape(QFrame::StyledPanel);
    _warnLabel->setMargin(3);
    grid->addWidget(_warnLabel, 1, 0);
    grid->addItem(new QSpacerItem(349, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), 2, 0);

    // The star marks the field as mandatory and is not part of its name.
    registerField(QStringLiteral("sourceFolder*"), _localFolderLineEdit);
    connect(_localFolderChooseBtn, &QPushButton::clicked, this, &FolderWizardLocalPath::slotChooseLocalFolder);
    _localFolderChooseBtn->setToolTip(tr("Click to select a local folder to sync."));
    _localFolderLineEdit->setToolTip(tr("Enter the path to the local folder."));
    _warnLabel->setTextFormat(Qt::RichText);
    _warnLabel->hide();
    _warnLabel->setPalette(warningLabelPalette(_warnLabel->palette()));
}

FolderWizardLocalPath::~FolderWizardLocalPath() = default;

void FolderWizardLocalPath::initializePage()
{
    _warnLabel->hide();
    // The zero timer opens the chooser once control is back in the event loop, not in the middle
    // of the page change. This happens on each entry until a folder has been chosen.
    if (_autoOpenChooser)
        QTimer::singleShot(0, this, &FolderWizardLocalPath::slotChooseLocalFolder);
}

// The base class would reset the page's field here; without that call the chosen folder is kept.
void FolderWizardLocalPath::cleanupPage()
{
    _warnLabel->hide();
}

// Sets the warning label as a side effect, so the text shown matches the latest check. The path is
// turned back to forward slashes first, because the line edit holds it with native separators.
bool FolderWizardLocalPath::isComplete() const
{
    QUrl url = _account->url();
    if (AbstractCredentials *creds = _account->credentials())
        url.setUserName(creds->user());
    const QString message = FolderMan::instance()->checkPathValidityForNewFolder(QDir::fromNativeSeparators(_localFolderLineEdit->text()), url).second;
    _warnLabel->setWordWrap(true);
    if (message.isEmpty()) {
        _warnLabel->hide();
        _warnLabel->clear();
        return true;
    }
    _warnLabel->show();
    _warnLabel->setText(htmlForWarnings({message}));
    return false;
}

void FolderWizardLocalPath::slotChooseLocalFolder()
{
    const bool firstTime = _autoOpenChooser;
    const QString chosen = directoryChooser()(this, tr("Select the source folder"), QStandardPaths::writableLocation(QStandardPaths::HomeLocation));
    if (!chosen.isEmpty()) {
        _localFolderLineEdit->setText(QDir::toNativeSeparators(chosen));
        _autoOpenChooser = false;
    } else if (firstTime) {
        // As long as no folder has been chosen, a cancelled chooser ends the wizard; a later
        // cancel keeps the earlier path.
        emit initialFolderSelectionCanceled();
    }
    emit completeChanged();
}

void FolderWizardLocalPath::changeEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
    case QEvent::ThemeChange:
        // The colour depends on dark mode, which may have changed with the theme, so it is worked
        // out again.
        _warnLabel->setPalette(warningLabelPalette(_warnLabel->palette()));
        break;
    default:
        break;
    }
    FormatWarningsWizardPage::changeEvent(event);
}

FolderWizard::FolderWizard(const AccountPtr &account, QWidget *parent)
    : QWizard(parent)
    , _localPage(new FolderWizardLocalPath(account))
    , _selectiveSyncPage(new FolderWizardSelectiveSync(account))
{
    setObjectName(QStringLiteral("folderWizard"));
    setWizardStyle(QWizard::ModernStyle);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setPage(0, _localPage);
    _localPage->installEventFilter(this);
    // QWizard moves on to the next higher page id, so without page 1 it goes from 0 straight to 2.
    // In that case remotePage() returns null.
    if (!Theme::instance()->singleSyncFolder()) {
        _remotePage = new FolderWizardRemotePath(account);
        setPage(1, _remotePage);
        _remotePage->installEventFilter(this);
    }
    setPage(2, _selectiveSyncPage);
    setWindowTitle(tr("Add Folder Sync Connection"));
    setOptions(QWizard::CancelButtonOnLeft);
    setButtonText(QWizard::FinishButton, tr("Add Sync Connection"));
    connect(_localPage, &FolderWizardLocalPath::initialFolderSelectionCanceled, this, &QWizard::reject);
}

FolderWizard::~FolderWizard() = default;

bool FolderWizard::eventFilter(QObject *watched, QEvent *event)
{
    // The zero timer lets the page handle its request first; the event itself is passed on, not
    // swallowed.
    if (event->type() == QEvent::LayoutRequest) {
        // Setting the title format again makes the wizard lay itself out anew.
        QTimer::singleShot(0, this, [this] { setTitleFormat(titleFormat()); });
    }
    return QWizard::eventFilter(watched, event);
}

void FolderWizard::resizeEvent(QResizeEvent *event)
{
    QWizard::resizeEvent(event);
    QWizardPage *page = currentPage();
    if (!page)
        return;
    // Wrapped text needs more height the narrower the page is. If the page asks for 320 pixels at
    // its present width but is 300 high, its minimum height becomes 320 and the wizard lays itself
    // out again. A page without a width-dependent height returns -1, and nothing changes.
    const int height = page->heightForWidth(page->width());
    if (page->height() < height) {
        page->setMinimumSize(page->minimumSizeHint().width(), height);
        setTitleFormat(titleFormat());
    }
}

}
