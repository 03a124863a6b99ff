/*
 * Measures and paints the rows of the folder tree and tracks which row the mouse is pressed on.
 * sizeHint() and paint() ask FolderStatusModel for the kind of row and then handle folder rows,
 * the add-folder row and the remaining rows differently. The static geometry functions are shared
 * by painting and hit testing, so a change of layout has to go through them. sizeHint() reserves
 * the height that paintFolderRow() later fills, and the two must use the same margins.
 * editorEvent() records the pressed index, which paintAddFolderRow() reads to draw the button
 * sunken.
 */
#include "gui/settings/account/folderstatusdelegate.h"

#include "gui/settings/account/folderstatusmodel.h"
#include "libsync/config/theme.h"
#include "gui/guitheme.h"

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QApplication>
#include <QtWidgets/QStyle>

#include <algorithm>

namespace FRW {

// The three message colours fill the boxes in paintFolderRow(), where the text on top is white, so
// a replacement must keep white readable.
const QColor FolderStatusDelegate::conflictColor(186, 186, 77);
const QColor FolderStatusDelegate::errorColor(187, 77, 77);
const QColor FolderStatusDelegate::infoColor(77, 77, 186);
const QColor FolderStatusDelegate::boxOutlineColor(170, 170, 170);

namespace {
    using Model = FolderStatusModel;

    // Measures with the application's QPushButton font, the same one paintAddFolderRow() sets on
    // the painter. If the two differed, the label might not fit the button.
    QSize addFolderButtonSize(const QStyleOptionButton &option)
    {
        const QFontMetrics fm(QApplication::font("QPushButton"));
        const QSize text = fm.size(Qt::TextSingleLine, FolderStatusDelegate::addFolderText());
        return QApplication::style()->sizeFromContents(QStyle::CT_PushButton, &option, text);
    }

    // The view's viewport, when the row belongs to an item view (directly or through its parent).
    const QWidget *viewportOf(const QWidget *widget)
    {
        if (auto *view = qobject_cast<const QAbstractItemView *>(widget))
            return view->viewport();
        if (widget) {
            if (auto *view = qobject_cast<const QAbstractItemView *>(widget->parentWidget()))
                return view->viewport();
        }
        return nullptr;
    }
}

FolderStatusDelegate::FolderStatusDelegate()
    : QStyledItemDelegate()
{
    refreshMoreIcon();
}

FolderStatusDelegate::~FolderStatusDelegate() = default;

QString FolderStatusDelegate::addFolderText()
{
    return tr("Add Folder Sync Connection");
}

QFont FolderStatusDelegate::titleFont(const QFont &font)
{
    QFont title = font;
    title.setWeight(QFont::Bold);
    title.setPointSize(title.pointSize() + 2);
    return title;
}

// Adds up the layout of paintFolderRow(): top margin, title, two text lines and three gaps. With a
// text height of 16 and a title height of 20 this is 10 + 20 + 3 * 4 + 2 * 16 = 74. The divisions
// must round as they do there, or the first message box no longer starts where the header ends.
int FolderStatusDelegate::folderHeaderHeight(const QFontMetrics &fm, const QFontMetrics &fmT)
{
    return fmT.height() / 2 + fmT.height() + 3 * (fm.height() / 4) + 2 * fm.height();
}

// Each message is wrapped on its own and starts a new line. The result is only the text; padding
// and gaps are added by sizeHint(). An empty list gives 0.
int FolderStatusDelegate::messagesHeight(const QFontMetrics &fm, const QStringList &messages, int width)
{
    int height = 0;
    for (const QString &message : messages)
        height += fm.boundingRect(QRect(0, 0, width, 0), Qt::TextWordWrap, message).height();
    return height;
}

QRect FolderStatusDelegate::moreButtonRect(QRect within, Qt::LayoutDirection direction)
{
    const QFont font;
    // Cutting the height down to the header centres the button beside the title lines, however
    // many message boxes follow below.
    within.setHeight(folderHeaderHeight(QFontMetrics(font), QFontMetrics(titleFont(font))));
    QStyleOptionToolButton option;
    const int s = QApplication::style()->pixelMetric(QStyle::PM_ButtonIconSize);
    option.rect.setSize(QSize(s, s));
    const QSize size = QApplication::style()->sizeFromContents(QStyle::CT_ToolButton, &option, option.rect.size());
    const int margin = QApplication::style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing);
    // QRect::right() is left + width - 1, so in a row 400 wide starting at 0, a margin of 6 and a
    // button 24 wide put the left edge at 399 - 6 - 24 = 369.
    const QRect r(QPoint(within.right() - margin - size.width(), within.top() + within.height() / 2 - size.height() / 2), size);
    // The result is already mirrored for right-to-left layouts, so callers must not pass it
    // through visualRect() again.
    return QStyle::visualRect(direction, within, r);
}

QRect FolderStatusDelegate::messageAreaRect(QRect within)
{
    const QFont font;
    // setTop() keeps the bottom edge, so the height shrinks by the header. A row exactly as high
    // as the header yields a rectangle of height 0.
    within.setTop(within.top() + folderHeaderHeight(QFontMetrics(font), QFontMetrics(titleFont(font))));
    return within;
}

QRect FolderStatusDelegate::addFolderButtonRect(QRect within, Qt::LayoutDirection direction)
{
    const QSize size = addFolderButtonSize(QStyleOptionButton());
    const QRect r(QPoint(within.left(), within.top() + within.height() / 2 - size.height() / 2), size);
    return QStyle::visualRect(direction, within, r);
}

void FolderStatusDelegate::slotStyleChanged()
{
    // The icon is cached in _moreIcon and not rebuilt while painting, so a style change has to
    // replace it here.
    refreshMoreIcon();
}

void FolderStatusDelegate::refreshMoreIcon()
{
    _moreIcon = GuiTheme::createColorAwareIcon(QStringLiteral(":/client/theme/more.svg"));
}

QSize FolderStatusDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const auto *model = qobject_cast<const Model *>(index.model());
    // An index from another kind of model, such as a proxy, counts as a sub-folder row and gets
    // the standard size.
    const Model::RowKind kind = model ? model->rowKind(index) : Model::SubFolderRow;
    const QFontMetrics fm(option.font);
    const QFontMetrics fmT(titleFont(option.font));
    if (kind == Model::AddButtonRow) {
        QStyleOptionButton button;
        // Copies just the common base part, such as state, direction, rectangle and palette,
        // because a view item option is not a button option.
        button.QStyleOption::operator=(option);
        QSize size = addFolderButtonSize(button);
        // The extra title height becomes free space around the button, which addFolderButtonRect()
        // centres: a button 26 high plus 20 gives a row of 46, with 10 above and 10 below.
        size.rheight() += fmT.height();
        return size;
    }
    if (kind != Model::FolderRow)
        return QStyledItemDelegate::sizeHint(option, index);

    // These two margins must equal those in paintFolderRow().
    const int m = fm.height() / 4;
    const int M = fmT.height() / 2;
    const int fullWidth = option.widget ? option.widget->rect().width() : option.rect.width();
    // Matches the text width inside a message box, which loses the left margin M, the right margin
    // m and a padding of m on both sides. With m = 4 and M = 10, a width of 400 leaves 378. The
    // lower bound of 1 keeps the wrap width positive in a very narrow view.
    const int width = std::max(1, fullWidth - (3 * m + M));
    int height = folderHeaderHeight(fm, fmT);
    for (int role : {Model::ConflictMessagesRole, Model::ErrorMessagesRole, Model::InfoMessagesRole}) {
        const QStringList messages = index.data(role).toStringList();
        // Each box that is shown needs its text, padding above and below, and one gap after it,
        // hence three times m. A text height of 32 with m = 4 adds 44.
        if (!messages.isEmpty())
            height += messagesHeight(fm, messages, width) + 3 * m;
    }
    return {0, height};
}

void FolderStatusDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem opt = option;
    const bool isAddButton = index.data(Model::IsAddButtonRole).toBool();
    if (isAddButton)
        opt.showDecorationSelected = false;
    // The standard painting comes first, so that the custom content lies on top of the row's
    // background and selection. For sub-folder rows it is all that is drawn.
    QStyledItemDelegate::paint(painter, opt, index);

    const auto *model = qobject_cast<const Model *>(index.model());
    if (!model)
        return;
    switch (model->rowKind(index)) {
    case Model::AddButtonRow:
        paintAddFolderRow(painter, opt, index);
        break;
    case Model::FolderRow:
        paintFolderRow(painter, opt, index);
        break;
    default:
        break;
    }
}

void FolderStatusDelegate::paintAddFolderRow(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionButton button;
    button.QStyleOption::operator=(option);
    // The button looks pressed only while the mouse is over the row that editorEvent() recorded.
    // Dragging off the row raises it again.
    if ((option.state & QStyle::State_Enabled) && (option.state & QStyle::State_MouseOver))
        button.state |= (index == _mouseDownIndex) ? QStyle::State_Sunken : QStyle::State_Raised;
    else
        button.state |= QStyle::State_Raised;
    button.text = addFolderText();

    QRect base = option.rect;
    // Widening to the viewport removes the tree's indentation from the row. A hit test with
    // addFolderButtonRect() matches the drawn button only if it passes the same widened rectangle.
    if (const QWidget *viewport = viewportOf(option.widget)) {
        base.setLeft(viewport->rect().left());
        // The width must be set after the left edge, because setLeft() keeps the right edge and
        // would change the width again.
        base.setWidth(viewport->rect().width());
    }
    button.rect = addFolderButtonRect(base, option.direction);
    painter->save();
    painter->setFont(QApplication::font("QPushButton"));
    QApplication::style()->drawControl(QStyle::CE_PushButton, &button, painter, option.widget);
    painter->restore();
}

void FolderStatusDelegate::paintFolderRow(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const QRect R = option.rect;
    const Qt::LayoutDirection dir = option.direction;
    const QFont baseFont = option.font;
    const QFont bigFont = titleFont(baseFont);
    QFont progressFont = baseFont;
    progressFont.setPointSize(baseFont.pointSize() - 2);
    const QFontMetrics fm(baseFont);
    const QFontMetrics fmT(bigFont);
    const int m = fm.height() / 4;
    const int M = fmT.height() / 2;

    painter->save();
    const QIcon statusIcon = qvariant_cast<QIcon>(index.data(Model::StatusIconRole));
    const QString title = index.data(Model::TitleRole).toString();
    const QString localPath = index.data(Model::LocalPathRole).toString();
    const QStringList conflicts = index.data(Model::ConflictMessagesRole).toStringList();
    const QStringList errors = index.data(Model::ErrorMessagesRole).toStringList();
    const QStringList infos = index.data(Model::InfoMessagesRole).toStringList();
    const int percent = index.data(Model::OverallPercentRole).toInt();
    const QString overallText = index.data(Model::OverallProgressTextRole).toString();
    const QString itemText = index.data(Model::ItemProgressTextRole).toString();
    const bool connected = index.data(Model::AccountConnectedRole).toBool();
    const QString description = index.data(Model::SyncDescriptionRole).toString();

    // The rectangles from here on are laid out left to right and mirrored by visualRect() only
    // when drawn. Widths and offsets can thus be computed without regard to the direction.
    const QRect iconRect(R.left() + M, R.top() + M + 4, iconSize, iconSize);
    QRect titleRect(R.left(), R.top() + M, R.width(), fmT.height());
    titleRect.setRight(R.right() - M);
    QRect secondRect(titleRect.left(), titleRect.bottom() + 1 + m, titleRect.width(), fm.height());
    QRect thirdRect(titleRect.left(), secondRect.bottom() + 1 + m, titleRect.width(), fm.height());
    // With the row at 0 and M = 10, the icon covers 10 to 33 and the text starts at 44. Moving
    // only the left edges below keeps the right edges in place.
    const int textLeft = iconRect.right() + 1 + M;
    titleRect.setLeft(textLeft);
    secondRect.setLeft(textLeft);
    thirdRect.setLeft(textLeft);
    const QRect moreRect = moreButtonRect(R, dir);

    statusIcon.paint(painter, QStyle::visualRect(dir, R, iconRect), Qt::AlignCenter, connected ? QIcon::Normal : QIcon::Disabled, QIcon::Off);

    const QPalette::ColorGroup group = !(option.state & QStyle::State_Enabled) ? QPalette::Disabled
        : (option.state & QStyle::State_Active)                               ? QPalette::Active
                                                                               : QPalette::Inactive;
    painter->setPen(option.palette.color(group, (option.state & QStyle::State_Selected) ? QPalette::HighlightedText : QPalette::Text));

    painter->setFont(bigFont);
    painter->drawText(QStyle::visualRect(dir, R, titleRect), Qt::AlignLeft, fmT.elidedText(title, Qt::ElideRight, titleRect.width()));

    // Progress takes the place of the description and the path, so the header keeps its height and
    // the row need not be measured again when a sync starts or ends.
    const bool showProgress = !overallText.isEmpty() || !itemText.isEmpty();
    painter->setFont(baseFont);
    if (!showProgress) {
        painter->drawText(QStyle::visualRect(dir, R, secondRect), Qt::AlignLeft, fm.elidedText(description, Qt::ElideRight, secondRect.width()));
        painter->drawText(QStyle::visualRect(dir, R, thirdRect), Qt::AlignLeft, fm.elidedText(localPath, Qt::ElideMiddle, thirdRect.width()));
    }

    // Equals the row's top plus folderHeaderHeight() for the same fonts, which is where sizeHint()
    // assumes the first box.
    int h = thirdRect.bottom() + 1 + m;
    // Draws one box and moves h below it, so the order of the calls is the order on screen. An
    // empty list returns before h changes and leaves no gap.
    const auto drawBox = [&](const QStringList &messages, const QColor &fill) {
        if (messages.isEmpty())
            return;
        QRect box(iconRect.left(), h, 0, 0);
        box.setRight(R.right() - m);
        const int w = std::max(1, box.width() - 2 * m);
        QList<int> heights;
        int total = 0;
        for (const QString &message : messages) {
            // Measured with the same width, font and wrapping as the drawing below, so each text
            // gets exactly the height it needs.
            heights << fm.boundingRect(QRect(0, 0, w, 0), Qt::TextWordWrap, message).height();
            total += heights.last();
        }
        box.setHeight(total + 2 * m);
        painter->save();
        painter->setBrush(fill);
        painter->setPen(boxOutlineColor);
        painter->drawRoundedRect(QStyle::visualRect(dir, R, box), boxRadius, boxRadius);
        painter->setPen(Qt::white);
        painter->setFont(baseFont);
        QRect textRect(box.left() + m, box.top() + m, w, 0);
        for (int i = 0; i < messages.size(); ++i) {
            textRect.setHeight(heights.at(i));
            painter->drawText(QStyle::visualRect(dir, R, textRect), Qt::AlignLeft | Qt::TextWordWrap, messages.at(i));
            textRect.translate(0, heights.at(i));
        }
        painter->restore();
        h = box.bottom() + 1 + m;
    };
    drawBox(conflicts, conflictColor);
    drawBox(errors, errorColor);
    drawBox(infos, infoColor);

    if (showProgress) {
        const int lineHeight = fm.boundingRect(tr("File")).height();
        // Stops short of the "..." button. With the right edge at 399, text at 44, M = 10, m = 4
        // and a button 24 wide, the bar is 313 wide and ends at 356.
        const int barWidth = R.right() - textLeft - M - moreRect.width() - 2 * m;
        painter->save();
        const QRect barRect(textLeft, secondRect.top(), barWidth, progressBarHeight);
        QStyleOptionProgressBar bar;
        bar.minimum = 0;
        bar.maximum = 100;
        bar.progress = percent;
        // Qt 6 styles take the orientation of a progress bar from this flag.
        bar.state = QStyle::State_Horizontal;
        bar.rect = QStyle::visualRect(dir, R, barRect);
        QApplication::style()->drawControl(QStyle::CE_ProgressBar, &bar, painter, option.widget);
        const QRect textRect(barRect.left(), barRect.bottom() + 1 + m, barRect.width(), lineHeight);
        painter->setFont(progressFont);
        painter->drawText(QStyle::visualRect(dir, R, textRect), Qt::AlignLeft | Qt::AlignVCenter, itemText.isEmpty() ? description : itemText);
        painter->restore();
    }
    painter->restore();

    QStyleOptionToolButton more;
    // Selection and focus belong to the row, so they are removed to keep the style from drawing
    // them on the button.
    more.state = (option.state & ~(QStyle::State_Selected | QStyle::State_HasFocus)) | QStyle::State_Raised;
    more.arrowType = Qt::NoArrow;
    more.subControls = QStyle::SC_ToolButton;
    // Used as it is, since moreButtonRect() has already mirrored it.
    more.rect = moreRect;
    more.icon = _moreIcon;
    const int s = QApplication::style()->pixelMetric(QStyle::PM_ButtonIconSize);
    more.iconSize = QSize(s, s);
    QApplication::style()->drawComplexControl(QStyle::CC_ToolButton, &more, painter, nullptr);
}

bool FolderStatusDelegate::editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option, const QModelIndex &index)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
        if (auto *view = qobject_cast<const QAbstractItemView *>(option.widget)) {
            auto *me = static_cast<QMouseEvent *>(event);
            // A move without a held button gives an invalid index, which also clears a press whose
            // release never arrived here.
            const QModelIndex pressed = me->buttons() ? view->indexAt(me->position().toPoint()) : QModelIndex();
            if (pressed != _mouseDownIndex) {
                _mouseDownIndex = pressed;
                // Repaints the whole viewport, because both the row left and the row entered may
                // change their look.
                view->viewport()->update();
            }
        }
        break;
    case QEvent::MouseButtonRelease:
        _mouseDownIndex = QPersistentModelIndex();
        break;
    default:
        break;
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

}
