// The toolbar's name item and title button, laid out offscreen.
#include "shared/views/NameItemView.h"
#include "shared/views/ToolbarTitleButton.h"
#include "shared/views/TruncatingLabel.h"

#include <QApplication>
#include <gtest/gtest.h>

namespace brisel {
namespace {

TEST(NameItemView, WithoutALineItIsTheNameAndTwelvePointsWider) {
    NameItemView item;
    item.update("Work PC", std::nullopt, false);
    const QSize name = item.nameLabel()->sizeHint();
    EXPECT_EQ(item.sizeHint(), QSize(name.width() + 12, name.height()));
    EXPECT_FALSE(item.lineLabel()->isVisibleTo(&item));
    EXPECT_EQ(item.accessibleName(), "Work PC");
}

TEST(NameItemView, ALongLineIsCappedAtItsWidthAndCut) {
    NameItemView item;
    NameItemView::Line line{QString("Reconnecting to the computer over a slow network, please wait").repeated(2),
                            QColor(Qt::red), false, 100.0};
    item.update("PC", line, false);
    item.resize(item.sizeHint());
    EXPECT_EQ(item.lineLabel()->width(), 104);
    EXPECT_TRUE(item.lineLabel()->shownText().endsWith(QChar(0x2026)));
    EXPECT_EQ(item.accessibleName(), "PC, " + line.text);
    EXPECT_GE(item.sizeHint().width(), 104 + 12);
}

TEST(NameItemView, TheSameLineAgainLeavesTheLabelAlone) {
    NameItemView item;
    NameItemView::Line line{"Online", QColor(Qt::green), true, std::nullopt};
    item.update("PC", line, false);
    QFont changed = item.lineLabel()->font();
    changed.setPointSizeF(30);
    item.lineLabel()->setFont(changed);  // stands for anything done to it since
    item.update("PC", line, true);
    EXPECT_EQ(item.lineLabel()->font().pointSizeF(), 30);
    EXPECT_EQ(item.alpha(), 0);
    EXPECT_FALSE(item.isAccessibilityElement());
    item.update("PC", NameItemView::Line{"Offline", QColor(Qt::gray), false, std::nullopt}, false);
    EXPECT_EQ(item.lineLabel()->font().pointSizeF(), 10);
    EXPECT_EQ(item.alpha(), 1);
    EXPECT_TRUE(item.isAccessibilityElement());
}

TEST(NameItemView, ColoursFollowTheAppearance) {
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    QPalette light;
    light.setColor(QPalette::Window, QColor(240, 240, 240));
    EXPECT_EQ(nameColor(dark), QColor::fromRgbF(1, 1, 1, 0.85f));
    EXPECT_EQ(nameColor(light), QColor::fromRgbF(0, 0, 0, 0.85f));
    EXPECT_EQ(lineColor(dark), QColor::fromRgbF(1, 1, 1, 0.55f));
    EXPECT_EQ(lineColor(light), QColor::fromRgbF(0, 0, 0, 0.5f));
}

class WidthButton : public ToolbarTitleButton {
public:
    double width = 80.4;
    double intrinsicWidth() const override { return width; }
};

TEST(ToolbarTitleButton, TitleTintAndContainerSize) {
    auto* button = new WidthButton;
    ToolbarGlassContainer container(button);
    button->container = &container;
    EXPECT_EQ(container.size(), QSize(105, 36));
    int presses = 0;
    button->handler = [&] { ++presses; };
    button->click();
    EXPECT_EQ(presses, 1);

    button->update("Agents", QIcon(), QColor(Qt::blue));
    EXPECT_EQ(button->text(), " Agents");
    EXPECT_TRUE(button->titleIsWhite());
    EXPECT_EQ(container.glassTint(), QColor(Qt::blue));
    button->width = 120;
    button->update("Agents", QIcon(), std::nullopt);
    EXPECT_FALSE(button->titleIsWhite());
    EXPECT_EQ(container.glassTint(), std::nullopt);
    EXPECT_EQ(container.size(), QSize(144, 36));

    ToolbarGlassContainer empty(nullptr);
    EXPECT_EQ(empty.size(), QSize(24, 36));
}

}  // namespace
}  // namespace brisel
