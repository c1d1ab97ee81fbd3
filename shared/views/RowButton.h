#pragma once
// The borderless symbol button of list rows. Its owner sets the handler, the tool tip and the
// accessible name; the image is set again only when the symbol changes.
#include <QToolButton>

#include <functional>
#include <string>

namespace brisel {

class RowButton : public QToolButton {
public:
    explicit RowButton(QWidget* parent = nullptr);

    std::function<void()> handler;
    // The key of the symbol shown: its name, with " multicolor" when shown in colour.
    const std::string& shownSymbol() const { return m_shownSymbol; }
    // Shows the symbol at 16 points, medium weight, unless it shows it already.
    void setSymbol(const std::string& name, bool multicolor = false);
    void press();

private:
    std::string m_shownSymbol;
};

}  // namespace brisel
