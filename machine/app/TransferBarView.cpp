#include "machine/app/TransferBarView.h"

#include "machine/app/GlassBanner.h"
#include "shared/views/SymbolImages.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QToolButton>

#include <algorithm>

namespace brisel {

TransferBarView::TransferBarView() {
    auto* content = new FlippedView(this);
    m_label = new QLabel(content);
    m_progress = new QProgressBar(content);
    m_cancel = new QToolButton(content);
    QFont font = m_label->font();
    font.setPixelSize(12);
    m_label->setFont(font);
    m_label->setTextFormat(Qt::PlainText);
    m_progress->setRange(0, 1000);
    m_progress->setTextVisible(false);
    m_cancel->setAutoRaise(true);
    QImage symbol = cachedSymbolImage("xmark.circle.fill", false, 16, QFont::Normal);
    if (!symbol.isNull()) m_cancel->setIcon(QIcon(QPixmap::fromImage(tinted(symbol, palette().color(QPalette::PlaceholderText)))));
    m_cancel->setAccessibleName("Stop copying");
    m_cancel->setToolTip("Stop copying");
    connect(m_cancel, &QToolButton::clicked, this, [this] { onCancel(); });
}

void TransferBarView::update(const QString& title, double fraction) {
    const QString text = title + QChar(0x2026);
    if (m_label->text() != text) {
        m_label->setText(text);
        layOut();
    }
    m_progress->setValue(int(std::clamp(fraction, 0.0, 1.0) * 1000));
}

QSize TransferBarView::fittingSize() const {
    QSize label = m_label->text().isEmpty() ? QSize(0, 0) : QFontMetrics(m_label->font()).size(Qt::TextSingleLine, m_label->text());
    return {label.width() + 212, std::max(label.height(), 16) + 20};
}

void TransferBarView::resizeEvent(QResizeEvent*) { layOut(); }

void TransferBarView::layOut() {
    ++m_layouts;
    const int H = height();
    if (auto* content = m_label->parentWidget()) content->setGeometry(rect());
    QSize label = QFontMetrics(m_label->font()).size(Qt::TextSingleLine, m_label->text());
    m_label->setGeometry(16, (H - label.height()) / 2, label.width(), label.height());
    const int progressX = 16 + label.width() + 12;
    m_progress->setGeometry(progressX, (H - 12) / 2, 140, 12);
    m_cancel->setGeometry(progressX + 140 + 12, (H - 16) / 2, 16, 16);
}

void TransferBarView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath glass;
    glass.addRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    QColor fill = palette().color(QPalette::Window);
    fill.setAlphaF(0.85f);
    painter.fillPath(glass, fill);
}

}  // namespace brisel
