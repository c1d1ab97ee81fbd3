// The machine window's small parts, offscreen: the glass banner, the transfer bar, the play button and
// the fades (on a virtual clock).
#include "machine/app/GlassBanner.h"
#include "machine/app/PlayButton.h"
#include "machine/app/TransferBarView.h"
#include "machine/app/ViewFading.h"

#include "platform/dispatch/VirtualClock.h"

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <gtest/gtest.h>

namespace brisel {
namespace {

using namespace std::chrono_literals;

TEST(GlassBanner, AShortClosingMessageIsACapsule) {
    GlassBanner banner("hand.raised.fill", QColor(Qt::yellow), true, std::nullopt);
    banner.label()->setText("Short.");
    QSize size = banner.fittingSize();
    EXPECT_EQ(size.height(), 34);
    banner.resize(size);
    EXPECT_EQ(banner.cornerRadius(), 17);
}

TEST(GlassBanner, ATooNarrowClosingBannerWrapsAtNoLessThan120) {
    GlassBanner banner(std::nullopt, std::nullopt, true, std::nullopt);
    banner.label()->setText("The setup seems to wait for something. Finish it in the window, then carry on.");
    banner.maxWidth = 100;
    banner.show();
    QSize size = banner.fittingSize();
    EXPECT_EQ(banner.wrapWidth(), 120);
    banner.resize(size);
    EXPECT_EQ(banner.cornerRadius(), 14);
    EXPECT_GT(size.height(), 34);
    EXPECT_EQ(banner.label()->x(), 14);  // no symbol: the label starts at 14 in a closing banner

    banner.maxWidth = 2000;
    banner.fittingSize();
    EXPECT_EQ(banner.wrapWidth(), 0);  // room enough: one line again
}

TEST(GlassBanner, ANonClosingBannerWrapsAt480AndStartsAt16) {
    GlassBanner banner(std::nullopt, std::nullopt, false, std::nullopt);
    banner.label()->setText(QString("A display recovery notice that goes on and on. ").repeated(6));
    banner.show();
    QSize size = banner.fittingSize();
    EXPECT_EQ(banner.wrapWidth(), 480);
    EXPECT_LE(size.width(), 480 + 32);
    banner.resize(size);
    EXPECT_EQ(banner.label()->x(), 16);
    EXPECT_FALSE(banner.closeButton()->isVisibleTo(&banner));
}

TEST(GlassBanner, TheButtonsRunTheirHandlersAndTheBannerStays) {
    GlassBanner banner("exclamationmark.triangle.fill", QColor(Qt::yellow), true, QString("Try Again"));
    int actions = 0;
    int closes = 0;
    banner.onAction = [&] { ++actions; };
    banner.onClose = [&] { ++closes; };
    banner.show();
    banner.actionButton()->click();
    banner.closeButton()->click();
    EXPECT_EQ(actions, 1);
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(banner.isVisible());
    EXPECT_EQ(banner.closeButton()->toolTip(), "Hide");
}

TEST(TransferBar, SizeEllipsisAndLayoutOnlyWhenTheTextChanges) {
    TransferBarView bar;
    bar.update("Copying to Windows", 0.25);
    EXPECT_EQ(bar.label()->text(), QString("Copying to Windows") + QChar(0x2026));
    const QSize label = QFontMetrics(bar.label()->font()).size(Qt::TextSingleLine, bar.label()->text());
    EXPECT_EQ(bar.fittingSize(), QSize(label.width() + 212, std::max(label.height(), 16) + 20));
    int layouts = bar.layouts();
    bar.update("Copying to Windows", 0.5);
    EXPECT_EQ(bar.layouts(), layouts);
    EXPECT_EQ(bar.progress()->value(), 500);
    bar.update(QString("Copying") + QChar(0x2026), 0.5);
    EXPECT_TRUE(bar.label()->text().endsWith(QString(2, QChar(0x2026))));
    int cancels = 0;
    bar.onCancel = [&] { ++cancels; };
    bar.cancelButton()->click();
    bar.cancelButton()->click();
    EXPECT_EQ(cancels, 2);
}

TEST(PlayButton, OnlyTheCircleTakesClicksAndHoverBrightensIt) {
    QWidget below;
    below.resize(200, 200);
    auto* button = new PlayButton;
    button->setParent(&below);
    button->setGeometry(32, 32, 136, 136);
    below.show();
    EXPECT_TRUE(button->takesPoint({68, 68}));
    EXPECT_FALSE(button->takesPoint({2, 2}));
    EXPECT_EQ(below.childAt(100, 100), button);
    EXPECT_EQ(below.childAt(34, 34), nullptr);  // a corner of the square is the view below's
    int runs = 0;
    button->handler = [&] { ++runs; };
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(68, 68), QPointF(100, 100), Qt::LeftButton, Qt::LeftButton, {});
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(3, 3), QPointF(35, 35), Qt::LeftButton, Qt::NoButton, {});
    QApplication::sendEvent(button, &press);
    QApplication::sendEvent(button, &release);  // released in a corner of the square: still runs
    EXPECT_EQ(runs, 1);
    QEvent leave(QEvent::Leave);
    QEnterEvent enter(QPointF(68, 68), QPointF(100, 100), QPointF(100, 100));
    QApplication::sendEvent(button, &enter);
    EXPECT_TRUE(button->isHovering());
    QApplication::sendEvent(button, &leave);
    EXPECT_FALSE(button->isHovering());
    button->hide();
    EXPECT_EQ(below.childAt(100, 100), nullptr);
}

TEST(ViewFading, FadesTakeAFifthOfASecondAndAFadeInWins) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};
    QWidget parent;
    auto* view = new QWidget(&parent);
    parent.show();
    fadeView(view, false);
    clock->advance(100ms);
    EXPECT_NEAR(viewAlpha(view), 0.5, 0.1);
    fadeView(view, true);  // shown again before the fade-out ended
    clock->advance(300ms);
    EXPECT_FALSE(view->isHidden());
    EXPECT_DOUBLE_EQ(viewAlpha(view), 1);

    fadeView(view, false);
    clock->advance(250ms);
    EXPECT_TRUE(view->isHidden());
    fadeView(view, false);  // hiding a hidden view does nothing
    fadeView(view, true);
    EXPECT_FALSE(view->isHidden());
    EXPECT_DOUBLE_EQ(viewAlpha(view), 0);
    clock->advance(250ms);
    EXPECT_DOUBLE_EQ(viewAlpha(view), 1);
}

}  // namespace
}  // namespace brisel
