#pragma once
// A row's 30 × 30 guest-system icon with a small status dot at its lower right.
#include "shared/model/GuestOS.h"
#include "shared/model/MachineStatus.h"

#include <QColor>
#include <QWidget>

#include <optional>
#include <string>
#include <tuple>

class QLabel;

namespace brisel {

class StatusDotView;

class OperatingSystemIconView : public QWidget {
public:
    explicit OperatingSystemIconView(QWidget* parent = nullptr);

    // Shows the symbol tinted for the guest and the dot for the status; nothing when all three are
    // what it shows.
    void update(GuestOS guest, const std::string& symbol, MachineStatus status);

    QLabel* image() const { return m_image; }
    StatusDotView* dot() const { return m_dot; }

    // The system colours the icon uses.
    static QColor tint(GuestOS guest);
    static std::optional<QColor> dotColor(MachineStatus status);

private:
    QLabel* m_image;
    StatusDotView* m_dot;
    std::optional<std::tuple<GuestOS, std::string, MachineStatus>> m_shown;
};

}  // namespace brisel
