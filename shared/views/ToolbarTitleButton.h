#pragma once
// A borderless toolbar button with a leading image and a title, and the rounded glass container of
// fixed height that makes it stand out in a toolbar.
#include <QColor>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <optional>

namespace brisel {

class ToolbarGlassContainer;

class ToolbarTitleButton : public QPushButton {
public:
    ToolbarTitleButton();
    std::function<void()> handler = [] {};
    QPointer<ToolbarGlassContainer> container;
    std::optional<QColor> tint;

    // The title shows after one space; a tint turns the image and title white.
    void update(const QString& title, const QIcon& image, const std::optional<QColor>& tint);
    // Its width as laid out, in points.
    virtual double intrinsicWidth() const;
    // The size changed: the container fits itself again.
    void invalidateIntrinsicSize();
    bool titleIsWhite() const;
};

class ToolbarGlassContainer : public QWidget {
public:
    explicit ToolbarGlassContainer(ToolbarTitleButton* button);
    void fitToContent();
    QSize sizeHint() const override;
    std::optional<QColor> glassTint() const { return m_tint; }
    void setGlassTint(const std::optional<QColor>& tint);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QPointer<ToolbarTitleButton> m_button;
    std::optional<QColor> m_tint;
};

}  // namespace brisel
