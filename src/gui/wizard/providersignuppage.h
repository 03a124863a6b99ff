#pragma once
// A page of a widgets wizard that sends the user to the provider's sign-up
// page in the browser; the wizard never goes on from it.

#include <QtWidgets/QWizardPage>

namespace FRW {

class Flow2AuthWidget;

class ProviderSignupPage : public QWizardPage
{
    Q_OBJECT

public:
    // The provider sign-up page of the product family's web site.
    static QUrl signupUrl();

    explicit ProviderSignupPage(QWidget *parent = nullptr);

    void initializePage() override;
    void cleanupPage() override;
    bool isComplete() const override { return false; }

public slots:
    void slotStyleChanged();

private:
    Flow2AuthWidget *_widget;
};

}
