#include "shared/views/ToolbarTitleButton.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace brisel {

ToolbarTitleButton::ToolbarTitleButton() {
    setFlat(true);
    setLayoutDirection(Qt::LeftToRight);  // the image leads the title
    connect(this, &QPushButton::clicked, this, [this] { handler(); });
}

void ToolbarTitleButton::update(const QString& title, const QIcon& image, const std::optional<QColor>& newTint) {
    setText(" " + title);
    setIcon(image);
    tint = newTint;
    QPalette palette = this->palette();
    palette.setColor(QPalette::ButtonText, tint ? QColor(Qt::white) : QPalette().color(QPalette::ButtonText));
    setPalette(palette);
    if (container) {
        if (container->glassTint() != tint) container->setGlassTint(tint);
        container->fitToContent();
    }
}

double ToolbarTitleButton::intrinsicWidth() const { return sizeHint().width(); }

void ToolbarTitleButton::invalidateIntrinsicSize() {
    updateGeometry();
    if (container) container->fitToContent();
}

bool ToolbarTitleButton::titleIsWhite() const { return palette().color(QPalette::ButtonText) == QColor(Qt::white); }

ToolbarGlassContainer::ToolbarGlassContainer(ToolbarTitleButton* button) : m_button(button) {
    if (button) button->setParent(this);
    fitToContent();
}

QSize ToolbarGlassContainer::sizeHint() const {
    if (!m_button) return {24, 36};
    return {int(std::ceil(m_button->intrinsicWidth() + 24)), 36};
}

void ToolbarGlassContainer::fitToContent() {
    updateGeometry();
    if (size() != sizeHint()) resize(sizeHint());
    if (m_button) m_button->setGeometry(rect());
}

void ToolbarGlassContainer::setGlassTint(const std::optional<QColor>& tint) {
    m_tint = tint;
    QWidget::update();
}

void ToolbarGlassContainer::resizeEvent(QResizeEvent*) {
    if (m_button) m_button->setGeometry(rect());
}

void ToolbarGlassContainer::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath glass;
    glass.addRoundedRect(QRectF(rect()), 18, 18);
    QColor fill = m_tint ? *m_tint : palette().color(QPalette::Button);
    fill.setAlphaF(m_tint ? 0.85f : 0.5f);
    painter.fillPath(glass, fill);
}

}  // namespace brisel
