#include "shared/views/RowButton.h"

#include "shared/views/SymbolImages.h"

#include <QPixmap>

namespace brisel {

RowButton::RowButton(QWidget* parent) : QToolButton(parent) {
    setAutoRaise(true);
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    setFixedSize(22, 22);
    setIconSize(QSize(16, 16));
    setFocusPolicy(Qt::NoFocus);
    connect(this, &QToolButton::clicked, this, [this] { press(); });
}

void RowButton::setSymbol(const std::string& name, bool multicolor) {
    const std::string key = multicolor ? name + " multicolor" : name;
    if (key == m_shownSymbol) return;
    m_shownSymbol = key;
    QImage image = cachedSymbolImage(name, multicolor, 16, QFont::Medium);
    // A template follows the button's text colour.
    if (!multicolor) image = tinted(image, palette().color(QPalette::ButtonText));
    setIcon(QIcon(QPixmap::fromImage(image)));
}

void RowButton::press() {
    if (handler) handler();
}

}  // namespace brisel
