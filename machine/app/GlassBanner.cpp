#include "machine/app/GlassBanner.h"

#include "shared/views/SymbolImages.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>

#include <cmath>

namespace brisel {

GlassBanner::GlassBanner(const std::optional<std::string>& symbol, const std::optional<QColor>& tint, bool closes,
                         const std::optional<QString>& actionTitle)
    : m_content(new FlippedView(this)), m_icon(new QLabel(m_content)), m_label(new QLabel(m_content)),
      m_close(new QToolButton(m_content)), m_hasSymbol(symbol.has_value()), m_closes(closes) {
    if (symbol) {
        QImage image = cachedSymbolImage(*symbol, false, 13, QFont::Normal);
        if (!image.isNull()) m_icon->setPixmap(QPixmap::fromImage(tinted(image, tint.value_or(palette().color(QPalette::WindowText)))));
    } else {
        m_icon->hide();
    }
    QFont font = m_label->font();
    font.setPixelSize(12);  // the Mac's points are Qt's device-independent pixels
    m_label->setFont(font);
    m_label->setTextFormat(Qt::PlainText);  // guests and agents write some of these messages
    m_label->setWordWrap(false);
    m_label->setAlignment(closes ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignCenter);
    if (actionTitle) {
        m_actionButton = new QPushButton(*actionTitle, m_content);
        QFont small = m_actionButton->font();
        small.setPixelSize(11);
        m_actionButton->setFont(small);
        connect(m_actionButton, &QPushButton::clicked, this, [this] { onAction(); });
    }
    m_close->setAutoRaise(true);
    QImage xmark = cachedSymbolImage("xmark", false, 11, QFont::DemiBold);
    if (!xmark.isNull()) m_close->setIcon(QIcon(QPixmap::fromImage(xmark)));
    m_close->setAccessibleName("Hide");
    m_close->setToolTip("Hide");
    connect(m_close, &QToolButton::clicked, this, [this] { onClose(); });
    if (!closes) m_close->hide();
}

QSize GlassBanner::labelSize() const {
    if (m_label->text().isEmpty()) return {0, 0};
    if (m_wrapWidth <= 0) return QFontMetrics(m_label->font()).size(Qt::TextSingleLine, m_label->text());
    QRect bounds = QFontMetrics(m_label->font()).boundingRect(QRect(0, 0, m_wrapWidth, 100000), Qt::TextWordWrap, m_label->text());
    return bounds.size();
}

QSize GlassBanner::fittingSize() {
    const int aW = m_actionButton ? m_actionButton->sizeHint().width() + 10 : 0;
    const int aH = m_actionButton ? m_actionButton->sizeHint().height() : 0;
    int iW = 0;
    if (m_hasSymbol) iW = (m_icon->pixmap().isNull() ? 0 : m_icon->pixmap().width()) + 10;
    if (m_closes) {
        m_wrapWidth = 0;
        const int fixed = iW + aW + 24;
        if (maxWidth && *maxWidth < fixed + labelSize().width() + 28) m_wrapWidth = std::max(*maxWidth - fixed - 28, 120);
        m_label->setWordWrap(m_wrapWidth > 0);
        QSize label = labelSize();
        return {fixed + label.width() + 28, std::max({label.height(), aH, 16}) + 18};
    }
    m_wrapWidth = 480;
    m_label->setWordWrap(true);
    QSize label = labelSize();
    int height = label.height() > 0 ? std::max(label.height(), aH) : std::max(aH, 0);
    return {iW + aW + label.width() + 32, height + 20};
}

double GlassBanner::cornerRadius() const {
    if (m_closes && m_wrapWidth == 0) return height() / 2.0;
    return 14;
}

void GlassBanner::resizeEvent(QResizeEvent*) {
    const int H = height();
    m_content->setGeometry(rect());
    int x = m_closes ? 14 : 16;
    if (m_hasSymbol && !m_icon->pixmap().isNull()) {
        QSize size = m_icon->pixmap().size();
        m_icon->setGeometry(x, (H - size.height()) / 2, size.width(), size.height());
        x += size.width() + 10;
    }
    QSize label = labelSize();
    m_label->setGeometry(x, (H - label.height()) / 2, label.width(), label.height());
    x += label.width() + 10;
    if (m_actionButton) {
        QSize button = m_actionButton->sizeHint();
        m_actionButton->setGeometry(x, int(std::lround((H - button.height()) / 2.0)), button.width(), button.height());
        x += button.width() + 10;
    }
    m_close->setGeometry(x, (H - 16) / 2, 14, 16);
}

void GlassBanner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath glass;
    glass.addRoundedRect(QRectF(rect()), cornerRadius(), cornerRadius());
    QColor fill = palette().color(QPalette::Window);
    fill.setAlphaF(0.85f);
    painter.fillPath(glass, fill);
}

}  // namespace brisel
