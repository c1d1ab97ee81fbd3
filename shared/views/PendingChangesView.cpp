#include "shared/views/PendingChangesView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

namespace brisel {

namespace {

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);  // machine names come from the user and from agents
    label->setWordWrap(true);
    return label;
}

}  // namespace

PendingChangesView::PendingChangesView(std::vector<std::string> changes, std::string name, std::string system,
                                       std::function<void()> apply, std::function<void()> cancel, QWidget* parent)
    : QWidget(parent), m_changes(std::move(changes)), m_name(std::move(name)), m_system(std::move(system)),
      m_apply(std::move(apply)), m_cancel(std::move(cancel)) {
    auto* layout = new QVBoxLayout(this);
    auto* heading = plainLabel("Changes Waiting for a Restart", this);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    layout->addWidget(heading);
    for (const auto& change : m_changes) layout->addWidget(plainLabel(QString::fromStdString("\u2022 " + change), this));
    layout->addWidget(plainLabel(explanation(), this));

    if (m_apply || m_cancel) {
        auto* buttons = new QHBoxLayout;
        buttons->addStretch();
        if (m_cancel) {
            m_cancelButton = new QPushButton("Cancel", this);
            connect(m_cancelButton, &QPushButton::clicked, this, [this] { m_cancel(); });
            auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
            escape->setContext(Qt::WidgetWithChildrenShortcut);
            connect(escape, &QShortcut::activated, this, [this] { m_cancel(); });
            buttons->addWidget(m_cancelButton);
        }
        if (m_apply) {
            m_applyButton = new QPushButton("Shut Down and Start", this);
            m_applyButton->setDefault(true);
            connect(m_applyButton, &QPushButton::clicked, this, [this] { m_apply(); });
            buttons->addWidget(m_applyButton);
        }
        layout->addLayout(buttons);
    }
}

QString PendingChangesView::explanation() const {
    return QString::fromStdString("They apply when \u201C" + m_name + "\u201D shuts down and starts again. Restarting inside " +
                                  m_system + " isn't enough: it keeps the hardware it started with.");
}

}  // namespace brisel
