#include "app/shell/UpdatePopup.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWidget>

namespace brisel {

namespace {

// The window's close button runs the popup's close flow instead of only hiding the window.
class PopupWindow final : public QWidget {
public:
    explicit PopupWindow(std::function<void()> closed) : QWidget(nullptr, Qt::Dialog), m_closed(std::move(closed)) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        if (m_inClose) return;
        event->ignore();
        m_inClose = true;
        m_closed();
        m_inClose = false;
    }

private:
    std::function<void()> m_closed;
    bool m_inClose = false;
};

}  // namespace

UpdatePopup::UpdatePopup() {
    m_window = new PopupWindow([this] { closeByUser(); });
    m_window->setWindowTitle("Software Update");
    auto* layout = new QVBoxLayout(m_window);
    m_title = new QLabel(m_window);
    m_title->setTextFormat(Qt::PlainText);
    QFont bold = m_title->font();
    bold.setBold(true);
    m_title->setFont(bold);
    m_title->setWordWrap(true);
    m_message = new QLabel(m_window);
    m_message->setTextFormat(Qt::PlainText);
    m_message->setWordWrap(true);
    m_progress = new QProgressBar(m_window);
    m_progress->setTextVisible(false);
    m_whatsNew = new QPushButton("What's New", m_window);
    QObject::connect(m_whatsNew, &QPushButton::clicked, this, [this] {
        if (whatsNew) whatsNew();
    });
    m_buttonRow = new QHBoxLayout();
    m_buttonRow->addWidget(m_whatsNew);
    m_buttonRow->addStretch(1);
    layout->addWidget(m_title);
    layout->addWidget(m_message);
    layout->addWidget(m_progress);
    layout->addLayout(m_buttonRow);
    m_window->setMinimumWidth(380);
}

UpdatePopup::~UpdatePopup() { delete m_window; }

void UpdatePopup::show(Content content) {
    ++m_generation;
    m_title->setText(QString::fromStdString(content.title));
    m_whatsNew->setVisible(content.showsWhatsNew);
    for (QPushButton* button : m_buttons) {
        m_buttonRow->removeWidget(button);
        button->deleteLater();
    }
    m_buttons.clear();
    m_actions.clear();
    for (size_t i = 0; i < content.buttons.size(); ++i) {
        auto* button = new QPushButton(QString::fromStdString(content.buttons[i].title), m_window);
        button->setMinimumWidth(82);
        button->setProperty("index", qulonglong(i));
        if (content.returnButton == i) {
            button->setDefault(true);
            button->setShortcut(QKeySequence(Qt::Key_Return));
        } else if (content.escapeButton == i) {
            button->setShortcut(QKeySequence(Qt::Key_Escape));
        }
        QObject::connect(button, &QPushButton::clicked, this, [this, i] { press(i); });
        m_buttonRow->addWidget(button);
        m_buttons.push_back(button);
        m_actions.push_back(std::move(content.buttons[i].action));
    }
    m_close = std::move(content.close);
    setProgress(content.progress, content.message);
    fitToContent();
}

void UpdatePopup::setProgress(Progress progress, const std::string& message) {
    m_message->setText(QString::fromStdString(message));
    m_message->setVisible(!message.empty());
    switch (progress.kind) {
    case Progress::Kind::none:
        m_progress->setVisible(false);
        m_progress->setRange(0, 1);
        break;
    case Progress::Kind::indeterminate:
        m_progress->setVisible(true);
        m_progress->setRange(0, 0);
        break;
    case Progress::Kind::fraction:
        m_progress->setVisible(true);
        m_progress->setRange(0, 1000);
        m_progress->setValue(int(std::clamp(progress.value, 0.0, 1.0) * 1000));
        break;
    }
}

void UpdatePopup::fitToContent() {
    QPoint topLeft = m_window->geometry().topLeft();
    m_window->layout()->activate();
    m_window->resize(m_window->sizeHint().expandedTo(m_window->minimumSize()));
    if (m_window->isVisible()) m_window->move(topLeft);
}

void UpdatePopup::press(size_t index) {
    if (index >= m_actions.size()) return;
    uint64_t generation = m_generation;
    std::function<void()> action = m_actions[index];
    if (action) action();
    if (generation == m_generation) dismiss();
}

void UpdatePopup::closeByUser() {
    std::function<void()> action = std::move(m_close);
    dismiss();
    if (action) action();
}

void UpdatePopup::dismiss() {
    m_close = nullptr;
    m_window->hide();
}

std::string UpdatePopup::describe() const {
    std::string text = m_title->text().toStdString();
    text += " | " + (m_message->isVisibleTo(m_window) ? m_message->text().toStdString() : std::string());
    text += " | [";
    if (m_whatsNew->isVisibleTo(m_window)) text += "What's New; ";
    for (size_t i = 0; i < m_buttons.size(); ++i) {
        if (i) text += ", ";
        text += m_buttons[i]->text().toStdString();
    }
    text += "] | ";
    if (!m_progress->isVisibleTo(m_window)) text += "no progress";
    else if (m_progress->maximum() == 0) text += "indeterminate";
    else text += std::to_string(m_progress->value() / 10) + "%";
    return text;
}

}  // namespace brisel
