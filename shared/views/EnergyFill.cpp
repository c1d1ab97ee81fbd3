#include "shared/views/EnergyFill.h"

#include <QRegion>

namespace brisel {

std::unique_ptr<EnergyFill> EnergyFill::make(EnergySquaresView::Layout layout, int framesPerSecond, QWidget* parent) {
    if (!EnergySquaresView::renderer()) return nullptr;
    return std::unique_ptr<EnergyFill>(new EnergyFill(layout, framesPerSecond, parent));
}

EnergyFill::EnergyFill(EnergySquaresView::Layout layout, int framesPerSecond, QWidget* parent)
    : QWidget(parent), m_squares(new EnergySquaresView(layout, framesPerSecond, this)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_squares->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_squares->setGlows(true);
    m_squares->setLevel(std::nullopt);
    m_squares->setAnimating(true);
    reshape();
}

void EnergyFill::resizeEvent(QResizeEvent*) {
    m_squares->setGeometry(rect());
    reshape();
}

void EnergyFill::reshape() {
    QPainterPath path;
    const QRectF bounds(rect());
    if (m_squares->layout().kind == EnergySquaresView::LayoutKind::capsule)
        path.addRoundedRect(bounds, bounds.height() / 2, bounds.height() / 2);
    else
        path.addEllipse(bounds);
    m_shape = path;
    if (!bounds.isEmpty()) setMask(QRegion(path.toFillPolygon().toPolygon()));
}

}  // namespace brisel
