/*
 * Shows ignore patterns as table rows and converts them from and to the lines of an exclude-list
 * file. Rows come from readIgnoreFile(), from the Add button or from a direct addPattern() call,
 * and all pass through addPattern(). The enabled flag of the pattern cell is the only record that
 * a row is editable: the Remove button and serialized() both test it. Nothing reaches the disk
 * until slotWriteIgnoreFile() is called.
 */
#include "gui/settings/ignorelisttablewidget.h"

#include "gui/folders/folder.h"
#include "gui/folders/folderman.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryFile>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QInputDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTableWidget>

#include <cstdio>
#include <unistd.h>

namespace FRW {

namespace {
    constexpr int patternCol = 0;
    constexpr int deletableCol = 1;
    // Written by older versions as a marker; never shown and never written again.
    const QString legacyMarker = QStringLiteral("\\#*#");
    constexpr int readOnlyDefaultRows = 3;
}

IgnoreListTableWidget::IgnoreListTableWidget(QWidget *parent)
    : QWidget(parent)
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("FRW__IgnoreListTableWidget"));
    resize(342, 378);
    auto *grid = new QGridLayout(this);
    grid->setObjectName(QStringLiteral("gridLayout_2"));
    _table = new QTableWidget(0, 2, this);
    _table->setObjectName(QStringLiteral("tableWidget"));
    _table->setHorizontalHeaderLabels({tr("Pattern"), tr("Allow Deletion")});
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    policy.setVerticalStretch(1);
    _table->setSizePolicy(policy);
    _table->setMinimumHeight(120);
    _table->setSelectionMode(QAbstractItemView::SingleSelection);
    _table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // The table spans grid rows 0 to 3 beside the three buttons and a spacer that pushes them up;
    // the description fills row 4 across both columns.
    grid->addWidget(_table, 0, 0, 4, 1);
    _addButton = new QPushButton(tr("Add"), this);
    _addButton->setObjectName(QStringLiteral("addPushButton"));
    _removeButton = new QPushButton(tr("Remove"), this);
    _removeButton->setObjectName(QStringLiteral("removePushButton"));
    _removeAllButton = new QPushButton(tr("Remove all"), this);
    _removeAllButton->setObjectName(QStringLiteral("removeAllPushButton"));
    grid->addWidget(_addButton, 0, 1);
    grid->addWidget(_removeButton, 1, 1);
    grid->addWidget(_removeAllButton, 2, 1);
    grid->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 3, 1);
    _descriptionLabel = new QLabel(this);
    _descriptionLabel->setObjectName(QStringLiteral("descriptionLabel"));
    _descriptionLabel->setTextFormat(Qt::PlainText);
    _descriptionLabel->setWordWrap(true);
    grid->addWidget(_descriptionLabel, 4, 0, 1, 2);

    _descriptionLabel->setText(tr("Files or folders matching a pattern will not be synchronized.") + QStringLiteral("\n\n")
        + tr("Items where deletion is allowed will be deleted if they prevent a directory from being removed. This is useful for meta data."));
    _removeButton->setEnabled(false);

    connect(_table, &QTableWidget::itemSelectionChanged, this, &IgnoreListTableWidget::slotItemSelectionChanged);
    connect(_removeButton, &QPushButton::clicked, this, &IgnoreListTableWidget::slotRemoveCurrentItem);
    connect(_addButton, &QPushButton::clicked, this, &IgnoreListTableWidget::slotAddPattern);
    connect(_removeAllButton, &QPushButton::clicked, this, &IgnoreListTableWidget::slotRemoveAllItems);

    _table->resizeColumnsToContents();
    _table->horizontalHeader()->setSectionResizeMode(patternCol, QHeaderView::Stretch);
    _table->verticalHeader()->setVisible(false);
}

IgnoreListTableWidget::~IgnoreListTableWidget() = default;

// Appends a row without looking for duplicates and returns its index. A read-only row loses the
// enabled flag on both cells, so neither its text nor its check box can be changed.
int IgnoreListTableWidget::addPattern(const QString &pattern, bool deletable, bool readOnly)
{
    const int row = _table->rowCount();
    _table->setRowCount(row + 1);
    auto *patternItem = new QTableWidgetItem(pattern);
    _table->setItem(row, patternCol, patternItem);
    auto *deletableItem = new QTableWidgetItem;
    deletableItem->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    deletableItem->setCheckState(deletable ? Qt::Checked : Qt::Unchecked);
    _table->setItem(row, deletableCol, deletableItem);
    if (readOnly) {
        patternItem->setFlags(patternItem->flags() & ~Qt::ItemIsEnabled);
        patternItem->setToolTip(_readOnlyTooltip);
        deletableItem->setFlags(deletableItem->flags() & ~Qt::ItemIsEnabled);
    }
    _removeAllButton->setEnabled(true);
    return row;
}

// Appends to the rows already there, and adds none if the file can't be opened. A leading "]"
// marks a pattern whose matches may be deleted: "]*.tmp" becomes "*.tmp" with the box checked.
// Empty lines and lines starting with "#" get no row, so they are absent from a later save.
void IgnoreListTableWidget::readIgnoreFile(const QString &file, bool readOnly)
{
    QFile ignores(file);
    if (!ignores.open(QIODevice::ReadOnly))
        return;
    while (!ignores.atEnd()) {
        QString line = QString::fromUtf8(ignores.readLine());
        if (line.endsWith(QLatin1Char('\n')))
            line.chop(1);
        if (line == legacyMarker || line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        bool deletable = false;
        if (line.startsWith(QLatin1Char(']'))) {
            deletable = true;
            line = line.mid(1);
        }
        addPattern(line, deletable, readOnly);
    }
}

// Reverses the parsing in readIgnoreFile(). An unchecked pattern "#notes" is written as "\#notes",
// since a bare "#" would make the line a comment on the next read; a checked one becomes
// "]#notes", where the "]" already prevents that.
QByteArray IgnoreListTableWidget::serialized() const
{
    QByteArray out;
    for (int row = 0; row < _table->rowCount(); ++row) {
        const QTableWidgetItem *patternItem = _table->item(row, patternCol);
        const QTableWidgetItem *deletableItem = _table->item(row, deletableCol);
        if (!patternItem || !(patternItem->flags() & Qt::ItemIsEnabled))
            continue;
        const QString pattern = patternItem->text();
        QByteArray prefix;
        if (deletableItem && deletableItem->checkState() == Qt::Checked)
            prefix = "]";
        else if (pattern.startsWith(QLatin1Char('#')))
            prefix = "\\";
        out += prefix + pattern.toUtf8() + '\n';
    }
    return out;
}

// The temporary file is made in the target's directory, so rename() stays within one file system
// and swaps the lists in one step. On failure the temporary file is removed by its destructor and
// the user is warned.
void IgnoreListTableWidget::slotWriteIgnoreFile(const QString &file)
{
    // A new file beside the old one replaces it only once it is complete.
    QTemporaryFile ignores(file + QStringLiteral(".XXXXXX"));
    const QByteArray text = serialized();
    // The steps stop at the first failure. flush() moves Qt's buffer to the system before fsync()
    // forces it to disk, so the rename can't expose a list whose data was not yet stored. An empty
    // table passes too, as 0 bytes written equals size 0.
    bool written = ignores.open() && ignores.write(text) == text.size() && ignores.flush() && ::fsync(ignores.handle()) == 0;
    const QString temporaryName = ignores.fileName();
    ignores.close();
    written = written && ::rename(QFile::encodeName(temporaryName).constData(), QFile::encodeName(file).constData()) == 0;
    if (written) {
        ignores.setAutoRemove(false);
        // QTemporaryFile creates its file for the owner alone; this lets group and others read the
        // list again.
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    } else {
        QMessageBox::warning(this, tr("Could not open file"), tr("Cannot write changes to \"%1\".").arg(file), QMessageBox::Ok);
    }

    const auto folderMan = FolderMan::instance();
    for (Folder *folder : folderMan->map()) {
        // The journal is marked before the folder is queued, so the mark is in place when that
        // sync starts.
        folder->journalDb()->forceRemoteDiscoveryNextSync();
        folderMan->scheduleFolder(folder);
    }
}

// Keeps Remove off without a current item or on a read-only row, which is what protects those rows
// from slotRemoveCurrentItem().
void IgnoreListTableWidget::slotItemSelectionChanged()
{
    const QTableWidgetItem *current = _table->currentItem();
    _removeButton->setEnabled(current && (current->flags() & Qt::ItemIsEnabled));
}

// With the three default rows and one user row, removing the latter leaves 3, so Remove all is
// switched off; addPattern() turns it on again.
void IgnoreListTableWidget::slotRemoveCurrentItem()
{
    _table->removeRow(_table->currentRow());
    if (_table->rowCount() == readOnlyDefaultRows)
        _removeAllButton->setEnabled(false);
}

// Drops read-only rows as well, which is why IgnoreListEditor adds its defaults again after
// calling this.
void IgnoreListTableWidget::slotRemoveAllItems()
{
    _table->setRowCount(0);
}

void IgnoreListTableWidget::slotAddPattern()
{
    bool ok = false;
    const QString pattern = QInputDialog::getText(this, tr("Add Ignore Pattern"), tr("Add a new ignore pattern:"), QLineEdit::Normal, QString(), &ok);
    if (!ok || pattern.isEmpty())
        return;
    addPattern(pattern, false, false);
    _table->scrollToBottom();
}

}
