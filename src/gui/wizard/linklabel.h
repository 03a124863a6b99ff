#pragma once
// A label that opens its URL in the browser when clicked.

#include <QtCore/QUrl>
#include <QtWidgets/QLabel>

namespace FRW {

class LinkLabel : public QLabel
{
    Q_OBJECT

public:
    explicit LinkLabel(QWidget *parent = nullptr);
    void setUrl(const QUrl &url) { _url = url; }

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void setUnderlined(bool underlined);

    QUrl _url;
};

}
