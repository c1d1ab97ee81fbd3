#include "shared/views/StatusDotView.h"

#include <QPainter>

namespace brisel {

StatusDotView::StatusDotView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
}

void StatusDotView::setColor(std::optional<QColor> color) {
    if (color == m_color) return;
    m_color = color;
    update();
}

void StatusDotView::paintEvent(QPaintEvent*) {
    if (!m_color) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(*m_color);
    painter.drawEllipse(QRectF(rect()));
}

}  // namespace brisel
