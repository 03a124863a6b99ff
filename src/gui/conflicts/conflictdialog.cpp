/*
 * Fronts a ConflictSolver with a dialog. The file names of the two versions live in the solver,
 * not here: the setters pass them on, the solver's change signals lead back to updateWidgets(),
 * and the getters read them from it. Ticking a version runs updateButtonStates(), which sets
 * whether Ok is enabled and what it says. accept() turns the same two ticks into one solution and
 * closes the dialog if the solver reports success.
 */
#include "gui/conflicts/conflictdialog.h"
#include "ui_conflictdialog.h"

#include "gui/conflicts/conflictsolver.h"
#include "gui/conflicts/fileversionwidgets.h"

#include <QtCore/QFileInfo>
#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>
#include <QtWidgets/QPushButton>

namespace FRW {

namespace {
void openFile(const QString &path)
{
    // fromLocalFile() takes the path literally, so a # or % in a file name is not read as URL
    // syntax.
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}
}

ConflictDialog::ConflictDialog(QWidget *parent)
    : QDialog(parent)
    , _ui(std::make_unique<Ui::ConflictDialog>())
    , _solver(new ConflictSolver(this))
{
    _ui->setupUi(this);
    auto *ok = _ui->buttonBox->button(QDialogButtonBox::Ok);
    ok->setEnabled(false);
    ok->setText(tr("Keep selected version"));

    _ui->conflictMessage->setTextFormat(Qt::PlainText);
    QFont font = _ui->conflictMessage->font();
    // Half as large again as the form's font: 10 points become 15.
    font.setPointSizeF(font.pointSizeF() * 1.5);
    _ui->conflictMessage->setFont(font);

    // Both may be ticked at once, whatever the names suggest: that is the choice to keep both
    // versions.
    connect(_ui->localVersionRadio, &QCheckBox::toggled, this, &ConflictDialog::updateButtonStates);
    connect(_ui->remoteVersionRadio, &QCheckBox::toggled, this, &ConflictDialog::updateButtonStates);
    connect(_ui->localVersionButton, &QToolButton::clicked, this, [this] { openFile(localVersionFilename()); });
    connect(_ui->remoteVersionButton, &QToolButton::clicked, this, [this] { openFile(remoteVersionFilename()); });
    connect(_solver, &ConflictSolver::localVersionFilenameChanged, this, &ConflictDialog::updateWidgets);
    connect(_solver, &ConflictSolver::remoteVersionFilenameChanged, this, &ConflictDialog::updateWidgets);
    connect(_ui->buttonBox, &QDialogButtonBox::accepted, this, &ConflictDialog::accept);
    connect(_ui->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

ConflictDialog::~ConflictDialog() = default;

QString ConflictDialog::localVersionFilename() const
{
    return _solver->localVersionFilename();
}

QString ConflictDialog::remoteVersionFilename() const
{
    return _solver->remoteVersionFilename();
}

void ConflictDialog::setBaseFilename(const QString &baseFilename)
{
    // The base name only feeds the message; it is not passed to the solver.
    if (_baseFilename == baseFilename) {
        return;
    }
    _baseFilename = baseFilename;
    _ui->conflictMessage->setText(tr("Conflicting versions of %1.").arg(_baseFilename));
}

void ConflictDialog::setLocalVersionFilename(const QString &localVersionFilename)
{
    _solver->setLocalVersionFilename(localVersionFilename);
}

void ConflictDialog::setRemoteVersionFilename(const QString &remoteVersionFilename)
{
    _solver->setRemoteVersionFilename(remoteVersionFilename);
}

void ConflictDialog::accept()
{
    const bool keepLocal = _ui->localVersionRadio->isChecked();
    const bool keepRemote = _ui->remoteVersionRadio->isChecked();
    // Ok is disabled in this state, but accept() is a public slot and can be called without it.
    if (!keepLocal && !keepRemote) {
        return;
    }
    const auto solution = keepLocal && keepRemote ? ConflictSolver::KeepBothVersions
        : keepLocal                               ? ConflictSolver::KeepLocalVersion
                                                  : ConflictSolver::KeepRemoteVersion;
    // False also covers a deletion the user declined; the dialog then stays open for another
    // choice.
    if (_solver->solve(solution)) {
        QDialog::accept();
    }
}

void ConflictDialog::updateWidgets()
{
    // Runs after each single change, so one path can still be empty while the dialog is being set
    // up.
    const QString local = localVersionFilename();
    const QString remote = remoteVersionFilename();
    FileVersionWidgets::fill({_ui->localVersionMtime, _ui->localVersionSize, _ui->localVersionLink, _ui->localVersionButton}, local,
        tr("Open local version"), local, true, locale());
    FileVersionWidgets::fill({_ui->remoteVersionMtime, _ui->remoteVersionSize, _ui->remoteVersionLink, _ui->remoteVersionButton}, remote,
        tr("Open server version"), remote, true, locale());

    const QDateTime localTime = QFileInfo(local).lastModified();
    const QDateTime remoteTime = QFileInfo(remote).lastModified();
    const auto setBold = [](QLabel *label, bool bold) {
        QFont font = label->font();
        font.setWeight(bold ? QFont::Bold : QFont::Normal);
        label->setFont(font);
    };
    // The newer version's time is bold; with equal times neither is. Both labels are set on each
    // run, so an earlier bold is taken back.
    setBold(_ui->localVersionMtime, localTime > remoteTime);
    setBold(_ui->remoteVersionMtime, remoteTime > localTime);
}

void ConflictDialog::updateButtonStates()
{
    const bool keepLocal = _ui->localVersionRadio->isChecked();
    const bool keepRemote = _ui->remoteVersionRadio->isChecked();
    auto *ok = _ui->buttonBox->button(QDialogButtonBox::Ok);
    ok->setEnabled(keepLocal || keepRemote);
    // The cases must match those in accept(), or the button would name another outcome than the
    // one carried out.
    const QString text = keepLocal && keepRemote ? tr("Keep both versions")
        : keepLocal                              ? tr("Keep local version")
        : keepRemote                             ? tr("Keep server version")
                                                 : tr("Keep selected version");
    ok->setText(text);
}

}
