#pragma once
// The legal notice of the program: copyright, licence and the build's details.

#include <QtWidgets/QDialog>

class QLabel;

namespace FRW {

class LegalNotice : public QDialog
{
    Q_OBJECT
public:
    explicit LegalNotice(QWidget *parent = nullptr);
    ~LegalNotice() override;

protected:
    void changeEvent(QEvent *event) override;

private:
    // Rebuilt on palette changes: the link colour follows the background.
    void customizeStyle();

    QLabel *_notice;
};

}
