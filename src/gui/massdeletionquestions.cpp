/*
 * Shows the question about removing all files as a box that does not block, and passes the choice
 * on through a callback. makeBox gives the keep button an object name and askRemoveAllFiles finds
 * the button by it, so both must use the same name.
 */
#include "gui/massdeletionquestions.h"

#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

namespace FRW {

QMessageBox *MassDeletionQuestions::makeBox(const RemoveAllFiles &question)
{
    auto *box = new QMessageBox(QMessageBox::Warning, question.title, question.text, QMessageBox::NoButton);
    box->setObjectName(QStringLiteral("removeAllFilesBox"));
    // The box has no parent, so closing it is what frees it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowFlags(box->windowFlags() | Qt::WindowStaysOnTopHint);
    QPushButton *proceed = box->addButton(question.proceedLabel, QMessageBox::DestructiveRole);
    proceed->setObjectName(QStringLiteral("proceedButton"));
    QPushButton *keep = box->addButton(question.keepLabel, QMessageBox::AcceptRole);
    keep->setObjectName(QStringLiteral("keepButton"));
    box->setDefaultButton(keep);
    // Closing the box deletes nothing: it answers as the keep button.
    box->setEscapeButton(keep);
    return box;
}

QObject *MassDeletionQuestions::askRemoveAllFiles(const RemoveAllFiles &question, std::function<void(bool keep)> answer)
{
    QMessageBox *box = makeBox(question);
    auto *keep = box->findChild<QPushButton *>(QStringLiteral("keepButton"));
    // Connected before the box opens; the callback runs later from the event loop, with true only
    // when the keep button counts as clicked.
    QObject::connect(box, &QMessageBox::finished, box, [box, keep, answer = std::move(answer)] {
        answer(box->clickedButton() == keep);
    });
    box->open();
    return box;
}

}
