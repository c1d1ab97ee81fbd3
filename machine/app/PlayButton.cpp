#include "machine/app/PlayButton.h"

#include "shared/views/SymbolImages.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QRegion>

namespace brisel {

PlayButton::PlayButton() : m_triangle(new QLabel(this)) {
    QImage symbol = cachedSymbolImage("play.fill", false, 64, QFont::Normal);
    if (!symbol.isNull()) m_triangle->setPixmap(QPixmap::fromImage(tinted(symbol, QColor::fromRgbF(1, 1, 1, 0.9f))));
    m_triangle->setAlignment(Qt::AlignCenter);
    m_triangle->setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_Hover);
    setAccessibleName("Play");
}

bool PlayButton::takesPoint(const QPointF& point) const {
    const double rx = width() / 2.0;
    const double ry = height() / 2.0;
    if (rx <= 0 || ry <= 0) return false;
    const double dx = (point.x() - rx) / rx;
    const double dy = (point.y() - ry) / ry;
    return dx * dx + dy * dy <= 1;
}

void PlayButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgbF(1, 1, 1, m_hovering ? 0.18f : 0.11f));
    painter.drawEllipse(QRectF(rect()));
}

void PlayButton::resizeEvent(QResizeEvent*) {
    m_triangle->setGeometry(rect().translated(6, 0));  // the triangle's optical centre
    updateMask();
}

// Clicks outside the circle fall through to the view below, as the mask gives them.
void PlayButton::updateMask() { setMask(QRegion(rect(), QRegion::Ellipse)); }

void PlayButton::enterEvent(QEnterEvent*) {
    m_hovering = true;
    update();
}

void PlayButton::leaveEvent(QEvent*) {
    m_hovering = false;
    update();
}

void PlayButton::mousePressEvent(QMouseEvent* event) { event->accept(); }

void PlayButton::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    if (rect().contains(event->position().toPoint())) handler();
}

}  // namespace brisel
