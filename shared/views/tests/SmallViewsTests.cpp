// The small views drawn offscreen: energy fills at their levels, the glow, the status dot, the OS icon
// and the pending-changes pane. Frames are taken on a virtual clock, so they do not move.
#include "platform/dispatch/VirtualClock.h"
#include "shared/views/EnergyFill.h"
#include "shared/views/OperatingSystemIconView.h"
#include "shared/views/PendingChangesView.h"
#include "shared/views/RowButton.h"
#include "shared/views/StatusDotView.h"
#include "shared/views/SnapshotThumbnail.h"
#include "shared/views/SymbolImages.h"
#include "shared/model/MachineSnapshots.h"
#include "foundation/tests/TestSupport.h"
#include "shared/views/TruncatingLabel.h"
#include "shared/views/ViewHelpers.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <gtest/gtest.h>

#include <fstream>

namespace brisel {
namespace {

using namespace std::chrono_literals;

// The mean alpha-weighted brightness of a region of a picture (0…1).
double lightIn(const QImage& image, const QRect& region) {
    double sum = 0;
    int count = 0;
    for (int y = region.top(); y <= region.bottom(); ++y)
        for (int x = region.left(); x <= region.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            sum += c.alphaF() * (c.redF() + c.greenF() + c.blueF()) / 3;
            ++count;
        }
    return count ? sum / count : 0;
}

QImage render(QWidget& widget, QColor background = Qt::transparent) {
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(background);
    widget.render(&image, {}, {}, QWidget::DrawChildren);
    return image;
}

class ViewsTest : public ::testing::Test {
protected:
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped{clock};
};

TEST_F(ViewsTest, EnergyFillLevelsInBothLayouts) {
    for (auto kind : {EnergySquaresView::LayoutKind::capsule, EnergySquaresView::LayoutKind::ring}) {
        SCOPED_TRACE(kind == EnergySquaresView::LayoutKind::capsule ? "capsule" : "ring");
        auto fill = EnergyFill::make({kind, 12}, 60);
        ASSERT_TRUE(fill);
        fill->resize(240, capsuleHeight);
        fill->show();
        EXPECT_TRUE(fill->squares()->isAnimating());
        EXPECT_TRUE(fill->squares()->glows());
        EXPECT_EQ(fill->squares()->mode(), EnergySquaresView::Mode::burst);
        const QRect left(40, 16, 40, 16), right(160, 16, 40, 16);

        fill->squares()->setLevel(0);
        QImage empty = render(*fill->squares());
        fill->squares()->setLevel(0.5);
        QImage half = render(*fill->squares());
        fill->squares()->setLevel(1);
        QImage full = render(*fill->squares());

        // Lit squares are several times brighter than the dim ones of an empty fill.
        const double dark = lightIn(empty, right);
        EXPECT_NEAR(lightIn(empty, left), dark, 0.01);
        EXPECT_GT(lightIn(half, left), 3 * dark);
        EXPECT_NEAR(lightIn(half, right), dark, 0.01);
        EXPECT_GT(lightIn(full, right), 3 * dark);
        // Out-of-range levels are clamped.
        fill->squares()->setLevel(7);
        EXPECT_EQ(fill->squares()->progress(), 1);

        // The mask follows the layout: the corner is outside both shapes, the middle inside.
        EXPECT_FALSE(fill->mask().contains(QPoint(1, 1)));
        EXPECT_TRUE(fill->mask().contains(QPoint(120, 24)));
        // At a quarter of the width, near the top: inside the capsule's straight edge, outside the ellipse.
        EXPECT_EQ(fill->shape().contains(QPointF(60, 3)), kind == EnergySquaresView::LayoutKind::capsule);
    }
}

TEST_F(ViewsTest, GlowAddsToWhatIsBelow) {
    EnergySquaresView squares({EnergySquaresView::LayoutKind::capsule, 4}, 60);
    squares.resize(64, 16);
    squares.setLevel(1);
    squares.setGlows(false);
    const QColor grey(100, 100, 100);
    auto frame = [&] {
        QImage image(squares.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(grey);
        QPainter painter(&image);
        squares.draw(painter, squares.size());
        return image;
    };
    QImage plain = frame();
    squares.setGlows(true);
    QImage glowing = frame();
    const QRect middle(20, 4, 24, 8);
    EXPECT_GT(lightIn(glowing, middle), lightIn(plain, middle) + 0.03);
}

TEST_F(ViewsTest, SquaresAnimateOnTheClockAndOnlyWhileAnimating) {
    EnergySquaresView squares({EnergySquaresView::LayoutKind::capsule, 4}, 30);
    squares.resize(128, 16);
    squares.setAnimating(true);
    const double before = squares.brightness(5, 0, 32, 0.0);
    const double later = squares.brightness(5, 0, 32, 0.4);
    EXPECT_NE(before, later) << "bursts move with time";
    QImage first = render(squares);
    clock->advance(400ms);
    QImage moved = render(squares);
    EXPECT_NE(first, moved);
    squares.setAnimating(false);
    QImage still = render(squares);
    clock->advance(400ms);
    EXPECT_EQ(render(squares), still);
    // Turning the mode changes clears the progress shown.
    squares.setLevel(0.6);
    squares.setLevel(std::nullopt);
    squares.setLevel(0);
    EXPECT_EQ(squares.progress(), 0);
}

TEST_F(ViewsTest, StatusDotFillsItsCircleOrNothing) {
    StatusDotView dot;
    dot.resize(10, 10);
    EXPECT_EQ(render(dot).pixelColor(5, 5).alpha(), 0);
    dot.setColor(QColor(255, 0, 0));
    QImage image = render(dot);
    EXPECT_EQ(image.pixelColor(5, 5), QColor(255, 0, 0));
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << "a circle, not a square";
    EXPECT_TRUE(dot.testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST_F(ViewsTest, OperatingSystemIconTintsByGuestAndDotsByStatus) {
    const struct {
        MachineStatus status;
        std::optional<QColor> dot;
        const char* tip;
    } cases[] = {
        {MachineStatus::stopped, std::nullopt, "Stopped"},
        {MachineStatus::suspended, QColor(0, 122, 255), "Suspended"},
        {MachineStatus::starting, QColor(52, 199, 89), "Starting\u2026"},
        {MachineStatus::running, QColor(52, 199, 89), "Running"},
        {MachineStatus::paused, QColor(255, 149, 0), "Paused"},
        {MachineStatus::reverting, QColor(255, 149, 0), "Reverting\u2026"},
    };
    OperatingSystemIconView icon;
    for (const auto& c : cases) {
        icon.update(GuestOS::windows, "apple.logo", c.status);
        EXPECT_EQ(icon.dot()->color(), c.dot);
        EXPECT_EQ(icon.dot()->isVisibleTo(&icon), c.dot.has_value());
        EXPECT_EQ(icon.toolTip().toStdString(), c.tip);
        EXPECT_EQ(icon.accessibleName().toStdString(), c.tip);
    }
    QImage picture = render(icon);
    // The symbol's pixels carry the guest's tint.
    bool tinted = false;
    for (int y = 0; y < picture.height() && !tinted; ++y)
        for (int x = 0; x < picture.width() && !tinted; ++x) {
            const QColor pixel = picture.pixelColor(x, y);
            tinted = pixel.alpha() == 255 && pixel == QColor(0, 122, 255);
        }
    EXPECT_TRUE(tinted);
    EXPECT_EQ(icon.size(), QSize(30, 30));
}

TEST_F(ViewsTest, SymbolImagesComeFromTheCatalogueAndUnknownNamesGiveNone) {
    QImage known = cachedSymbolImage("apple.terminal", false, 16, QFont::Medium);
    ASSERT_FALSE(known.isNull());
    EXPECT_EQ(known.size(), QSize(16, 16));
    EXPECT_TRUE(cachedSymbolImage("no.such.symbol", false, 16, QFont::Medium).isNull());
    EXPECT_EQ(cachedSymbolImage("apple.terminal", false, 16, QFont::Medium).cacheKey(), known.cacheKey()) << "cached";

    RowButton* button = makeSymbolButton("apple.terminal");
    EXPECT_EQ(button->size(), QSize(22, 22));
    EXPECT_EQ(button->shownSymbol(), "apple.terminal");
    button->setSymbol("shippingbox", true);
    EXPECT_EQ(button->shownSymbol(), "shippingbox multicolor");
    int pressed = 0;
    button->handler = [&] { ++pressed; };
    button->click();
    EXPECT_EQ(pressed, 1);
    delete button;
}

TEST_F(ViewsTest, LabelsCutAtTheTailAndShowTextPlainly) {
    QLabel* label = makeLabel(QFont("DejaVu Sans", 13), QColor(10, 20, 30));
    label->setText("<b>guest</b> name that is far too long to fit");
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    auto* truncating = dynamic_cast<TruncatingLabel*>(label);
    ASSERT_TRUE(truncating);
    label->resize(60, 20);
    EXPECT_TRUE(truncating->shownText().endsWith(QChar(0x2026))) << truncating->shownText().toStdString();
    EXPECT_GT(lightIn(render(*label, Qt::transparent), QRect(0, 0, 60, 20)), 0) << "drawn";
    label->resize(600, 20);
    EXPECT_EQ(truncating->shownText(), label->text());
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(10, 20, 30));
    QWidget view;
    setToolTipIfChanged("Running", &view);
    EXPECT_EQ(view.toolTip(), "Running");
    EXPECT_EQ(view.accessibleName(), "Running");
    view.setAccessibleName("changed by someone");
    setToolTipIfChanged("Running", &view);
    EXPECT_EQ(view.accessibleName(), "changed by someone") << "an unchanged tip sets nothing";
    delete label;
}

TEST_F(ViewsTest, PendingChangesListsButtonsOnlyWithTheirActions) {
    int applied = 0, cancelled = 0;
    PendingChangesView both({"Processors", "Memory"}, "Dev <box>", "Windows", [&] { ++applied; }, [&] { ++cancelled; });
    EXPECT_EQ(both.explanation().toStdString(),
              "They apply when \u201CDev <box>\u201D shuts down and starts again. Restarting inside Windows isn't "
              "enough: it keeps the hardware it started with.");
    ASSERT_TRUE(both.applyButton());
    ASSERT_TRUE(both.cancelButton());
    EXPECT_EQ(both.applyButton()->text(), "Shut Down and Start");
    both.applyButton()->click();
    both.cancelButton()->click();
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(cancelled, 1);
    bool listed = false;
    for (QLabel* label : both.findChildren<QLabel*>()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        listed = listed || label->text().contains("Memory");
    }
    EXPECT_TRUE(listed);

    PendingChangesView none({"Memory"}, "Dev", "Linux");
    EXPECT_FALSE(none.applyButton());
    EXPECT_FALSE(none.cancelButton());
    both.resize(400, 200);
    EXPECT_FALSE(render(both, Qt::white).isNull());
}

TEST(SnapshotThumbnails, ScaledFromTheScreenPictureOrNone) {
    testing::TemporaryFolder folder;
    MachineSnapshot snapshot;
    snapshot.folder = folder.path();
    EXPECT_TRUE(thumbnail(snapshot, 100).isNull()) << "no picture";

    std::filesystem::create_directories(folder.path() / "Suspended Session");
    QImage picture(400, 200, QImage::Format_RGB32);
    picture.fill(QColor(200, 30, 30));
    ASSERT_TRUE(picture.save(QString::fromStdString((folder.path() / "Suspended Session" / "screen.png").string())));
    QImage small = thumbnail(snapshot, 100);
    EXPECT_EQ(small.size(), QSize(100, 50));
    EXPECT_EQ(small.pixelColor(50, 25), QColor(200, 30, 30));
    EXPECT_EQ(thumbnail(snapshot, 1000).size(), QSize(400, 200)) << "never enlarged";

    // The JPEG beside the session comes first; a damaged one gives none.
    std::ofstream(folder.path() / "screen.jpg") << "not a picture";
    EXPECT_TRUE(thumbnail(snapshot, 100).isNull());
}

}  // namespace
}  // namespace brisel
