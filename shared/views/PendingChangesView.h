#pragma once
// "Changes Waiting for a Restart": the machine's settings that apply only when it shuts down and
// starts again, with a button that does so and one that cancels, each present when given an action.
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QPushButton;

namespace brisel {

class PendingChangesView : public QWidget {
public:
    PendingChangesView(std::vector<std::string> changes, std::string name, std::string system,
                       std::function<void()> apply = {}, std::function<void()> cancel = {}, QWidget* parent = nullptr);

    const std::vector<std::string>& changes() const { return m_changes; }
    // The sentence under the list.
    QString explanation() const;
    QPushButton* applyButton() const { return m_applyButton; }
    QPushButton* cancelButton() const { return m_cancelButton; }

private:
    std::vector<std::string> m_changes;
    std::string m_name;
    std::string m_system;
    std::function<void()> m_apply;
    std::function<void()> m_cancel;
    QPushButton* m_applyButton = nullptr;
    QPushButton* m_cancelButton = nullptr;
};

}  // namespace brisel
