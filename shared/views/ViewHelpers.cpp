#include "shared/views/ViewHelpers.h"

#include "shared/views/RowButton.h"
#include "shared/views/TruncatingLabel.h"

namespace brisel {

QLabel* makeLabel(const QFont& font, const QColor& colour, QWidget* parent) {
    auto* label = new TruncatingLabel(parent);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    return label;
}

RowButton* makeSymbolButton(const std::string& symbol, QWidget* parent) {
    auto* button = new RowButton(parent);
    button->setSymbol(symbol);
    return button;
}

void setToolTipIfChanged(const QString& text, QWidget* view) {
    if (view->toolTip() == text) return;
    view->setToolTip(text);
    view->setAccessibleName(text);
}

}  // namespace brisel
