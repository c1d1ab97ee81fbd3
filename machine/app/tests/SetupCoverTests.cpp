// The setup cover offscreen, on a virtual clock.
#include "machine/app/SetupCoverView.h"

#include "platform/dispatch/VirtualClock.h"
#include "shared/model/MachineStatus.h"
#include "shared/views/EnergyFill.h"

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <gtest/gtest.h>

namespace brisel {
namespace {

using namespace std::chrono_literals;

// Records what reaches the view under the cover.
class Guest : public QWidget {
public:
    int presses = 0;
    int keys = 0;

protected:
    void mousePressEvent(QMouseEvent*) override { ++presses; }
    void keyPressEvent(QKeyEvent*) override { ++keys; }
};

class SetupCoverTest : public ::testing::Test {
protected:
    SetupCoverTest() {
        screen.resize(1024, 800);
        cover = new SetupCoverView([this] { ++lifts; });
        cover->setParent(&screen);
        cover->setGeometry(screen.rect());
        screen.show();
    }
    ~SetupCoverTest() override { cover->stop(); }
    void pass(dispatch::Duration duration) {
        clock->advance(duration);
        QApplication::processEvents();
    }
    std::string sentence() const { return cover->sitBackLabel()->text().toStdString(); }

    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};
    Guest screen;
    SetupCoverView* cover;
    int lifts = 0;
};

TEST_F(SetupCoverTest, TitleAndTheTimeLeftAsTheSetupGoesOn) {
    cover->update({"Installing Windows", 0.10, "Windows"}, "Work PC");
    EXPECT_EQ(cover->titleText(), progressText("Installing Windows", 0.10, std::nullopt));
    EXPECT_EQ(sentence(), "Sit back, Brisel is getting “Work PC” ready for you.");
    pass(120s);
    cover->update({"Installing Windows", 0.40, "Windows"}, "Work PC");
    EXPECT_EQ(sentence(), "Sit back, Brisel is getting “Work PC” ready for you in about 4 minutes.");
    // Standing still: the timer recomputes every 5 seconds and the estimate grows.
    pass(240s);
    EXPECT_EQ(sentence(), "Sit back, Brisel is getting “Work PC” ready for you in about 12 minutes.");
    cover->update({"Configuring", 0.5, "Windows"}, "Work PC");  // a new stage starts over
    EXPECT_EQ(sentence(), "Sit back, Brisel is getting “Work PC” ready for you.");
    cover->update({"Configuring", std::nullopt, "Windows"}, "Work PC");
    EXPECT_EQ(cover->titleText(), "Configuring");
    ASSERT_TRUE(cover->ring()->energy() == nullptr || cover->ring()->energy()->squares()->mode() ==
                                                          EnergySquaresView::Mode::burst);
}

TEST_F(SetupCoverTest, TheSameMaskAgainAsksForNoLayoutAndANewNameRewritesTheSentence) {
    cover->update({"Installing Windows", 0.42, "Windows"}, "Work PC");
    int layouts = cover->layouts();
    cover->update({"Installing Windows", 0.42, "Windows"}, "Work PC");
    EXPECT_EQ(cover->layouts(), layouts);
    cover->update({"Installing Windows", 0.42, "Windows"}, "Home PC");
    EXPECT_NE(sentence().find("“Home PC”"), std::string::npos);
}

TEST_F(SetupCoverTest, ClicksAndKeysNeverReachTheGuest) {
    cover->update({"Installing Windows", 0.0, "Windows"}, "Work PC");
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(20, 20), QPointF(20, 20), Qt::LeftButton, Qt::LeftButton, {});
    QApplication::sendEvent(cover, &press);
    QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
    QApplication::sendEvent(cover, &key);
    EXPECT_EQ(screen.presses, 0);
    EXPECT_EQ(screen.keys, 0);
    EXPECT_EQ(screen.childAt(20, 20), cover);
}

TEST_F(SetupCoverTest, LetMeSeeItAsksFirst) {
    cover->confirmLetMeSee();  // no mask yet: nothing
    EXPECT_EQ(cover->popover(), nullptr);
    cover->update({"Installing Windows", 0.42, "Windows"}, "Work PC");
    cover->letMeSeeButton()->click();
    ASSERT_NE(cover->popover(), nullptr);
    cover->popover()->waitButton()->click();
    QApplication::processEvents();
    EXPECT_EQ(lifts, 0);
    EXPECT_TRUE(cover->popover() == nullptr || !cover->popover()->isVisible());

    cover->letMeSeeButton()->click();
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(cover->popover(), &escape);
    QApplication::processEvents();
    EXPECT_EQ(lifts, 0);

    cover->letMeSeeButton()->click();
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(cover->popover(), &enter);
    QApplication::processEvents();
    EXPECT_EQ(lifts, 1);
    EXPECT_TRUE(cover->popover() == nullptr || !cover->popover()->isVisible());
}

TEST_F(SetupCoverTest, TheRingAndItsTurningLogo) {
    cover->update({"Installing Windows", 0.42, "Windows"}, "Work PC");
    EXPECT_EQ(cover->ring()->size(), QSize(168, 168));
    EXPECT_EQ(cover->ring()->logoRect().size(), QSize(98, 98));
    double before = cover->ring()->logoAngleDegrees();
    pass(5s);
    EXPECT_NEAR(cover->ring()->logoAngleDegrees() - before, -90, 0.01);  // a quarter of a turn in 5 s
}

TEST_F(SetupCoverTest, RenderedAtZeroAndFortyTwoPercent) {
    for (double fraction : {0.0, 0.42}) {
        SCOPED_TRACE(fraction);
        cover->update({"Installing Windows", fraction, "Windows"}, "Work PC");
        QImage image(cover->size(), QImage::Format_ARGB32);
        image.fill(Qt::black);  // the guest's screen below
        cover->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        // The backdrop is dark everywhere outside the ring and the text.
        QColor corner = image.pixelColor(5, 5);
        EXPECT_LT(corner.lightness(), 40);
        // The title is drawn in white in its place.
        QRect title = cover->titleLabel()->geometry();
        int bright = 0;
        for (int y = title.top(); y <= title.bottom(); ++y)
            for (int x = title.left(); x <= title.right(); ++x) bright += image.pixelColor(x, y).lightness() > 150;
        EXPECT_GT(bright, 20);
    }
}

}  // namespace
}  // namespace brisel
