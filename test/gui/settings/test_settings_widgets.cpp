// The shared settings widgets and page compaction: the switch's size, input
// and painting, the elided label, and the dense look of group boxes.
#include "gui/settings/settingspagecompaction.h"
#include "gui/settings/settingsswitch.h"
#include "testutils/testmain.h"

#include <QtTest/QTest>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QFrame>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QSpinBox>

using namespace FRW;

// Small widget trees are built in code, and their sizes, text, pixels and layout values are
// compared with fixed numbers. For colours, the switch is rendered into an image without a window,
// and single pixels are read at places chosen to hit either the track or the knob. The compaction
// test builds a page with odd starting values and compacts it twice.
class TestSettingsWidgets : public QObject
{
    Q_OBJECT

    // The switch alone on a transparent image, so that its own alpha shows.
    static QImage paint(SettingsSwitch &s)
    {
        // The image has the widget's own size, so pixel positions equal widget positions.
        QImage image(s.size(), QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        // DrawChildren alone leaves out the window background, which would otherwise fill the
        // image and hide the switch's alpha.
        s.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image;
    }
    static QColor trackPixel(SettingsSwitch &s)
    {
        // A point on the track away from the knob on either side.
        const QImage image = paint(s);
        // For a 30 by 16 switch this is the point (15, 8).
        return image.pixelColor(image.width() / 2, image.height() / 2);
    }

private slots:
    void switchKeepsItsSizeAndTogglesByClickAndSpace()
    {
        QWidget window;
        auto *layout = new QHBoxLayout(&window);
        auto *toggle = new SettingsSwitch(&window);
        auto *other = new QLineEdit(&window);
        layout->addWidget(toggle);
        layout->addWidget(other);
        // Far more room than the two widgets need, so a switch that grew with its layout would
        // fail the size check.
        window.resize(600, 200);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QCOMPARE(toggle->size(), QSize(30, 16));
        QVERIFY(toggle->isCheckable());
        // Close to the corner, to show that a click need not hit the middle.
        QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(2, 2));
        QVERIFY(toggle->isChecked());
        toggle->setFocus();
        QTest::keyClick(toggle, Qt::Key_Space);
        QVERIFY(!toggle->isChecked());
    }

    void switchPaintsItsStateAndFocus()
    {
        SettingsSwitch s;
        // The switch is never shown and no layout sizes it, so the test must.
        s.resize(30, 16);
        // rgb() leaves the alpha out, so this compares the colour alone; the disabled case below
        // looks at the alpha.
        QCOMPARE(trackPixel(s).rgb(), QColor(107, 107, 107).rgb());
        s.setChecked(true);
        QCOMPARE(trackPixel(s).rgb(), QColor(0, 103, 158).rgb());

        // Knob on the right when on: the pixel at the right third is white.
        QImage on = paint(s);
        // Eight pixels from the right edge; the off state is read eight pixels from the left. Each
        // image is taken right after setChecked(), so the knob has to be in place at once.
        QCOMPARE(on.pixelColor(22, 8).rgb(), QColor(255, 255, 255).rgb());
        s.setChecked(false);
        QImage off = paint(s);
        QCOMPARE(off.pixelColor(8, 8).rgb(), QColor(255, 255, 255).rgb());

        s.setChecked(true);
        s.setEnabled(false);
        const QColor disabled = trackPixel(s);
        // About half of 255. A range leaves room for rounding in the painting.
        QVERIFY2(disabled.alpha() < 140 && disabled.alpha() > 90, qPrintable(QString::number(disabled.alpha())));
    }

    void elidedLabelShortensAfterResizeOnly()
    {
        ElidedLabel label(QStringLiteral("A rather long status text that cannot fit"));
        label.setElideMode(Qt::ElideRight);
        label.resize(60, 20);
        label.show();
        // 0x2026 is the ellipsis character. The text is cut as the resize is handled, hence the
        // wait.
        QTRY_VERIFY(label.text().endsWith(QChar(0x2026)));
        label.setText(QStringLiteral("Another long text that does not fit either"));
        // The label is still 60 pixels wide, yet the new text stays whole until another resize.
        QCOMPARE(label.text(), QStringLiteral("Another long text that does not fit either"));
    }

    void compactionGivesGroupBoxesOneLook()
    {
        QWidget page;
        auto *pageLayout = new QVBoxLayout(&page);
        // The starting margins and spacing differ from the values expected of compaction, so a
        // layout left alone cannot pass for a compacted one. The page's own 3 has to survive.
        pageLayout->setContentsMargins(3, 3, 3, 3);
        auto *box = new QGroupBox(&page);
        pageLayout->addWidget(box);
        auto *column = new QVBoxLayout(box);
        column->setContentsMargins(5, 5, 5, 5);
        auto *row = new QHBoxLayout;
        row->setContentsMargins(1, 1, 1, 1);
        row->setSpacing(2);
        column->addLayout(row);
        auto *spin = new QSpinBox(box);
        auto *toggle = new SettingsSwitch(box);
        row->addWidget(spin);
        row->addWidget(toggle);
        auto *line = new QFrame(box);
        // Three lines test which ones are flattened: this one is, while the one named with a small
        // "s" and the one outside the group box keep their shape.
        line->setObjectName(QStringLiteral("existingFolderLimitSeparator"));
        line->setFrameShape(QFrame::HLine);
        auto *keep = new QFrame(box);
        keep->setObjectName(QStringLiteral("lowerseparator"));
        keep->setFrameShape(QFrame::HLine);
        column->addWidget(line);
        column->addWidget(keep);
        auto *outside = new QFrame(&page);
        outside->setObjectName(QStringLiteral("outsideSeparator"));
        outside->setFrameShape(QFrame::HLine);
        pageLayout->addWidget(outside);

        // The second pass must change nothing: margins of 12, for example, must not grow to 24.
        for (int pass = 0; pass < 2; ++pass) {
            compactSettingsPage(&page);
            QCOMPARE(row->contentsMargins(), QMargins(12, 12, 12, 12));
            QCOMPARE(row->spacing(), 8);
            QCOMPARE(column->contentsMargins(), QMargins(0, 0, 0, 0));
            QCOMPARE(column->spacing(), 0);
            QCOMPARE(pageLayout->contentsMargins(), QMargins(3, 3, 3, 3));
            QCOMPARE(line->frameShape(), QFrame::NoFrame);
            QCOMPARE(line->maximumHeight(), 1);
            QCOMPARE(keep->frameShape(), QFrame::HLine);
            QCOMPARE(outside->frameShape(), QFrame::HLine);
            QCOMPARE(spin->maximumHeight(), 20);
            QCOMPARE(spin->sizePolicy().horizontalPolicy(), QSizePolicy::Maximum);
            // The height limit of 20 for the spin box is not applied to the switch, which keeps
            // its fixed size.
            QCOMPARE(toggle->maximumSize(), QSize(30, 16));
        }
        // A null page must simply be accepted.
        compactSettingsPage(nullptr);
    }
};

HALVIK_TEST_MAIN(TestSettingsWidgets)
#include "test_settings_widgets.moc"
