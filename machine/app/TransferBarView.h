#pragma once
// The glass capsule shown while files are copied between the Mac and the guest: a line of text, a
// progress bar and a stop button. It only shows and reports the stop click.
#include <QWidget>

#include <functional>

class QLabel;
class QProgressBar;
class QToolButton;

namespace brisel {

class TransferBarView : public QWidget {
public:
    TransferBarView();
    std::function<void()> onCancel = [] {};

    // The title followed by "…"; the label changes (and asks for layout) only when its text does.
    void update(const QString& title, double fraction);
    QSize fittingSize() const;
    QLabel* label() const { return m_label; }
    QProgressBar* progress() const { return m_progress; }
    QToolButton* cancelButton() const { return m_cancel; }
    int layouts() const { return m_layouts; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void layOut();
    QLabel* m_label;
    QProgressBar* m_progress;
    QToolButton* m_cancel;
    int m_layouts = 0;
};

}  // namespace brisel
