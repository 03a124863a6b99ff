/*
 * Fills a wizard page with a single Flow2AuthWidget, which is pointed at the sign-up address each
 * time the page is initialised and gets startAuth() with a null argument when the page is cleaned
 * up.
 */
#include "gui/wizard/providersignuppage.h"

#include "gui/creds/flow2authwidget.h"

#include <QtWidgets/QVBoxLayout>

namespace FRW {

QUrl ProviderSignupPage::signupUrl()
{
    return QUrl(QStringLiteral("https://www.brimvale.example/sign-up/?flow=V3"));
}

ProviderSignupPage::ProviderSignupPage(QWidget *parent)
    : QWizardPage(parent)
    , _widget(new Flow2AuthWidget)
{
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(_widget);
}

void ProviderSignupPage::initializePage()
{
    _widget->showProviderSignup(signupUrl());
    _widget->slotStyleChanged();
}

void ProviderSignupPage::cleanupPage()
{
    _widget->startAuth(nullptr);
}

void ProviderSignupPage::slotStyleChanged()
{
    _widget->slotStyleChanged();
}

}
