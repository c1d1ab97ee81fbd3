#pragma once
// Small pieces the list rows, capsules and settings panes share.
#include <QColor>
#include <QFont>
#include <QString>

class QLabel;
class QWidget;

namespace brisel {

class RowButton;

// The height of one-line capsules, and the limit of their corner radius.
inline constexpr int capsuleHeight = 48;

// An empty one-line label in the font and colour, cut at the tail with an ellipsis when too narrow.
// Its text is plain text: guests and agents name things too.
QLabel* makeLabel(const QFont& font, const QColor& colour, QWidget* parent = nullptr);
// A borderless 22 × 22 button showing only the symbol, at 16 points, medium weight.
RowButton* makeSymbolButton(const std::string& symbol, QWidget* parent = nullptr);
// Sets the tool tip and the accessible name, unless the tool tip says it already.
void setToolTipIfChanged(const QString& text, QWidget* view);

}  // namespace brisel
