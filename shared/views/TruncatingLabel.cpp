#include "shared/views/TruncatingLabel.h"

#include <QPainter>

namespace brisel {

TruncatingLabel::TruncatingLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

QSize TruncatingLabel::minimumSizeHint() const {
    return {0, QLabel::minimumSizeHint().height()};
}

void TruncatingLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.drawText(contentsRect(), int(alignment() | Qt::TextSingleLine), shownText());
}

QString TruncatingLabel::shownText() const {
    return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

}  // namespace brisel
