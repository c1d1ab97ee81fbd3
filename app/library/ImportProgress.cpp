#include "app/library/ImportProgress.h"

#include "platform/dispatch/Queue.h"

namespace brisel {

void reportFraction(int64_t done, double total, const std::shared_ptr<ImportProgress>& progress) {
    double fraction = double(done) / total;
    dispatch::main().async([progress, fraction] { progress->setFraction(fraction); });
}

void reportThrottled(double x, double& last, const std::shared_ptr<ImportProgress>& progress) {
    if (x != 1.0 && x - last < 0.005) return;
    last = x;
    dispatch::main().async([progress, x] { progress->setFraction(x); });
}

}  // namespace brisel
