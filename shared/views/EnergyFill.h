#pragma once
// A view that hosts the activity squares under a shape mask: a capsule (a rounded rectangle with a
// radius of half its height) or a ring's ellipse. It never takes mouse events.
#include "shared/views/EnergySquaresView.h"

#include <QPainterPath>
#include <QWidget>

#include <memory>

namespace brisel {

class EnergyFill : public QWidget {
public:
    // None when the squares cannot be drawn. The squares start animating, glowing, in burst mode.
    static std::unique_ptr<EnergyFill> make(EnergySquaresView::Layout layout, int framesPerSecond,
                                            QWidget* parent = nullptr);

    EnergySquaresView* squares() const { return m_squares; }
    // The mask's outline over the current bounds.
    const QPainterPath& shape() const { return m_shape; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    EnergyFill(EnergySquaresView::Layout layout, int framesPerSecond, QWidget* parent);
    void reshape();

    EnergySquaresView* m_squares;
    QPainterPath m_shape;
};

}  // namespace brisel
