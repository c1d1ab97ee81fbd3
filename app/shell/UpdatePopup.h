#pragma once
// The one small window that shows every step of an update: a title, a message line, an optional
// What's New button, a progress bar and a row of buttons. Its owner fills it with one content record
// per step and updates the progress in place while a download runs.
#include <QObject>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QWidget;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;

namespace brisel {

class UpdatePopup final : public QObject {
    Q_OBJECT
public:
    struct Progress {
        enum class Kind { fraction, none, indeterminate };
        Kind kind = Kind::none;
        double value = 0;
        static Progress of(double fraction) { return {Kind::fraction, fraction}; }
        static Progress hidden() { return {Kind::none, 0}; }
        static Progress indeterminate() { return {Kind::indeterminate, 0}; }
        bool operator==(const Progress&) const = default;
    };
    struct Button {
        std::string title;
        std::function<void()> action;
    };
    struct Content {
        std::string title;
        std::string message;
        bool showsWhatsNew = false;
        Progress progress;
        std::vector<Button> buttons;
        std::optional<size_t> returnButton;
        std::optional<size_t> escapeButton;
        std::function<void()> close;
    };

    UpdatePopup();
    ~UpdatePopup() override;

    QWidget* window() const { return m_window; }
    void show(Content content);
    void setProgress(Progress progress, const std::string& message);
    void fitToContent();
    // Runs button `index` as a click would; an index outside the list does nothing.
    void press(size_t index);
    // The window's close button.
    void closeByUser();
    // Forgets the close action and takes the window off screen.
    void dismiss();
    void clearClose() { m_close = nullptr; }
    // Opened by the What's New button.
    std::function<void()> whatsNew;

    // What the window shows, as text ("title | message | [buttons] | progress"): for tests.
    std::string describe() const;

private:
    QWidget* m_window = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_message = nullptr;
    QPushButton* m_whatsNew = nullptr;
    QProgressBar* m_progress = nullptr;
    QHBoxLayout* m_buttonRow = nullptr;
    std::vector<QPushButton*> m_buttons;
    std::vector<std::function<void()>> m_actions;
    std::function<void()> m_close;
    uint64_t m_generation = 0;
};

}  // namespace brisel
