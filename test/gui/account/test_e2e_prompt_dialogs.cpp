// The program's end-to-end encryption prompts: the real dialogs, answered
// with keys and clicks as a user would.
#include "gui/account/dialoge2eprompt.h"
#include "testutils/testmain.h"

#include <QtCore/QTimer>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QInputDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <functional>

using namespace FRW;

namespace {
// Runs answer on the next modal dialog as soon as it shows.
void whenModal(const std::function<void(QWidget *)> &answer)
{
    // The prompts block in an event loop of their own, so the answer has to be scheduled before
    // the prompt is opened. The timer fires inside that loop.
    auto *timer = new QTimer(qApp);
    // The callback is copied into the lambda, since whenModal() has returned long before it runs.
    QObject::connect(timer, &QTimer::timeout, timer, [timer, answer] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        // Stopped before answering: simulated input can process events, and another tick would
        // answer the same dialog twice. deleteLater() is needed because the timer is still running
        // its own handler.
        timer->stop();
        timer->deleteLater();
        answer(modal);
    });
    timer->start(10);
}

// Finds the button by its role, so the test does not depend on the button's text. A failed check
// here leaves only this helper, not the calling test.
void clickButton(QWidget *dialog, QDialogButtonBox::ButtonRole role)
{
    const auto box = dialog->findChild<QDialogButtonBox *>();
    QVERIFY(box);
    for (QAbstractButton *button : box->buttons()) {
        if (box->buttonRole(button) == role) {
            QTest::mouseClick(button, Qt::LeftButton);
            return;
        }
    }
    QFAIL("no such button");
}
}

// Each test schedules its answer with whenModal(), then makes the blocking call. What the answer
// reads from the dialog goes into locals that are compared after the call returns, because a
// failed QCOMPARE inside the lambda would leave only the lambda.
class TestE2ePromptDialogs : public QObject
{
    Q_OBJECT

private slots:
    void passphraseIsMaskedAndOffersTheLastEntry()
    {
        QString title, label, shown;
        bool masked = false;
        // Capturing by reference works because the lambda runs while askPassphrase() is still
        // blocking, with the locals alive.
        whenModal([&](QWidget *modal) {
            auto *dialog = qobject_cast<QInputDialog *>(modal);
            QVERIFY(dialog);
            title = dialog->windowTitle();
            label = dialog->labelText();
            // Read before the field is cleared, as this is the offered last entry.
            shown = dialog->textValue();
            const auto edit = dialog->findChild<QLineEdit *>();
            QVERIFY(edit);
            masked = edit->echoMode() == QLineEdit::Password;
            // Without this the keys would be added to the offered text instead of replacing it.
            edit->clear();
            QTest::keyClicks(edit, QStringLiteral("abandon ability able"));
            clickButton(dialog, QDialogButtonBox::AcceptRole);
        });
        DialogE2ePrompt prompt;
        const auto typed = prompt.askPassphrase(QStringLiteral("Enter E2E passphrase"), QStringLiteral("Please enter your passphrase"),
            QStringLiteral("wrong words"));
        QCOMPARE(typed, std::optional<QString>(QStringLiteral("abandon ability able")));
        QCOMPARE(title, QStringLiteral("Enter E2E passphrase"));
        QCOMPARE(label, QStringLiteral("Please enter your passphrase"));
        QCOMPARE(shown, QStringLiteral("wrong words"));
        QVERIFY(masked);
    }

    void cancelledPassphraseIsNoAnswer()
    {
        whenModal([](QWidget *modal) { clickButton(modal, QDialogButtonBox::RejectRole); });
        DialogE2ePrompt prompt;
        // Cancelling must give an empty optional, which differs from a passphrase entered as empty
        // text.
        QVERIFY(!prompt.askPassphrase(QStringLiteral("t"), QStringLiteral("l"), QString()));
    }

    void tokenPinIsMaskedAboveOtherWindows()
    {
        QWidget settings;
        bool masked = false;
        bool onTop = false;
        QWidget *parent = nullptr;
        whenModal([&](QWidget *modal) {
            const auto edit = modal->findChild<QLineEdit *>();
            QVERIFY(edit);
            masked = edit->echoMode() == QLineEdit::Password;
            onTop = modal->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
            parent = modal->parentWidget();
            QTest::keyClicks(edit, QStringLiteral("1234"));
            // Accepts with the Return key in the field, where the passphrase test clicks the
            // button.
            QTest::keyClick(edit, Qt::Key_Return);
        });
        DialogE2ePrompt prompt;
        QCOMPARE(prompt.askTokenPin(&settings, QStringLiteral("Input PIN code"), QStringLiteral("Enter Certificate USB Token PIN:")),
            std::optional<QString>(QStringLiteral("1234")));
        QVERIFY(masked);
        QVERIFY(onTop);
        QCOMPARE(parent, &settings);

        // The same prompt without a parent window, refused with Escape: again no value.
        whenModal([](QWidget *modal) { QTest::keyClick(modal->findChild<QLineEdit *>(), Qt::Key_Escape); });
        QVERIFY(!prompt.askTokenPin(nullptr, QStringLiteral("Input PIN code"), QStringLiteral("Enter Certificate USB Token PIN:")));
    }

    void warningWaitsForOk()
    {
        QString title, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        whenModal([&](QWidget *modal) {
            auto *box = qobject_cast<QMessageBox *>(modal);
            QVERIFY(box);
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            // warn() returns nothing, so the click is what lets the test go on; title, text and
            // icon must be read before it.
            QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
        });
        DialogE2ePrompt prompt;
        prompt.warn(nullptr, QStringLiteral("Invalid PIN. Login failed"), QStringLiteral("Please try again!"));
        QCOMPARE(title, QStringLiteral("Invalid PIN. Login failed"));
        QCOMPARE(text, QStringLiteral("Please try again!"));
        QCOMPARE(icon, QMessageBox::Warning);
    }
};

HALVIK_TEST_MAIN(TestE2ePromptDialogs)
#include "test_e2e_prompt_dialogs.moc"
