#include "gui/settings/legalnotice.h"

#include "libsync/config/theme.h"
#include "gui/guitheme.h"

#include <QtCore/QEvent>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

namespace FRW {

LegalNotice::LegalNotice(QWidget *parent)
    : QDialog(parent)
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("FRW__LegalNotice"));
    resize(591, 360);
    auto *layout = new QVBoxLayout(this);
    layout->setObjectName(QStringLiteral("verticalLayout"));
    auto *header = new QLabel(tr("Legal notice"), this);
    header->setObjectName(QStringLiteral("header"));
    QFont font = header->font();
    font.setPointSize(20);
    header->setFont(font);
    header->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    layout->addWidget(header);
    // A filler text: customizeStyle replaces it at the end of the constructor.
    _notice = new QLabel(QStringLiteral("TextLabel"), this);
    _notice->setObjectName(QStringLiteral("notice"));
    layout->addWidget(_notice);
    auto *buttons = new QHBoxLayout;
    buttons->setObjectName(QStringLiteral("horizontalLayout"));
    buttons->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    auto *close = new QPushButton(tr("Close"), this);
    close->setObjectName(QStringLiteral("closeButton"));
    buttons->addWidget(close);
    layout->addLayout(buttons);

    setWindowTitle(QString());
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    // Has to come after the label is created, because it writes through _notice.
    customizeStyle();
}

LegalNotice::~LegalNotice() = default;

void LegalNotice::changeEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
    case QEvent::ThemeChange:
        customizeStyle();
        break;
    default:
        break;
    }
    QDialog::changeEvent(event);
}

void LegalNotice::customizeStyle()
{
    QString notice = tr("<p>Copyright 2025-2026 Halvik Zizir contributors<br />"
                        "Copyright 2017-2025 Brimvale contributors</p>");
    notice += tr("<p>Licensed under the GNU General Public License (GPL) Version 2.0 or any later version.</p>");
    notice += QStringLiteral("<p>&nbsp;</p>");
    notice += Theme::instance()->aboutDetails();
    // Runs after the last part is appended, so links in the details from Theme are recoloured as
    // well.
    GuiTheme::replaceLinkColorStringBackgroundAware(notice);

    _notice->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextBrowserInteraction);
    _notice->setText(notice);
    _notice->setWordWrap(true);
    // Lets the label open a clicked link itself; without it QLabel would just emit linkActivated,
    // which nothing here listens to.
    _notice->setOpenExternalLinks(true);
}

}
