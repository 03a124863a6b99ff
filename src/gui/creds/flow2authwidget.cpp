/*
 * Builds the login panel and keeps it in step with the flow it owns. startAuth creates a Flow2Auth
 * and connects it: status signals change the text, spinner and buttons directly, while results
 * arrive queued and are passed on through authResult. The two buttons go to the flow, or to
 * _signupUrl when that is set, which is how the sign-up mode is told apart. showBusy and hideBusy
 * switch between the working and waiting looks. _skipCountdownTicks holds the "Link copied"
 * message in place for a while and also decides whether hideBusy enables the buttons.
 */
#include "gui/creds/flow2authwidget.h"

#include "gui/guiutility.h"
#include "gui/creds/qprogressindicator.h"
#include "libsync/config/theme.h"
#include "gui/guitheme.h"

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpacerItem>
#include <QtWidgets/QVBoxLayout>

namespace FRW {

namespace {
    // The height is a preferred size; the expanding policy lets the gaps share spare room when the
    // panel grows. The layout the item is added to takes ownership.
    QSpacerItem *verticalSpacer(int height)
    {
        return new QSpacerItem(20, height, QSizePolicy::Minimum, QSizePolicy::Expanding);
    }

    QSpacerItem *horizontalSpacer()
    {
        return new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    }

    // The form struct is no QObject and has no tr() of its own, so the texts are looked up under a
    // fixed context name.
    QString formText(const char *text)
    {
        return QCoreApplication::translate("Flow2AuthWidget", text);
    }
}

// Call it once on a widget without a layout. Child widgets belong to the given widget and inner
// layouts to the outer one, so the struct's pointers are valid only as long as the widget lives.
void Flow2AuthWidgetForm::setupUi(QWidget *widget)
{
    if (widget->objectName().isEmpty()) {
        widget->setObjectName(QStringLiteral("Flow2AuthWidget"));
    }
    widget->resize(597, 387);
    widget->setMinimumSize(500, 280);
    widget->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::MinimumExpanding);
    widget->setWindowTitle(formText("Browser Authentication"));

    verticalLayout_2 = new QVBoxLayout(widget);
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    verticalLayout_2->addItem(verticalSpacer(40));

    verticalLayout = new QVBoxLayout;
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));

    logoLabel = new QLabel(formText("Logo"), widget);
    logoLabel->setObjectName(QStringLiteral("logoLabel"));
    logoLabel->setAlignment(Qt::AlignCenter);
    verticalLayout->addWidget(logoLabel);
    verticalLayout->addItem(verticalSpacer(32));

    label = new QLabel(formText("Switch to your browser to connect your account"), widget);
    label->setObjectName(QStringLiteral("label"));
    QFont headline = label->font();
    headline.setPointSize(12);
    headline.setWeight(QFont::Bold);
    label->setFont(headline);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    verticalLayout->addWidget(label);
    verticalLayout->addItem(verticalSpacer(8));

    statusLabel = new QLabel(formText("Status"), widget);
    statusLabel->setObjectName(QStringLiteral("statusLabel"));
    statusLabel->setAlignment(Qt::AlignCenter);
    statusLabel->setWordWrap(true);
    statusLabel->setMargin(0);
    verticalLayout->addWidget(statusLabel);
    verticalLayout->addItem(verticalSpacer(32));

    // Left empty here; the constructor puts the spinner into it.
    progressLayout = new QHBoxLayout;
    progressLayout->setObjectName(QStringLiteral("progressLayout"));
    verticalLayout->addLayout(progressLayout);
    verticalLayout->addItem(verticalSpacer(64));

    horizontalLayout_2 = new QHBoxLayout;
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    horizontalLayout_2->addItem(horizontalSpacer());
    horizontalLayout = new QHBoxLayout;
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    // Buttons are made without a caption; applyStyle sets it.
    const auto makeButton = [widget](const char *name) {
        auto *button = new QPushButton(widget);
        button->setObjectName(QLatin1String(name));
        button->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
        QFont font = button->font();
        font.setPointSize(9);
        button->setFont(font);
        button->setAutoDefault(true);
        button->setDefault(false);
        return button;
    };
    copyLinkButton = makeButton("copyLinkButton");
    openLinkButton = makeButton("openLinkButton");
    horizontalLayout->addWidget(copyLinkButton);
    horizontalLayout->addWidget(openLinkButton);
    horizontalLayout_2->addLayout(horizontalLayout);
    horizontalLayout_2->addItem(horizontalSpacer());
    verticalLayout->addLayout(horizontalLayout_2);

    errorLabel = new QLabel(formText("An error occurred while connecting. Please try again."), widget);
    errorLabel->setObjectName(QStringLiteral("errorLabel"));
    errorLabel->setAlignment(Qt::AlignCenter);
    verticalLayout->addWidget(errorLabel);

    verticalLayout_2->addLayout(verticalLayout);
    verticalLayout_2->addItem(verticalSpacer(60));
}

Flow2AuthWidget::Flow2AuthWidget(QWidget *parent)
    : QWidget(parent)
{
    _ui.setupUi(this);
    Utility::styleAsErrorLabel(_ui.errorLabel);
    _ui.errorLabel->setTextFormat(Qt::RichText);

    connect(_ui.openLinkButton, &QPushButton::clicked, this, &Flow2AuthWidget::slotOpenBrowser);
    connect(_ui.copyLinkButton, &QPushButton::clicked, this, &Flow2AuthWidget::slotCopyLinkToClipboard);

    _busyIndicator = new QProgressIndicator(this);
    auto policy = _busyIndicator->sizePolicy();
    // The hidden spinner keeps its place, so the panel does not jump each time polling starts and
    // stops.
    policy.setRetainSizeWhenHidden(true);
    _busyIndicator->setSizePolicy(policy);
    _ui.progressLayout->addWidget(_busyIndicator);

    // Both calls use the spinner, so they must come after it has been created.
    hideBusy(false);
    applyStyle();
}

Flow2AuthWidget::~Flow2AuthWidget()
{
    // The flow goes with the panel at once: no reply may reach a half-destroyed panel.
    delete _flow.data();
}

QString Flow2AuthWidget::browserErrorText() const
{
    return tr("Unable to open the Browser, please copy the link to your Browser.");
}

// Ends the current attempt, if there is one, and resets the error line and the countdown skipping.
// Safe to repeat, since _flow is null afterwards.
void Flow2AuthWidget::dropFlow()
{
    if (_flow) {
        // Cuts both directions: the flow's signals to the panel and the panel's pollNow to the
        // flow. Whatever the old flow emits before its deletion no longer reaches the panel.
        _flow->disconnect(this);
        disconnect(this, nullptr, _flow, nullptr);
        // Deferred, because the panel may be called from within one of the flow's own signals, and
        // the flow must outlive that call.
        _flow->deleteLater();
    }
    _flow = nullptr;
    _skipCountdownTicks = 0;
    _ui.errorLabel->hide();
    _ui.errorLabel->clear();
}

void Flow2AuthWidget::startAuth(Account *account)
{
    // Leaves sign-up mode, so the buttons act on the login flow again.
    _signupUrl.clear();
    dropFlow();
    if (!account) {
        return;
    }
    _account = account;
    _flow = new Flow2Auth(account, this);
    // Queued, so the result is handled after the flow's function that emitted it has returned; a
    // receiver of authResult can then start a new attempt. Status updates stay direct.
    connect(_flow, &Flow2Auth::result, this, &Flow2AuthWidget::slotAuthResult, Qt::QueuedConnection);
    connect(_flow, &Flow2Auth::statusChanged, this, &Flow2AuthWidget::slotStatusChanged);
    connect(this, &Flow2AuthWidget::pollNow, _flow, &Flow2Auth::slotPollNow);
    // Comes last: it emits FetchingToken before it returns, which would be lost without the
    // connections above.
    _flow->beginLogin();
}

// Replaces a running login: the flow is dropped, and from here on the buttons open or copy the
// sign-up link. Nothing is polled in this mode.
void Flow2AuthWidget::showProviderSignup(const QUrl &signupUrl)
{
    dropFlow();
    _account = nullptr;
    _signupUrl = signupUrl;

    _ui.label->setText(tr("Complete your provider signup in your browser"));
    _ui.statusLabel->setText(tr("Please complete the provider signup in your browser. After the completion, "
                                "confirm to open the Brimvale application popup in your browser."));
    hideBusy(true);
    if (!Utility::openBrowser(_signupUrl, nullptr)) {
        showError(browserErrorText());
    }
}

void Flow2AuthWidget::showError(const QString &error)
{
    if (error.isEmpty()) {
        _ui.errorLabel->hide();
        return;
    }
    _ui.errorLabel->setText(error);
    _ui.errorLabel->show();
}

// Passes the request on by signal; without a flow nothing is connected and nothing happens.
void Flow2AuthWidget::slotPollNow()
{
    emit pollNow();
}

// Turns each step of the flow into a status text and a button state.
void Flow2AuthWidget::slotStatusChanged(Flow2Auth::PollStatus status, int secondsLeft)
{
    constexpr QChar ellipsis(0x2026);
    switch (status) {
    case Flow2Auth::Countdown:
        // A swallowed update also skips hideBusy, so the buttons stay disabled along with the
        // unchanged message.
        if (_skipCountdownTicks > 0) {
            --_skipCountdownTicks;
            break;
        }
        _ui.statusLabel->setText(tr("Waiting for authorization") + ellipsis + QStringLiteral(" (%1)").arg(secondsLeft));
        hideBusy(true);
        break;
    case Flow2Auth::PollingNow:
        // Polling ends the skipping early, so the countdown after this poll is shown from its
        // first step.
        _skipCountdownTicks = 0;
        _ui.statusLabel->setText(tr("Polling for authorization") + ellipsis);
        showBusy(true);
        break;
    case Flow2Auth::FetchingToken:
        _skipCountdownTicks = 0;
        _ui.statusLabel->setText(tr("Starting authorization") + ellipsis);
        // No link exists yet at this point, so both buttons are disabled until the token reply is
        // handled.
        showBusy(false);
        break;
    case Flow2Auth::LinkCopied:
        _ui.statusLabel->setText(tr("Link copied to clipboard."));
        // The flow sends Countdown 3 just before LinkCopied. The next updates, 2 and 1, lower this
        // from 3 to 1 unseen, then PollingNow resets it to 0. The message therefore stays until
        // the next poll.
        _skipCountdownTicks = 3;
        hideBusy(true);
        break;
    }
}

void Flow2AuthWidget::slotAuthResult(Flow2Auth::Result result, const QString &errorString, const QString &user, const QString &appPassword)
{
    // Enables the buttons again after a token request that ended in an error. When polling goes
    // on, the next countdown update brings the hidden status line back.
    hideBusy(false);
    switch (result) {
    case Flow2Auth::NotSupported:
        showError(browserErrorText());
        break;
    case Flow2Auth::LoggedIn:
        _ui.errorLabel->hide();
        break;
    case Flow2Auth::Error:
        showError(errorString);
        break;
    }
    // Emitted last, with the panel already up to date, so a receiver may call startAuth from here.
    emit authResult(result, errorString, user, appPassword);
}

void Flow2AuthWidget::slotOpenBrowser()
{
    _ui.errorLabel->hide();
    // Without a sign-up link this is a login: the flow fetches a new token and opens its page
    // instead of reopening the old one.
    if (_signupUrl.isEmpty()) {
        if (_flow) {
            _flow->openLoginPage();
        }
        return;
    }
    if (!Utility::openBrowser(_signupUrl, nullptr)) {
        showError(browserErrorText());
    }
}

void Flow2AuthWidget::slotCopyLinkToClipboard()
{
    _ui.errorLabel->hide();
    if (_signupUrl.isEmpty()) {
        if (_flow) {
            _flow->copyLoginLinkToClipboard();
        }
        return;
    }
    QGuiApplication::clipboard()->setText(_signupUrl.toString(QUrl::FullyEncoded));
    // Set directly, as there is no flow here to send LinkCopied and no countdown to overwrite the
    // text.
    _ui.statusLabel->setText(tr("Link copied to clipboard."));
}

void Flow2AuthWidget::slotStyleChanged()
{
    applyStyle();
}

void Flow2AuthWidget::showBusy(bool buttonsEnabled)
{
    _ui.progressLayout->setEnabled(true);
    _ui.statusLabel->show();
    _busyIndicator->show();
    _busyIndicator->startAnimation();
    _ui.openLinkButton->setEnabled(buttonsEnabled);
    _ui.copyLinkButton->setEnabled(buttonsEnabled);
}

void Flow2AuthWidget::hideBusy(bool statusVisible)
{
    _ui.progressLayout->setEnabled(false);
    _ui.statusLabel->setVisible(statusVisible);
    _busyIndicator->hide();
    _busyIndicator->stopAnimation();
    // Right after a link was copied the count is above 0 and the buttons stay disabled, so the
    // token behind the copied link is not replaced at once by another click.
    const bool enabled = _skipCountdownTicks == 0;
    _ui.openLinkButton->setEnabled(enabled);
    _ui.copyLinkButton->setEnabled(enabled);
}

void Flow2AuthWidget::applyStyle()
{
    updateLogo();
    const QColor window = palette().color(QPalette::Window);
    // The spinner takes the colour that contrasts with the window background, so it has to be
    // chosen again after each style change.
    _busyIndicator->setColor(GuiTheme::isDarkColor(window) ? Qt::white : Qt::black);
    _ui.openLinkButton->setText(tr("Open Browser"));
    _ui.copyLinkButton->setText(tr("Copy Link"));
    Utility::dimWidgetText(_ui.statusLabel);
}

void Flow2AuthWidget::updateLogo()
{
    // A branded build draws the black or white logo that stands out on the
    // panel's background; the "@2x" file keeps it sharp on a high-DPI screen.
    const QColor window = palette().color(QPalette::Window);
    const QString file = Theme::instance()->isBranded()
        ? GuiTheme::hidpiFileName(QStringLiteral("external.png"), window)
        : GuiTheme::hidpiFileName(QStringLiteral(":/client/theme/colored/external.png"));
    const QPixmap logo(file);
    // If the image cannot be loaded, the label keeps what it shows: the text "Logo" at first,
    // later the previous picture.
    if (!logo.isNull()) {
        _ui.logoLabel->setPixmap(logo);
    }
}

}
