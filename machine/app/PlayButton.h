#pragma once
// The large round play button over a stopped machine's screen. Only its circle takes clicks; a press
// released inside its square runs the handler.
#include <QWidget>

#include <functional>

class QLabel;

namespace brisel {

class PlayButton : public QWidget {
public:
    PlayButton();
    std::function<void()> handler = [] {};
    bool isHovering() const { return m_hovering; }
    // Whether a point in the button's own coordinates is on its circle.
    bool takesPoint(const QPointF& point) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void updateMask();
    QLabel* m_triangle;
    bool m_hovering = false;
};

}  // namespace brisel
