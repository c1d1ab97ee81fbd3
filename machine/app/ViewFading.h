#pragma once
// A view's alpha, and the 0.2-second fades with which the machine window shows and hides its banners,
// bars and covers. The fades run on the dispatch clock (virtual in tests).
class QWidget;

namespace brisel {

double viewAlpha(const QWidget* view);
void setViewAlpha(QWidget* view, double alpha);
// Fades to 1 or 0 over 0.2 seconds; a view faded out is hidden at the end unless a fade-in began.
void fadeView(QWidget* view, bool visible);

}  // namespace brisel
