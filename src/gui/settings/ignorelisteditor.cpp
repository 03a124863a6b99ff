/*
 * Builds a dialog with a switch for hidden files above an editable table of ignore patterns. The
 * constructor fills the table in a fixed order, first the read-only defaults and then the user's
 * list file, so the defaults sit on top. Edits live only in the widgets: OK writes the table to
 * the user's list and hands the switch state to FolderMan, while Cancel drops them. Restore
 * Defaults refills the table but still needs OK to be saved.
 */
#include "gui/settings/ignorelisteditor.h"

#include "gui/folders/folderman.h"
#include "gui/settings/ignorelisttablewidget.h"
#include "gui/settings/settingsform_p.h"
#include "libsync/config/configfile.h"

#include <QtCore/QDir>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QPushButton>

namespace FRW {

using namespace SettingsForm;

namespace {
    // Returns a titled frame and passes back, through contentsLayout, the layout of the inner
    // widget that callers fill. The names matter beyond lookup: the style sheet set in the
    // constructor selects the frames and their contents by object name. The inner widgets are
    // children of the frame, so Qt frees them along with it.
    QFrame *panel(QWidget *parent, const char *name, const char *layoutName, const char *titleName, const QString &title,
        const char *contentsName, QBoxLayout **contentsLayout)
    {
        auto *frame = new QFrame(parent);
        frame->setObjectName(QLatin1String(name));
        frame->setFrameShape(QFrame::NoFrame);
        auto *layout = new QVBoxLayout(frame);
        layout->setObjectName(QLatin1String(layoutName));
        auto *heading = label(frame, titleName, title);
        QFont bold = heading->font();
        bold.setWeight(QFont::Bold);
        heading->setFont(bold);
        layout->addWidget(heading);
        auto *contents = new QWidget(frame);
        contents->setObjectName(QLatin1String(contentsName));
        auto *inner = new QVBoxLayout(contents);
        inner->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(contents);
        frame->setAutoFillBackground(true);
        frame->setAttribute(Qt::WA_StyledBackground, true);
        contents->setAutoFillBackground(false);
        contents->setAttribute(Qt::WA_StyledBackground, false);
        contents->setContentsMargins(0, 0, 0, 0);
        *contentsLayout = inner;
        return frame;
    }
}

IgnoreListEditor::IgnoreListEditor(QWidget *parent)
    : QDialog(parent)
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("FRW__IgnoreListEditor"));
    resize(555, 609);
    setWindowTitle(tr("Ignored Files Editor"));
    auto *dialogLayout = new QVBoxLayout(this);
    dialogLayout->setObjectName(QStringLiteral("dialogLayout"));

    QBoxLayout *globalContents = nullptr;
    auto *global = panel(this, "globalIgnoreSettingsPanel", "globalIgnoreSettingsPanelLayout", "globalIgnoreSettingsPanelTitle",
        tr("Global Ignore Settings"), "globalIgnoreSettingsPanelContents", &globalContents);
    global->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    globalContents->setObjectName(QStringLiteral("globalIgnoreSettingsLayout"));
    _syncHiddenFiles = switchRow(global, globalContents, "syncHiddenFilesRow", "syncHiddenFilesLabel", tr("Sync hidden files"),
        "syncHiddenFilesCheckBox");
    dialogLayout->addWidget(global);

    QBoxLayout *patternContents = nullptr;
    auto *patterns = panel(this, "ignoredPatternsPanel", "ignoredPatternsPanelLayout", "ignoredPatternsPanelTitle",
        tr("Files Ignored by Patterns"), "ignoredPatternsPanelContents", &patternContents);
    QSizePolicy expanding(QSizePolicy::Preferred, QSizePolicy::Expanding);
    expanding.setVerticalStretch(1);
    patterns->setSizePolicy(expanding);
    // panel() hands back only the frame and the inner layout, so the contents widget is fetched by
    // name; the string must match the contents name given to panel() above.
    patterns->findChild<QWidget *>(QStringLiteral("ignoredPatternsPanelContents"))->setSizePolicy(expanding);
    patternContents->setObjectName(QStringLiteral("ignoredPatternsLayout"));
    _table = new IgnoreListTableWidget(patterns);
    _table->setObjectName(QStringLiteral("ignoreTableWidget"));
    patternContents->addWidget(_table);
    dialogLayout->addWidget(patterns, 1);

    _buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::RestoreDefaults, this);
    _buttonBox->setObjectName(QStringLiteral("buttonBox"));
    dialogLayout->addWidget(_buttonBox);
    connect(_buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(_buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);

    setStyleSheet(QStringLiteral(
        "QFrame#globalIgnoreSettingsPanel, QFrame#ignoredPatternsPanel { background: palette(alternate-base); border: none; "
        "border-radius: 12px; margin: 0px; padding: 6px; }"
        "QWidget#globalIgnoreSettingsPanelContents, QWidget#ignoredPatternsPanelContents { background: transparent; }"));

    ConfigFile cfg;
    _readOnlyTooltip = tr("This entry is provided by the system at \"%1\" and cannot be modified in this view.")
                           .arg(QDir::toNativeSeparators(cfg.excludeFile(ConfigFile::SystemListScope)));
    // Has to come before addReadOnlyDefaults(), because addPattern() puts the tooltip on each
    // read-only row as it is created.
    _table->setReadOnlyTooltip(_readOnlyTooltip);
    addReadOnlyDefaults();
    const QString userList = cfg.excludeFile(ConfigFile::UserListScope);
    _table->readIgnoreFile(userList, false);

    // userList is captured by value since it is a local of the constructor and the lambda runs
    // later, when the dialog is accepted.
    connect(this, &QDialog::accepted, this, [this, userList] {
        _table->slotWriteIgnoreFile(userList);
        FolderMan::instance()->setIgnoreHiddenFiles(ignoreHiddenFiles());
    });
    connect(_buttonBox, &QDialogButtonBox::clicked, this, &IgnoreListEditor::slotRestoreDefaults);
    _syncHiddenFiles->setChecked(!FolderMan::instance()->ignoreHiddenFiles());
}

IgnoreListEditor::~IgnoreListEditor() = default;

// The constant readOnlyDefaultRows in the table widget counts these three entries, so a pattern
// added or removed here needs the same change there.
const QStringList &IgnoreListEditor::readOnlyDefaultPatterns()
{
    static const QStringList patterns = {QStringLiteral(".lodix_journal.db*"), QStringLiteral("._sync_*.db*"), QStringLiteral(".sync_*.db*")};
    return patterns;
}

void IgnoreListEditor::addReadOnlyDefaults()
{
    for (const QString &pattern : readOnlyDefaultPatterns())
        _table->addPattern(pattern, false, true);
}

// The switch says "sync" while FolderMan is told "ignore", so the value is negated here and
// likewise where the constructor sets the switch.
bool IgnoreListEditor::ignoreHiddenFiles() const
{
    return !_syncHiddenFiles->isChecked();
}

// Runs for a click on OK and Cancel too, hence the role test. The hidden files switch is left as
// it is.
void IgnoreListEditor::slotRestoreDefaults(QAbstractButton *button)
{
    if (_buttonBox->buttonRole(button) != QDialogButtonBox::ResetRole)
        return;
    _table->slotRemoveAllItems();
    addReadOnlyDefaults();
    // The system list is read as editable rows, so after OK its patterns are written to the user's
    // own file.
    _table->readIgnoreFile(ConfigFile().excludeFile(ConfigFile::SystemListScope), false);
}

}
