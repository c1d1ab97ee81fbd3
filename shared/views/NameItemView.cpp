#include "shared/views/NameItemView.h"

#include "shared/views/TruncatingLabel.h"

#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QMouseEvent>
#include <QWindow>

#include <cmath>

namespace brisel {

namespace {

bool isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

}  // namespace

QColor nameColor(const QPalette& palette) {
    return isDark(palette) ? QColor::fromRgbF(1, 1, 1, 0.85f) : QColor::fromRgbF(0, 0, 0, 0.85f);
}

QColor lineColor(const QPalette& palette) {
    return isDark(palette) ? QColor::fromRgbF(1, 1, 1, 0.55f) : QColor::fromRgbF(0, 0, 0, 0.5f);
}

NameItemView::NameItemView()
    : m_nameLabel(new TruncatingLabel(this)), m_lineLabel(new TruncatingLabel(this)),
      m_opacity(new QGraphicsOpacityEffect(this)) {
    QFont bold = font();
    bold.setBold(true);
    m_nameLabel->setFont(bold);
    QPalette palette = m_nameLabel->palette();
    palette.setColor(QPalette::WindowText, nameColor(this->palette()));
    m_nameLabel->setPalette(palette);
    for (QLabel* label : {static_cast<QLabel*>(m_nameLabel), static_cast<QLabel*>(m_lineLabel)}) {
        label->setTextFormat(Qt::PlainText);
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    m_lineLabel->hide();
    m_opacity->setOpacity(1);
    setGraphicsEffect(m_opacity);
    setAccessibleDescription("static text");
}

double NameItemView::alpha() const { return m_opacity->opacity(); }

void NameItemView::update(const QString& name, const std::optional<Line>& line, bool hidden) {
    m_nameLabel->setText(name);
    if (line != m_line) {
        m_line = line;
        if (!line) {
            m_lineLabel->hide();
        } else {
            m_lineLabel->setText(line->text);
            QPalette palette = m_lineLabel->palette();
            palette.setColor(QPalette::WindowText, line->color);
            m_lineLabel->setPalette(palette);
            QFont small = line->digits ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : font();
            small.setPointSizeF(10);
            small.setWeight(QFont::Normal);
            m_lineLabel->setFont(small);
            m_lineLabel->show();
        }
    }
    m_opacity->setOpacity(hidden ? 0 : 1);
    setAccessibleName(m_line ? name + ", " + m_line->text : name);
    m_accessible = !hidden;
    updateGeometry();
    layOut();
}

double NameItemView::lineWidth() const {
    if (!m_line) return 0;
    double width = m_lineLabel->sizeHint().width();
    if (m_line->maxWidth) width = std::min(width, *m_line->maxWidth + 4);
    return width;
}

QSize NameItemView::sizeHint() const {
    const QSize name = m_nameLabel->sizeHint();
    const int lineHeight = m_line ? m_lineLabel->sizeHint().height() : 0;
    return {int(std::ceil(std::max<double>(name.width(), lineWidth()))) + 12, name.height() + lineHeight};
}

void NameItemView::resizeEvent(QResizeEvent*) { layOut(); }

void NameItemView::layOut() {
    const QSize name = m_nameLabel->sizeHint();
    const int lineHeight = m_line ? m_lineLabel->sizeHint().height() : 0;
    const int top = int(std::lround((height() - name.height() - lineHeight) / 2.0));
    m_nameLabel->setGeometry(6, top, std::min(width() - 12, name.width()), name.height());
    m_lineLabel->setGeometry(6, top + name.height(), int(std::min<double>(width() - 12, lineWidth())), lineHeight);
}

void NameItemView::mousePressEvent(QMouseEvent* event) {
    if (QWindow* window = this->window()->windowHandle(); window && event->button() == Qt::LeftButton) {
        window->startSystemMove();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

}  // namespace brisel
