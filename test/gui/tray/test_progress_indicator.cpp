// The busy spinner: the spokes' size for the widget, what it paints when
// stopped, and restarting without a second timer.

#include "gui/creds/qprogressindicator.h"
#include "testutils/testmain.h"

#include <QtTest/QTest>
#include <QtWidgets/QApplication>

using FRW::QProgressIndicator;

namespace {
// Pixels that are not the background the widget was drawn on.
int paintedPixels(QProgressIndicator &indicator)
{
    QImage image(indicator.size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    // DrawChildren alone leaves out the widget's own background, so pixels that differ from white
    // come from the spinner's painting. Blended edge pixels count too.
    indicator.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            count += image.pixel(x, y) != qRgb(255, 255, 255) ? 1 : 0;
        }
    }
    return count;
}
}

// Checks the spinner in three ways: its geometry as plain numbers, its painting by counting
// pixels, and its timer by waiting for real steps.
class TestProgressIndicator : public QObject
{
    Q_OBJECT

private slots:
    void spokesFollowTheSize_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("outer");
        QTest::addColumn<int>("inner");
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("width");
        // The outer radius is half the smaller side, and the length is what lies between the
        // radii: 10 - 4 = 6, and for 64 pixels 32 - 12 = 20. Halves are cut off, so 33 pixels give
        // 16.
        QTest::newRow("20 x 20") << QSize(20, 20) << 10 << 4 << 6 << 2;
        QTest::newRow("64 x 64") << QSize(64, 64) << 32 << 12 << 20 << 5;
        QTest::newRow("the smaller side counts") << QSize(64, 20) << 10 << 4 << 6 << 2;
        // Above 32 pixels the spokes get relatively thinner.
        QTest::newRow("33 x 33") << QSize(33, 33) << 16 << 6 << 10 << 2;
    }

    void spokesFollowTheSize()
    {
        QFETCH(QSize, size);
        const auto g = QProgressIndicator::spokeGeometry(size);
        QTEST(g.outerRadius, "outer");
        QTEST(g.innerRadius, "inner");
        QTEST(g.length, "length");
        QTEST(g.width, "width");
        // Integer division: a width of 5 gives a corner radius of 2.
        QCOMPARE(g.cornerRadius, g.width / 2);
    }

    void paintsOnlyWhileAnimatedOrAskedTo()
    {
        QProgressIndicator indicator;
        indicator.resize(64, 64);
        QCOMPARE(paintedPixels(indicator), 0);
        indicator.setDisplayedWhenStopped(true);
        // Serves as the reference below: a spinner just started has not turned yet, so it must
        // cover equally many pixels.
        const int stopped = paintedPixels(indicator);
        QVERIFY(stopped > 0);
        indicator.setDisplayedWhenStopped(false);
        indicator.startAnimation();
        QCOMPARE(paintedPixels(indicator), stopped);
        indicator.stopAnimation();
        QCOMPARE(paintedPixels(indicator), 0);

        // The picture: the spinner at 20 and at 64 pixels.
        if (const QString dir = qEnvironmentVariable("HALVIK_SCREENSHOT_DIR"); !dir.isEmpty()) {
            // The size leaves 8 pixels around the large spinner, 44 + 64 + 8 = 116 wide and 8 + 64
            // + 8 = 80 high, with the small one centred at (80 - 20) / 2 = 30.
            QImage picture(116, 80, QImage::Format_ARGB32);
            picture.fill(Qt::white);
            QProgressIndicator small;
            small.resize(20, 20);
            small.setDisplayedWhenStopped(true);
            small.render(&picture, QPoint(8, 30), QRegion(), QWidget::DrawChildren);
            indicator.setDisplayedWhenStopped(true);
            indicator.render(&picture, QPoint(44, 8), QRegion(), QWidget::DrawChildren);
            QVERIFY(picture.save(dir + QStringLiteral("/progress-indicator.png")));
        }
    }

    void turnsOneSpokePerStepAndRestartsFromZero()
    {
        QProgressIndicator indicator;
        // A short delay makes the first step come quickly.
        indicator.setAnimationDelay(5);
        QVERIFY(!indicator.isAnimated());
        indicator.startAnimation();
        QVERIFY(indicator.isAnimated());
        QTRY_VERIFY(indicator.angle() != 0);
        // One step is 30 degrees, so twelve make a full turn.
        QCOMPARE(indicator.angle() % 30, 0);
        // Ten seconds keep the next step away, so the zero angle after the restart can be read
        // undisturbed.
        indicator.setAnimationDelay(10000);
        QVERIFY(indicator.isAnimated());
        indicator.startAnimation();
        QCOMPARE(indicator.angle(), 0);
        indicator.stopAnimation();
        QVERIFY(!indicator.isAnimated());
        QCOMPARE(indicator.sizeHint(), QSize(20, 20));
        // The widget asks to be square.
        QCOMPARE(indicator.heightForWidth(37), 37);
    }
};

HALVIK_TEST_MAIN(TestProgressIndicator)
#include "test_progress_indicator.moc"
