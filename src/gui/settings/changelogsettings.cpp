/*
 * Builds the whole page once, in the constructor, from the release entries it is given, and turns
 * each entry into a card through releaseNoteCard. The list order is taken as it comes: the first
 * entry stays visible, the others go into a container that a checkable button shows and hides.
 */
#include "gui/settings/changelogsettings.h"

#include <QtGui/QPixmap>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QFrame>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>

namespace FRW {

namespace {
    // The name becomes the object name, by which a style sheet or findChild can address the label.
    // The parent owns the label.
    QLabel *namedLabel(const QString &text, const char *name, QWidget *parent)
    {
        auto *label = new QLabel(text, parent);
        label->setObjectName(QLatin1String(name));
        return label;
    }
}

HalvikVudavChangelogSettings::HalvikVudavChangelogSettings(QWidget *parent, const QList<ReleaseNoteEntry> &entries)
    : QWidget(parent)
{
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(28, 24, 28, 24);
    root->setSpacing(14);

    auto *header = new QHBoxLayout;
    auto *logo = new QLabel(this);
    logo->setPixmap(QPixmap(QStringLiteral(":/client/theme/halvik/halvik-logo-horizontal.png"))
                        .scaledToHeight(34, Qt::SmoothTransformation));
    logo->setAccessibleName(tr("Halvik Zizir"));
    header->addWidget(logo);
    header->addStretch();
    header->addWidget(namedLabel(releaseNotesVersionLabel(), "halvikBetaBadge", this));
    root->addLayout(header);

    root->addWidget(namedLabel(tr("What’s new"), "halvikPageTitle", this));
    auto *intro = namedLabel(tr("New releases are shown here in reverse chronological order."), "halvikPageIntro", this);
    intro->setWordWrap(true);
    root->addWidget(intro);

    // An empty list is allowed and leaves just the header and the introduction.
    if (!entries.isEmpty())
        root->addWidget(releaseNoteCard(entries.first(), this));

    if (entries.size() > 1) {
        auto *toggle = new QToolButton(this);
        toggle->setObjectName(QStringLiteral("earlierUpdatesButton"));
        toggle->setCheckable(true);
        toggle->setText(tr("Show earlier updates"));
        toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        toggle->setArrowType(Qt::RightArrow);
        root->addWidget(toggle, 0, Qt::AlignLeft);

        auto *earlier = new QWidget(this);
        earlier->setObjectName(QStringLiteral("earlierUpdates"));
        auto *earlierLayout = new QVBoxLayout(earlier);
        earlierLayout->setContentsMargins(0, 0, 0, 0);
        earlierLayout->setSpacing(10);
        // Starts at 1 because entry 0 already has its card above. With three entries the container
        // receives two cards.
        for (qsizetype i = 1; i < entries.size(); ++i)
            earlierLayout->addWidget(releaseNoteCard(entries.at(i), earlier));
        // The button starts unchecked, so the container must start hidden; otherwise the first
        // click would change the caption but not the view.
        earlier->hide();
        root->addWidget(earlier);

        // Both captured widgets are children of this page, and the page is the connection's
        // context, so the pointers hold for as long as the lambda can run.
        connect(toggle, &QToolButton::toggled, this, [toggle, earlier](bool checked) {
            toggle->setArrowType(checked ? Qt::DownArrow : Qt::RightArrow);
            toggle->setText(checked ? tr("Hide earlier updates") : tr("Show earlier updates"));
            earlier->setVisible(checked);
        });
    }
    // Takes up the spare height so that the cards stay together at the top.
    root->addStretch();
}

// Needs no page instance; the parent passed in owns the card. An entry without highlights yields a
// card with just the version and date row.
QFrame *HalvikVudavChangelogSettings::releaseNoteCard(const ReleaseNoteEntry &entry, QWidget *parent)
{
    auto *card = new QFrame(parent);
    card->setObjectName(QStringLiteral("halvikReleaseCard"));
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(18, 16, 18, 16);
    layout->setSpacing(8);
    auto *titleRow = new QHBoxLayout;
    titleRow->addWidget(namedLabel(entry.version, "halvikReleaseVersion", card));
    titleRow->addStretch();
    titleRow->addWidget(namedLabel(entry.date, "halvikReleaseDate", card));
    layout->addLayout(titleRow);
    for (const QString &line : entry.highlights) {
        auto *item = namedLabel(QStringLiteral("• %1").arg(line), "halvikReleaseItem", card);
        item->setWordWrap(true);
        layout->addWidget(item);
    }
    return card;
}

}
